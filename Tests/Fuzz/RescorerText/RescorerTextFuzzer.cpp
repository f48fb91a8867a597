// Transcripts and vocabulary terms are arbitrary Unicode: the rescorer's text
// operations must never read outside their text, must refuse malformed UTF-8
// only with the Unicode error, and the word alignment must stay bounded and
// give one placement in order or nothing.
//
// Input: the transcript, a NUL byte, then the words separated by newlines.

#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using sonvex::IndexRange;
using sonvex::VocabularyRescorer;

void checkNormalize(std::string_view text) {
    try {
        const std::string normalized = VocabularyRescorer::normalize(text);
        if (!platform::unicode::isValidUtf8(normalized)) std::abort();
        if (normalized.find("  ") != std::string::npos) std::abort();
        if (!normalized.empty() && (normalized.front() == ' ' || normalized.back() == ' ')) std::abort();
        const float similarity = VocabularyRescorer::stringSimilarity(text, normalized);
        if (!(similarity >= 0.0f && similarity <= 1.0f)) std::abort();
    } catch (const platform::unicode::UnicodeError&) {
        if (platform::unicode::isValidUtf8(text)) std::abort();
    }
}

void checkRanges(std::string_view text) {
    // Offsets on and off character boundaries, inside and outside the text.
    const int size = static_cast<int>(text.size());
    for (int lower = -1; lower <= size + 1 && lower < 24; ++lower) {
        for (int upper = lower; upper <= size + 1 && upper < 24; ++upper) {
            if (const auto part = VocabularyRescorer::substring(text, {lower, upper})) {
                if (lower < 0 || upper > size ||
                    *part != text.substr(static_cast<std::size_t>(lower), static_cast<std::size_t>(upper - lower)))
                    std::abort();
            }
            if (lower < 0) continue;
            if (const auto core = VocabularyRescorer::coreUTF8Range(text, static_cast<std::size_t>(lower),
                                                                    static_cast<std::size_t>(upper))) {
                if (core->lowerBound < lower || core->upperBound > upper || core->isEmpty()) std::abort();
            }
        }
    }
}

void checkAlignment(const std::vector<std::string>& words, std::string_view text) {
    const auto ranges = VocabularyRescorer::alignWords(words, text);
    if (ranges.size() != words.size()) std::abort();
    int previousEnd = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (!ranges[i]) continue;
        const IndexRange range = *ranges[i];
        if (range.lowerBound < previousEnd || range.isEmpty() || range.upperBound > static_cast<int>(text.size()))
            std::abort();
        // A core is a piece of its own word.
        const auto core =
            text.substr(static_cast<std::size_t>(range.lowerBound), static_cast<std::size_t>(range.count()));
        if (words[i].find(core) == std::string::npos) std::abort();
        previousEnd = range.upperBound;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view text = input.substr(0, split);
    std::vector<std::string> words;
    if (split != std::string_view::npos) {
        std::string_view rest = input.substr(split + 1);
        while (words.size() < 64) {
            const std::size_t end = rest.find('\n');
            words.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    checkNormalize(text);
    checkRanges(text);
    checkAlignment(words, text);
    for (const auto& word : words) checkNormalize(word);
    return 0;
}
