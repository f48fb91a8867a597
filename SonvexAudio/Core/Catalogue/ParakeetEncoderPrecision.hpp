/*
 * Names the three encoder builds, lists them for generic enumeration in int8, int8V2, int4 order,
 * and maps each build to its text form and to the file name of its compiled encoder bundle.
 */
#pragma once

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace sonvex {

// Encoder builds of the Parakeet TDT v3 family.
enum class ParakeetEncoderPrecision : std::uint8_t { int8, int8V2, int4 };

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::ParakeetEncoderPrecision> {
    static constexpr std::array values{sonvex::ParakeetEncoderPrecision::int8, sonvex::ParakeetEncoderPrecision::int8V2,
                                       sonvex::ParakeetEncoderPrecision::int4};
};

namespace sonvex {

// The text form spells the second build "int8-v2", not with its case name.
constexpr std::string_view toString(ParakeetEncoderPrecision precision) noexcept {
    switch (precision) {
        case ParakeetEncoderPrecision::int8:
            return "int8";
        case ParakeetEncoderPrecision::int8V2:
            return "int8-v2";
        case ParakeetEncoderPrecision::int4:
            return "int4";
    }
    // Reached only for a value outside the three cases; such a value reads as "int8", and
    // encoderFileName below gives it the int8 bundle likewise.
    return "int8";
}

// The compiled encoder bundle of the precision.
constexpr std::string_view encoderFileName(ParakeetEncoderPrecision precision) noexcept {
    switch (precision) {
        case ParakeetEncoderPrecision::int8:
            return "Encoder.mlmodelc";
        case ParakeetEncoderPrecision::int8V2:
            return "Encoder_v2.mlmodelc";
        case ParakeetEncoderPrecision::int4:
            return "EncoderInt4.mlmodelc";
    }
    return "Encoder.mlmodelc";
}

}  // namespace sonvex
