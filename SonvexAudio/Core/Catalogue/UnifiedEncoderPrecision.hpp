#pragma once

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace sonvex {

// Which compiled encoder a unified recogniser loads: 8-bit quantised or 16-bit float.
enum class UnifiedEncoderPrecision : std::uint8_t { int8, fp16 };

template <>
struct EnumCases<UnifiedEncoderPrecision> {
    static constexpr std::array values{UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16};
};

constexpr std::string_view toString(UnifiedEncoderPrecision precision) noexcept {
    return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

}  // namespace sonvex
