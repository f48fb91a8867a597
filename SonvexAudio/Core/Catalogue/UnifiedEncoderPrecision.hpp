#pragma once

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace sonvex {

// Which compiled encoder a unified recogniser loads: 8-bit quantised or 16-bit float.
enum class UnifiedEncoderPrecision : std::uint8_t { int8, fp16 };

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::UnifiedEncoderPrecision> {
    static constexpr std::array values{sonvex::UnifiedEncoderPrecision::int8, sonvex::UnifiedEncoderPrecision::fp16};
};

namespace sonvex {

constexpr std::string_view toString(UnifiedEncoderPrecision precision) noexcept {
    return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

}  // namespace sonvex
