#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace platform::ml {
class MLMultiArray;
}

namespace sonvex {

class AudioMelSpectrogram;

// The unified models' front end: a fixed-length block of 16 kHz samples in,
// the encoder's "mel" [1, nMels, totalFrames] (each band normalised over the
// valid frames, padding frames 0) and "mel_length" [1] out. The spectrogram's
// scratch buffers serve one call at a time: an extractor belongs to one
// recogniser, whose processing calls run one at a time.
class UnifiedMelExtractor {
public:
    static constexpr int hopLength = 160;

    // The Nemotron recognisers' log-mel: FFT 512, hop 160, a symmetric
    // 400-sample Hann window, `nMels` Slaney bands from 0 to 8 kHz,
    // pre-emphasis 0.97, log floor 2^-24 added.
    UnifiedMelExtractor(int nMels, std::int64_t windowSamples);
    ~UnifiedMelExtractor();
    UnifiedMelExtractor(UnifiedMelExtractor&&) noexcept;
    UnifiedMelExtractor& operator=(UnifiedMelExtractor&&) noexcept;

    int nMels() const noexcept { return nMels_; }
    std::int64_t windowSamples() const noexcept { return windowSamples_; }
    // windowSamples / 160 + 1.
    std::int64_t totalFrames() const noexcept { return totalFrames_; }

    // `block` holds windowSamples samples, zero-padded after the first
    // `validSampleCount`. Valid mel frames: validSampleCount / 160, at most
    // totalFrames. Each band is z-scored over the valid frames with the
    // sample deviation plus 1e-5 (in double precision, so the deviation's
    // digits survive), padding frames are 0, no valid frame gives all 0.
    // Throws ASRError::processingFailed for a block of another length and
    // ASRError::unusableAudioData for one holding a NaN, an infinity or a
    // sample beyond the SDK's range.
    // With the block's first stream sample, a whole block that follows a
    // whole block by some mel frames over the same audio takes the mel
    // frames they share from it (the same values; only the edges are
    // computed again).
    std::pair<std::shared_ptr<platform::ml::MLMultiArray>, std::shared_ptr<platform::ml::MLMultiArray>> extract(
        std::span<const float> block, std::int64_t validSampleCount,
        std::optional<std::int64_t> streamStart = std::nullopt);

private:
    std::shared_ptr<AudioMelSpectrogram> mel_;
    int nMels_;
    std::int64_t windowSamples_;
    std::int64_t totalFrames_;
    std::shared_ptr<platform::ml::MLMultiArray> lastMel_;
    // The raw frame-major mel of the last block, and that block when it was
    // whole (previousStart_ its first stream sample, else -1).
    std::vector<float> raw_;
    std::vector<float> previousBlock_;
    std::int64_t previousStart_ = -1;
    // Per-band statistics, kept between calls.
    std::vector<double> means_;
    std::vector<double> spreads_;

    bool reuseFrames(std::span<const float> block, std::int64_t streamStart);
};

}  // namespace sonvex
