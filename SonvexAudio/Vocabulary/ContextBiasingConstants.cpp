/*
 * Reads tuning values for context biasing from environment variables with strict,
 * locale-independent parsers, falling back to fixed defaults. Each default... function looks its
 * variable up on every call. An unset variable or an unparsable value gives the same default.
 * rescorerConfig picks a fixed pair of values by vocabulary size.
 */
#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"

#include "Platform/System/Environment.hpp"
#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

namespace sonvex {

namespace {

// The C locale as an object, so reading numbers never depends on the
// process's locale.
locale_t cLocale() {
    // Created once on first use; the static initialisation is thread-safe.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// The same six bytes that isspace accepts in the C locale.
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Rejects empty text, a lone sign, spaces and any non-digit. Leading zeros are allowed.
std::optional<std::int64_t> ContextBiasingConstants::parseInt(const std::string_view& value) {
    std::size_t at = 0;
    bool negative = false;
    if (at < value.size() && (value[at] == '+' || value[at] == '-')) negative = value[at++] == '-';
    if (at == value.size()) return std::nullopt;
    // Accumulated as a negative number, whose range includes the minimum.
    std::int64_t result = 0;
    for (; at < value.size(); ++at) {
        const char c = value[at];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Checks before multiplying that result * 10 - digit stays at or above the minimum.
        // "-9223372036854775808" is accepted, but "9223372036854775808" fails the negation check
        // below.
        if (result < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        result = result * 10 - digit;
    }
    if (!negative) {
        if (result == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        result = -result;
    }
    return result;
}

std::optional<float> ContextBiasingConstants::parseFloat(const std::string_view& value) {
    // A leading space is rejected because strtof would skip it. Trailing text is caught by the end
    // check.
    if (value.empty() || isSpaceByte(value.front())) return std::nullopt;
    const std::string text(value);
    if (text.size() != std::char_traits<char>::length(text.c_str())) return std::nullopt;  // an embedded NUL
    char* end = nullptr;
    // Strict whole-string parse in the C locale, so "1,5" fails in any process locale. "inf",
    // "nan" and hex forms pass because strtof consumes them whole.
    const float result = strtof_l(text.c_str(), &end, cLocale());
    if (end == text.c_str() || end != text.c_str() + text.size()) return std::nullopt;
    return result;
}

std::optional<bool> ContextBiasingConstants::parseBool(const std::string_view& value) {
    std::string lower;
    // Text the Unicode lowercasing rejects gives none rather than throwing. Matching is
    // case-insensitive, so "TRUE" and "On" both count.
    try {
        lower = platform::unicode::lowercased(value);
    } catch (const platform::unicode::UnicodeError&) {
        return std::nullopt;
    }
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
    return std::nullopt;
}

// Unset and malformed values both give none, so callers cannot tell them apart.
std::optional<std::int64_t> ContextBiasingConstants::environmentInt(const char* name) {
    const auto value = platform::environmentValue(name);
    return value ? parseInt(*value) : std::nullopt;
}

std::optional<float> ContextBiasingConstants::environmentFloat(const char* name) {
    const auto value = platform::environmentValue(name);
    return value ? parseFloat(*value) : std::nullopt;
}

std::optional<bool> ContextBiasingConstants::environmentBool(const char* name) {
    const auto value = platform::environmentValue(name);
    return value ? parseBool(*value) : std::nullopt;
}

std::int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
    // Example: "3" gives 3; "three" falls back to 1.
    return environmentInt("SONVEX_CBW_TAPER_PIVOT").value_or(1);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
    return environmentFloat("SONVEX_CBW_TAPER_EXP").value_or(2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
    return environmentFloat("SONVEX_SPOTTER_MIN_SIM").value_or(0.3f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
    return environmentFloat("SONVEX_SPOTTER_MIN_SIM_MULTI").value_or(0.5f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() {
    return environmentBool("SONVEX_SPOTTER_RESCUE").value_or(true);
}

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(int vocabSize) {
    // Thresholds are inclusive: a size equal to largeVocabThreshold still takes the first pair.
    // Only the first value grows with size; the second is 4.5 in every case.
    if (vocabSize <= largeVocabThreshold) return {0.5f, 4.5f};
    if (vocabSize <= extraLargeVocabThreshold) return {0.55f, 4.5f};
    return {0.6f, 4.5f};
}

}  // namespace sonvex
