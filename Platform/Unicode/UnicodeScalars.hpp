#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Walking UTF-8 text one scalar at a time, for checks that stop at the first
// scalar they reject and so should not decode the whole text first.
namespace platform::unicode {

/// One step of a walk over UTF-8 text.
struct ScalarStep {
    enum class Kind {
        scalar,     // `scalar` holds the next scalar; the offset moved past it
        end,        // nothing is left
        malformed,  // the bytes at the offset are not UTF-8; the offset is unchanged
    };
    Kind kind = Kind::end;
    char32_t scalar = 0;
};

/// Decodes the scalar at `offset` and advances `offset` past it.
ScalarStep nextScalar(std::string_view text, std::size_t& offset) noexcept;

/// Whether the scalar is a currency symbol (general category Sc).
bool isCurrencySymbol(char32_t scalar);

}  // namespace platform::unicode
