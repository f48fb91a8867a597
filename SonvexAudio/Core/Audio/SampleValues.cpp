#include "SonvexAudio/Core/Audio/SampleValues.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace sonvex {

bool allSamplesUsable(std::span<const float> samples) {
    // On the bits with the sign cleared, the order of magnitudes is the
    // order of the integers, and NaN and the infinities lie above every
    // finite value: one maximum per block, with no branch per sample, runs
    // in vector registers (an hour of audio is tens of millions of samples).
    constexpr std::uint32_t limit = std::bit_cast<std::uint32_t>(kMaximumSampleMagnitude);
    constexpr std::uint32_t magnitude = 0x7fffffffu;
    constexpr std::size_t block = 256;
    const float* data = samples.data();
    const std::size_t count = samples.size();
    std::size_t at = 0;
    for (; at + block <= count; at += block) {
        std::uint32_t largest = 0;
        for (std::size_t index = 0; index < block; ++index) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(data[at + index]) & magnitude;
            largest = bits > largest ? bits : largest;
        }
        if (largest > limit) return false;
    }
    for (; at < count; ++at) {
        if ((std::bit_cast<std::uint32_t>(data[at]) & magnitude) > limit) return false;
    }
    return true;
}

}  // namespace sonvex
