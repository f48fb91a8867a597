/*
 * Answers code, script and list lookups for Language from one table of 28 entries in the enum's
 * declaration order. Because of that order, an enumerator's value is its index in the table. A new
 * language needs an enumerator and an entry at the same position, and the count of 28 raised
 * wherever it appears.
 */
#include "SonvexAudio/Transducer/Language.hpp"

namespace sonvex::Languages {

namespace {

struct Entry {
    Language language;
    std::string_view code;
    Script script;
};

constexpr std::array<Entry, 28> entries = {{
    {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
}};

// This is correct only while each entry sits at the index of its enumerator.
const Entry& entry(Language language) { return entries[static_cast<std::size_t>(language)]; }

}  // namespace

const std::array<Language, 28>& allCases() {
    // Built once, on the first call, from the table, so the list follows the table's order.
    static const std::array<Language, 28> all = [] {
        std::array<Language, 28> languages{};
        for (std::size_t index = 0; index < entries.size(); ++index) languages[index] = entries[index].language;
        return languages;
    }();
    return all;
}

std::string_view rawValue(Language language) { return entry(language).code; }

// This is a linear scan over the 28 codes, so "EN" or "en-US" finds nothing.
std::optional<Language> fromRawValue(std::string_view rawValue) {
    for (const Entry& candidate : entries) {
        if (candidate.code == rawValue) return candidate.language;
    }
    return std::nullopt;
}

Script script(Language language) { return entry(language).script; }

}  // namespace sonvex::Languages
