#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

// One special token in decoded text: "<|", a name without "|", and "|>"
// (a language, task, emotion or event marker), found at `offset` bytes and
// `length` bytes long; `name` is the text between the marks, possibly empty.
struct SpecialToken {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::string name;

    bool operator==(const SpecialToken&) const = default;
};

// Every special token of `text` from left to right, as the pattern
// "<\|[^|]*\|>" finds them: each search resumes after the last match, and a
// start whose "<|" reaches a "|" not followed by ">" matches nothing there
// ("<|a|b|>" holds none, "<|<|x|>" one from offset 2). The name may hold
// any byte but "|", line breaks included. Takes any bytes; never throws but
// for memory.
std::vector<SpecialToken> findSpecialTokens(std::string_view text);

// `text` with every special token that findSpecialTokens finds cut out; the
// bytes around them are kept as they are (no trimming).
std::string removingSpecialTokens(std::string_view text);

}  // namespace sonvex
