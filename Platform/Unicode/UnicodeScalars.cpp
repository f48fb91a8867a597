#include "Platform/Unicode/UnicodeScalars.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace platform::unicode {

ScalarStep nextScalar(std::string_view text, std::size_t& offset) noexcept {
    if (offset >= text.size()) return {ScalarStep::Kind::end, 0};
    // ICU walks with 32-bit offsets: look at no more than one scalar's bytes
    // from here, so any text length works.
    const std::size_t window = std::min<std::size_t>(text.size() - offset, U8_MAX_LENGTH);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + offset);
    int32_t at = 0;
    UChar32 scalar = 0;
    U8_NEXT(bytes, at, static_cast<int32_t>(window), scalar);
    if (scalar < 0) return {ScalarStep::Kind::malformed, 0};
    offset += static_cast<std::size_t>(at);
    return {ScalarStep::Kind::scalar, static_cast<char32_t>(scalar)};
}

bool isCurrencySymbol(char32_t scalar) { return u_charType(static_cast<UChar32>(scalar)) == U_CURRENCY_SYMBOL; }

}  // namespace platform::unicode
