#pragma once

#include "KorvaneAudioKit/Capture/CaptureVocabulary.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane {

/// One block of one lane's 16 kHz Int16 audio as it travels on descriptor 3.
///
/// Wire layout, little-endian, packed: lane (u8), seq (u32), first sample
/// index (u64), payload size in bytes (u32), then the samples (i16 each).
/// A frame with no samples ends its lane.
struct AudioFrame {
    static constexpr std::size_t headerSize = 17;

    Lane lane = Lane::mic;
    std::uint32_t seq = 0;
    std::uint64_t firstSampleIndex = 0;
    std::vector<std::int16_t> samples;

    bool operator==(const AudioFrame&) const = default;

    /// The frame's bytes, serialised in one pass into a buffer of its final size.
    std::vector<std::uint8_t> encoded() const;
};

}  // namespace korvane
