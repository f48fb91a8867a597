/*
 * Backs the header's language functions with one table that holds each language's code, English
 * name and prompt token. Each accessor reads its language's row, and promptSequence builds the
 * ten-token decoder prompt from the special tokens and that row's token.
 */
#include "SonvexAudio/OtherRecognition/CohereAsrConfig.hpp"

namespace sonvex::CohereAsrConfig {

namespace {

struct LanguageRow {
    std::string_view code;
    std::string_view name;
    std::int32_t token;
};

// In the order of the enumeration.
constexpr std::array<LanguageRow, 14> languageRows = {{
    {"en", "English", 62},
    {"fr", "French", 69},
    {"de", "German", 76},
    {"es", "Spanish", 169},
    {"it", "Italian", 97},
    {"pt", "Portuguese", 149},
    {"nl", "Dutch", 60},
    {"pl", "Polish", 148},
    {"el", "Greek", 77},
    {"ar", "Arabic", 28},
    {"ja", "Japanese", 98},
    {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194},
    {"ko", "Korean", 110},
}};

// The table is indexed by the enumerator's value, so its rows must stay in the same order as the
// enumeration's cases.
const LanguageRow& row(Language language) { return languageRows[static_cast<std::size_t>(language)]; }

}  // namespace

// Scans all 14 cases in order and compares codes exactly, so "EN" or "en-US" both give nullopt.
std::optional<Language> languageFromRaw(std::string_view raw) {
    for (const Language language : allCases) {
        if (row(language).code == raw) return language;
    }
    return std::nullopt;
}

std::string_view rawValue(Language language) { return row(language).code; }

std::string_view englishName(Language language) { return row(language).name; }

std::int32_t tokenId(Language language) { return row(language).token; }

bool writesWithoutSpaces(Language language) { return language == Language::japanese || language == Language::chinese; }

std::array<std::int32_t, promptLength> promptSequence(Language language) {
    using namespace SpecialTokens;
    const std::int32_t id = tokenId(language);
    // The language token fills positions 4 and 5; for French (token 69), both of those positions
    // hold 69.
    return {wordBoundary, startOfContext, startToken, emoUndefined, id, id, pnc, noitn, notimestamp, nodiarize};
}

}  // namespace sonvex::CohereAsrConfig
