/*
 * Declares the Canary weight precisions, lists them for the platform::EnumCases lookups and gives
 * each a string name.
 */
#pragma once

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace sonvex {

// Weight precision of the Canary encoder and decoder bundles.
enum class CanaryPrecision : std::uint8_t { int4, fp16, int8 };

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::CanaryPrecision> {
    static constexpr std::array values{sonvex::CanaryPrecision::int4, sonvex::CanaryPrecision::fp16,
                                       sonvex::CanaryPrecision::int8};
};

namespace sonvex {

constexpr std::string_view toString(CanaryPrecision precision) noexcept {
    switch (precision) {
        case CanaryPrecision::int4:
            return "int4";
        case CanaryPrecision::fp16:
            return "fp16";
        case CanaryPrecision::int8:
            return "int8";
    }
    // Reached only for a value outside the three enumerators, such as one cast from a raw byte; it
    // falls back to the int4 name.
    return "int4";
}

}  // namespace sonvex
