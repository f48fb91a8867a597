#pragma once

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace sonvex {

// How long an utterance Chatterbox Nano can produce in one pass: the token
// length of its flow model and the mel-frame length of its vocoder.
enum class ChatterboxNanoOutputCapacity : std::uint8_t { standard, extended };

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::ChatterboxNanoOutputCapacity> {
    static constexpr std::array values{sonvex::ChatterboxNanoOutputCapacity::standard,
                                       sonvex::ChatterboxNanoOutputCapacity::extended};
};

namespace sonvex {

constexpr std::string_view toString(ChatterboxNanoOutputCapacity capacity) noexcept {
    return capacity == ChatterboxNanoOutputCapacity::standard ? "standard" : "extended";
}

// These equal the numbers in the capacity's flow and vocoder file names.
constexpr int flowTokenBucket(ChatterboxNanoOutputCapacity capacity) noexcept {
    return capacity == ChatterboxNanoOutputCapacity::standard ? 500 : 1000;
}

constexpr int melFrameBucket(ChatterboxNanoOutputCapacity capacity) noexcept {
    return capacity == ChatterboxNanoOutputCapacity::standard ? 1000 : 2000;
}

}  // namespace sonvex
