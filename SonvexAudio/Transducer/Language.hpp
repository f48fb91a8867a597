#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace sonvex {

// The writing systems of the languages a recogniser may be asked for.
enum class Script { latin, cyrillic, greek };

// The languages a caller may name; the raw value is the two-letter code.
enum class Language {
    english,
    spanish,
    french,
    german,
    italian,
    portuguese,
    romanian,
    dutch,
    danish,
    swedish,
    finnish,
    hungarian,
    estonian,
    latvian,
    lithuanian,
    maltese,
    polish,
    czech,
    slovak,
    slovenian,
    croatian,
    bosnian,
    russian,
    ukrainian,
    belarusian,
    bulgarian,
    serbian,
    greek,
};

namespace Languages {
// All 28, in declaration order.
const std::array<Language, 28>& allCases();
std::string_view rawValue(Language language);
// Exact, case-sensitive match of the code; nothing for any other text.
std::optional<Language> fromRawValue(std::string_view rawValue);
Script script(Language language);
}  // namespace Languages

}  // namespace sonvex
