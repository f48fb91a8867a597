#include "Platform/Unicode/RegularExpression.hpp"

#include "Platform/Unicode/UnicodeText.hpp"

#include <cstdint>

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace platform::unicode {

struct RegularExpression::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

void requireUtf8(std::string_view text) {
    if (!isValidUtf8(text)) scalars(text);  // throws with the position
}

// ICU counts match time in steps of roughly a millisecond.
constexpr std::int32_t timeLimitSteps = 5000;

// Closes a UText opened over UTF-8 bytes.
struct TextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

}  // namespace

RegularExpression::RegularExpression(std::string_view pattern) : pattern_(pattern) {
    requireUtf8(pattern);
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<UText, TextCloser> source(
        utext_openUTF8(nullptr, pattern.data(), static_cast<std::int64_t>(pattern.size()), &status));
    if (U_FAILURE(status)) throw RegularExpressionError(std::string("regular expression: ") + u_errorName(status));
    auto compiled = std::make_shared<Compiled>();
    compiled->pattern.reset(icu::RegexPattern::compile(source.get(), 0, where, status));
    if (U_FAILURE(status) || !compiled->pattern) {
        throw RegularExpressionError("regular expression does not compile: " + std::string(u_errorName(status)) +
                                     " at line " + std::to_string(where.line) + ", offset " +
                                     std::to_string(where.offset));
    }
    compiled_ = std::move(compiled);
}

RegularExpression::~RegularExpression() = default;
RegularExpression::RegularExpression(const RegularExpression&) = default;
RegularExpression& RegularExpression::operator=(const RegularExpression&) = default;

std::vector<RegularExpression::Match> RegularExpression::matches(std::string_view text) const {
    requireUtf8(text);
    std::vector<Match> found;
    UErrorCode status = U_ZERO_ERROR;
    // Over a UTF-8 UText the matcher's native indexes are byte offsets.
    std::unique_ptr<UText, TextCloser> input(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
    if (U_FAILURE(status) || !matcher) return found;
    // A pattern from a downloaded file may backtrack without end on some
    // text: give up after a few seconds of matching.
    matcher->setTimeLimit(timeLimitSteps, status);
    matcher->reset(input.get());
    while (matcher->find(status) && U_SUCCESS(status)) {
        const std::int64_t start = matcher->start64(status);
        const std::int64_t end = matcher->end64(status);
        if (U_FAILURE(status)) break;
        found.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)});
    }
    return found;
}

}  // namespace platform::unicode
