#include "SonvexAudio/Core/Audio/SampleValues.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace sonvex {

namespace {

// On the bits with the sign cleared, the order of magnitudes is the order of
// the integers, and NaN and the infinities lie above every finite value: one
// maximum per block, with no branch per sample, runs in vector registers (an
// hour of audio is tens of millions of samples).
__attribute__((always_inline)) inline bool usableBody(const float* data, std::size_t count) {
    constexpr std::uint32_t limit = std::bit_cast<std::uint32_t>(kMaximumSampleMagnitude);
    constexpr std::uint32_t magnitude = 0x7fffffffu;
    constexpr std::size_t block = 256;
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

bool usablePlain(const float* data, std::size_t count) { return usableBody(data, count); }

#if defined(__x86_64__)
// The baseline instruction set has no unsigned maximum of 32-bit lanes, so
// the plain loop runs at a fraction of the memory's speed; AVX2 has one.
__attribute__((target("avx2"))) bool usableAvx2(const float* data, std::size_t count) {
    return usableBody(data, count);
}
#endif

}  // namespace

bool allSamplesUsable(std::span<const float> samples) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return usableAvx2(samples.data(), samples.size());
#endif
    return usablePlain(samples.data(), samples.size());
}

}  // namespace sonvex
