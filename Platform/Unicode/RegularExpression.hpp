#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::unicode {

/// A pattern that does not compile.
class RegularExpressionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A compiled regular expression over UTF-8 text, in the syntax of the
/// platform's regular expressions (ICU): Unicode property classes ("\p{L}",
/// "\p{N}"), inline option groups ("(?i:...)"), look-ahead and look-behind.
/// Compiled once, immutable afterwards; any number of threads may match with
/// it at once.
class RegularExpression {
public:
    /// One match: a range of bytes of the searched text.
    struct Match {
        std::size_t offset = 0;
        std::size_t length = 0;
        bool operator==(const Match&) const = default;
    };

    /// Compiles the pattern without options. Throws RegularExpressionError
    /// naming the failure and its place; UnicodeError (UnicodeText.hpp) when
    /// the pattern is not valid UTF-8.
    explicit RegularExpression(std::string_view pattern);
    ~RegularExpression();
    RegularExpression(const RegularExpression&);
    RegularExpression& operator=(const RegularExpression&);

    const std::string& pattern() const noexcept { return pattern_; }

    /// Every non-overlapping match, left to right, as byte ranges of the text.
    /// An empty match is reported and the search goes on one character
    /// further, so the search always ends. Throws UnicodeError when the text
    /// is not valid UTF-8. A search that exceeds the matcher's limits (its
    /// backtracking stack, or about five seconds on one match) ends there,
    /// with the matches found before it.
    std::vector<Match> matches(std::string_view text) const;

private:
    struct Compiled;
    std::string pattern_;
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace platform::unicode
