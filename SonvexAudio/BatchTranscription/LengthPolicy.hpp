#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace sonvex {

// How a window decode reports lengths to the models: a set of three
// independent flags, any combination valid; the empty set is the normal
// policy.
//   encoderFull       "mel_length" becomes the full frame count of "mel"
//   preprocessorFull  "audio_length" is the window's full element count
//   trimmedTail       the valid audio's tail is zeroed and its length shortened
struct LengthPolicy {
    static constexpr std::uint8_t encoderFull = 1;
    static constexpr std::uint8_t preprocessorFull = 2;
    static constexpr std::uint8_t trimmedTail = 4;

    std::uint8_t rawValue = 0;

    constexpr bool contains(std::uint8_t flag) const noexcept { return (rawValue & flag) == flag; }
    constexpr bool isEmpty() const noexcept { return rawValue == 0; }

    // The set flags' words in the order encoderFull, preprocessorFull,
    // trimmedTail joined by "+"; "actual" for the empty set.
    std::string description() const;

    // The policies the empty-decode recovery tries, in order.
    static const std::array<LengthPolicy, 5>& recoveryOrder();

    bool operator==(const LengthPolicy&) const = default;
};

}  // namespace sonvex
