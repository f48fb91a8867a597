#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sonvex {

class AudioMelSpectrogram;

/// A block of 128-band log-mel frames, band-major: the value of band b at
/// frame t is data[b * frames + t].
struct LFM3AudioMelBuffer {
    static constexpr std::int64_t bands = 128;

    std::vector<float> data;
    std::int64_t frames = 0;

    /// Appends `frames` frames given in the same band-major layout (nothing
    /// for frames <= 0).
    void append(std::span<const float> block, std::int64_t frames);
    void append(const LFM3AudioMelBuffer& block) { append(block.data, block.frames); }
    /// Frames [from, to) as a new block.
    LFM3AudioMelBuffer slice(std::int64_t from, std::int64_t to) const;

    bool operator==(const LFM3AudioMelBuffer&) const = default;
};

/// The LFM3-Audio log-mel front end: 400-sample frames every 160 samples of
/// 16 kHz audio, a Hann-windowed real DFT, a Slaney-normalised 128-band mel
/// filter bank, log10 floored at -12, scaled by 0.25 and raised by 1. Built
/// once; copies share the read-only tables.
class LFM3AudioLogMel {
public:
    static constexpr int sampleRate = 16000;
    static constexpr std::int64_t frameLength = 400;
    static constexpr std::int64_t hop = 160;
    static constexpr std::int64_t bins = 201;
    static constexpr std::int64_t bands = LFM3AudioMelBuffer::bands;
    static constexpr float logFloor = -12.0f;

    LFM3AudioLogMel();

    /// 402 x 400, row-major: rows 0..200 the windowed cosines, rows
    /// 201..401 the negated windowed sines.
    const std::vector<float>& basis() const noexcept { return *basis_; }
    /// 128 x 201, row-major.
    const std::vector<float>& filters() const noexcept { return *filters_; }

    /// Frames of contiguous samples: (count - 400) / 160 + 1 of them, none
    /// below 400 samples; a tail that completes no frame is ignored. Each
    /// frame's value depends on its own samples only (not on the frames
    /// beside it in the call), so any cut of the audio gives the same frames.
    LFM3AudioMelBuffer compute(const float* samples, std::int64_t count) const;
    /// A whole segment, zero-padded on the right to the next frame boundary
    /// (to 400 samples at least).
    LFM3AudioMelBuffer logMel(std::span<const float> segment) const;

private:
    friend class LFM3AudioMelStream;
    struct Transform;

    // compute() with the transform's working buffers of `spectrogram` (a
    // twin of the shared transform's), which the call uses alone.
    LFM3AudioMelBuffer compute(const float* samples, std::int64_t count, AudioMelSpectrogram* spectrogram) const;
    std::shared_ptr<AudioMelSpectrogram> makeSpectrogram() const;

    std::shared_ptr<const std::vector<float>> basis_;
    std::shared_ptr<const std::vector<float>> filters_;
    std::shared_ptr<const Transform> transform_;
};

/// The triangular, area-normalised (Slaney) mel filter bank for a 400-point
/// DFT from 0 Hz to half the sample rate: count x 201 values, row-major.
std::vector<float> melFilterbank(int count, int sampleRate);

/// The streaming front end: push by push, exactly the frames logMel() gives
/// for all the audio pushed; nothing after the final push.
class LFM3AudioMelStream {
public:
    explicit LFM3AudioMelStream(LFM3AudioLogMel mel = LFM3AudioLogMel()) : mel_(std::move(mel)) {}

    /// The frames the samples complete; on the final push also the padded
    /// tail. After the final push every push returns nothing.
    LFM3AudioMelBuffer push(std::span<const float> samples, bool final);

    std::int64_t totalSamples() const noexcept { return totalSamples_; }
    std::int64_t emittedFrames() const noexcept { return emittedFrames_; }
    bool finished() const noexcept { return finished_; }

private:
    // The transform's working buffers, kept from push to push and never
    // shared: a copy of the stream makes its own.
    struct Spectrogram {
        std::shared_ptr<AudioMelSpectrogram> instance;
        Spectrogram() = default;
        Spectrogram(const Spectrogram&) noexcept {}
        Spectrogram(Spectrogram&&) noexcept = default;
        Spectrogram& operator=(const Spectrogram&) noexcept {
            instance.reset();
            return *this;
        }
        Spectrogram& operator=(Spectrogram&&) noexcept = default;
    };

    LFM3AudioLogMel mel_;
    Spectrogram spectrogram_;
    std::vector<float> pending_;
    std::int64_t totalSamples_ = 0;
    std::int64_t emittedFrames_ = 0;
    bool finished_ = false;
};

}  // namespace sonvex
