#pragma once

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace sonvex {

// Weight precision of the PocketTTS flow language model.
enum class PocketTtsPrecision : std::uint8_t { fp16, int8 };

// Where the PocketTTS models run: GPU, Neural Engine, or Neural Engine with a
// stateful model.
enum class PocketTtsModelPlacement : std::uint8_t { gpu, ane, aneState };

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::PocketTtsPrecision> {
    static constexpr std::array values{sonvex::PocketTtsPrecision::fp16, sonvex::PocketTtsPrecision::int8};
};

template <>
struct platform::EnumCases<sonvex::PocketTtsModelPlacement> {
    static constexpr std::array values{sonvex::PocketTtsModelPlacement::gpu, sonvex::PocketTtsModelPlacement::ane,
                                       sonvex::PocketTtsModelPlacement::aneState};
};

namespace sonvex {

constexpr std::string_view toString(PocketTtsModelPlacement placement) noexcept {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return "gpu";
        case PocketTtsModelPlacement::ane:
            return "ane";
        case PocketTtsModelPlacement::aneState:
            return "ane-state";
    }
    return "gpu";
}

}  // namespace sonvex
