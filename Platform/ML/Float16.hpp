#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::ml {

// IEEE 754 binary16 values are carried as their raw 16-bit patterns. These
// conversions round to nearest even, keep infinities and signed zeros, map
// subnormals exactly, and turn every NaN into a quiet NaN with its sign and
// the top bits of its payload.
std::uint16_t floatToHalfBits(float value) noexcept;
float halfBitsToFloat(std::uint16_t bits) noexcept;

// The nearest binary16 value, as a float.
inline float roundToFloat16(float value) noexcept { return halfBitsToFloat(floatToHalfBits(value)); }

// Whether the processor has the hardware converter (F16C, with AVX state
// saved by the operating system).
bool hasFloat16Converter() noexcept;

// Planar conversions of a run of values; the hardware converter is used when
// the processor has one, with results identical to the scalar functions.
void convertFloat32ToFloat16(const float* source, std::uint16_t* destination, std::size_t count) noexcept;
void convertFloat16ToFloat32(const std::uint16_t* source, float* destination, std::size_t count) noexcept;
// Rounds every value of a float run to the nearest binary16 value in place.
void roundRunToFloat16(float* values, std::size_t count) noexcept;

}  // namespace platform::ml
