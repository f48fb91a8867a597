#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SonvexAudio/StreamingRecognition/UnifiedModelFamily.hpp"

namespace sonvex {

// The frame geometry and decoder dimensions of one unified configuration:
// every streaming window holds leftFrames + chunkFrames + rightFrames encoder
// frames, of which only the chunk's are decoded. The defaults are those of
// the ready-made configurations (70 left frames, 80 ms frames at 16 kHz,
// 128 mel bands, a two-layer 640-wide prediction network), at 2080 ms.
struct UnifiedConfig {
    UnifiedModelFamily family = UnifiedModelFamily::parakeetEnglish();
    std::int64_t leftFrames = 70;
    std::int64_t chunkFrames = 13;
    std::int64_t rightFrames = 13;
    std::int64_t sampleRate = 16000;
    std::int64_t frameSamples = 1280;
    std::int64_t melFeatures = 128;
    std::int64_t decoderLayers = 2;
    std::int64_t decoderHidden = 640;
    // Absent: the family's, whatever the family is by the time it is read
    // (a configuration built empty and then given another family follows it).
    std::optional<std::int32_t> blankIdx;
    std::int64_t maxSymbolsPerFrame = 10;
    // Consulted by the offline recogniser only.
    bool seamTimingRealignment = true;

    // Every field; an absent blank stays absent (blank() then reads the
    // family's).
    static UnifiedConfig make(std::int64_t leftFrames, std::int64_t chunkFrames, std::int64_t rightFrames,
                              std::int64_t sampleRate, std::int64_t frameSamples, std::int64_t melFeatures,
                              std::int64_t decoderLayers, std::int64_t decoderHidden,
                              std::optional<std::int32_t> blankIdx, std::int64_t maxSymbolsPerFrame,
                              bool seamTimingRealignment, UnifiedModelFamily family);
    // A ready-made live configuration of `family`: 70 left frames and the
    // given chunk and right frames.
    static UnifiedConfig live(UnifiedModelFamily family, std::int64_t chunkFrames, std::int64_t rightFrames);

    // The blank token id the decoder uses.
    std::int32_t blank() const { return blankIdx.value_or(family.blankIdx()); }

    std::int64_t chunkSamples() const { return chunkFrames * frameSamples; }
    std::int64_t rightSamples() const { return rightFrames * frameSamples; }
    std::int64_t windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
    // (chunk + right) frames in milliseconds, truncated.
    std::int64_t latencyMs() const { return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate; }
    // "70_13_13": left, chunk and right frames; names the streaming encoder.
    std::string contextSuffix() const;

    // The offline recogniser's window: 15 s of samples.
    std::int64_t offlineWindowSamples() const { return 15 * sampleRate; }

    // Refuses a geometry the recognisers cannot run (a count below its
    // least, more mel bands than the front end's 257 FFT bins, an empty
    // offline window, products beyond 64 bits) with
    // ASRError::processingFailed naming the field.
    void validate() const;

    bool operator==(const UnifiedConfig&) const = default;
};

}  // namespace sonvex
