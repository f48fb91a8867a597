#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"

namespace sonvex {

// The encoder windows of the end-of-utterance recogniser. A window is
// longer than its shift where the encoder looks ahead: the 320 ms model's
// window lasts 630 ms, and the frames after its first four are decoded by
// the next window.
enum class StreamingChunkSize { ms160, ms320, ms1280 };

struct StreamingChunkGeometry {
    std::int64_t chunkSamples;    // encoder window
    std::int64_t shiftSamples;    // the window moves on by this much
    std::int64_t melFrames;       // mel frames of one full window
    std::int64_t validOutputLen;  // encoder frames of each window that are decoded
    std::int64_t durationMs;      // window length
    std::int64_t preCacheSize;    // mel frames of the encoder's pre-cache
    std::string_view modelSubdirectory;
    // One decoded encoder frame: shift / valid frames, in milliseconds.
    std::int64_t frameDurationMs() const noexcept {
        return (shiftSamples * 1000 + validOutputLen * 8000) / (validOutputLen * 16000);
    }
};

const StreamingChunkGeometry& geometry(StreamingChunkSize size) noexcept;
// parakeetEou160, parakeetEou320 or parakeetEou1280.
Repo repo(StreamingChunkSize size) noexcept;

// Audio consumed while an end-of-utterance candidate is open, kept whole
// shift by shift and bounded by dropping the oldest shifts.
struct EouReplayTail {
    std::vector<float> samples;
    std::vector<std::int64_t> shiftLengths;
    std::int64_t maxSamples = 480000;

    // Appends one shift, then drops whole shifts from the front while the
    // samples exceed maxSamples.
    void append(std::span<const float> shift);
    void clear();
    bool operator==(const EouReplayTail&) const = default;
};

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::StreamingChunkSize> {
    static constexpr std::array values{sonvex::StreamingChunkSize::ms160, sonvex::StreamingChunkSize::ms320,
                                       sonvex::StreamingChunkSize::ms1280};
};
