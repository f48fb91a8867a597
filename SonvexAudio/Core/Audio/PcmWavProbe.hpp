#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sonvex {

/// Where the samples of a WAV file lie when it can be read in place.
struct PcmWavLayout {
    std::size_t dataOffset = 0;  ///< byte offset of the first sample
    std::int64_t sampleCount = 0;
};

/// Finds the samples of a RIFF/WAVE image that holds 16-bit integer PCM, one
/// channel, at `targetSampleRate` (a WAVE_FORMAT_EXTENSIBLE header counts by
/// its sub-format). Walks the chunks in order; the last "fmt " chunk before
/// the "data" chunk decides. A data chunk that declares more bytes than the
/// image holds is cut to the bytes present. Returns nothing for any other
/// image, including truncated or malformed ones; never reads past the span.
std::optional<PcmWavLayout> probePcmWav(std::span<const std::byte> bytes, int targetSampleRate);

}  // namespace sonvex
