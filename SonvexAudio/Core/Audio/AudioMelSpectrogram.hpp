#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sonvex {

/// Log-mel front end shared by the recognisers and diarizers. Settings,
/// window, filter bank and transform setup are fixed at construction and
/// never change; twin() makes another spectrogram over the same ones. The
/// scratch buffers, made at the first call, are reused by every call, so one
/// instance serves one owner at a time (not safe for concurrent use); twins
/// may run at once on different threads.
class AudioMelSpectrogram {
public:
    enum class PaddingMode {
        center,     ///< nFFT/2 zeros on each side of the input
        prePadded,  ///< the caller already supplied the context
    };

    enum class LogFloorMode {
        additive,  ///< log(x + logFloor)
        clamped,   ///< log(max(x, logFloor))
    };

    static constexpr float defaultPreemph = 0.97f;

    /// Construction arguments; every field has the extractor's default.
    struct Settings {
        int sampleRate = 16000;
        int nMels = 128;
        int nFFT = 512;
        int hopLength = 160;
        int winLength = 400;
        float preemph = defaultPreemph;
        int padTo = 1;
        float logFloor = 5.9604645e-08f;  // 2^-24
        LogFloorMode logFloorMode = LogFloorMode::additive;
        bool windowPeriodic = false;
        std::optional<std::vector<float>> window = std::nullopt;      ///< exactly winLength values
        std::optional<std::vector<float>> filterbank = std::nullopt;  ///< nMels x (nFFT/2 + 1), row-major
    };

    /// Flat result: `mel` holds numFrames x nMels values (layout by operation),
    /// `melLength` is the count of real frames, the rest up to numFrames are padding.
    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;
        int numFrames = 0;
    };

    /// Nested result of compute(audio): mel[0][band][frame].
    struct NestedResult {
        std::vector<std::vector<std::vector<float>>> mel;
        int melLength = 0;
    };

    /// Throws std::invalid_argument when the settings break the extractor's
    /// limits (hopLength < 1, winLength outside 0...nFFT, a window or filter
    /// bank of the wrong length, non-positive sizes).
    AudioMelSpectrogram();
    explicit AudioMelSpectrogram(Settings settings);
    ~AudioMelSpectrogram();

    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    /// A spectrogram of the same settings on the same window, filter bank
    /// and transform plan (shared, not rebuilt), with scratch of its own.
    std::shared_ptr<AudioMelSpectrogram> twin() const;

    /// Time-major features: mel[t * nMels + m].
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                     std::optional<int> expectedFrameCount = std::nullopt);
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0);

    /// Band-major features: mel[m * numFrames + t]; centre padding, natural frame count.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0);
    /// computeFlat's values written into `out`, which holds exactly
    /// nMels x flatFrameCount(audio.size()) values (else
    /// std::invalid_argument); returns melLength.
    int computeFlatInto(std::span<const float> audio, float lastAudioSample, std::span<float> out);
    /// computeFlat's numFrames for `sampleCount` samples.
    int flatFrameCount(std::size_t sampleCount) const;

    /// Plain variant: no padding, no pre-emphasis, window at the start of the frame.
    NestedResult compute(std::span<const float> audio);

    /// Transforms frameBuffer() and leaves its power (nFFT/2 + 1 values) in
    /// powerSpectrum(); for streaming code that frames audio itself.
    void computePowerSpectrum();
    /// False when the platform could not plan the transform; every power is
    /// then 0.
    bool hasTransform() const noexcept;
    std::span<float> frameBuffer() { return frame_; }
    std::span<const float> powerSpectrum() const { return powerSpec_; }

    const std::vector<std::vector<float>>& getFilterbank() const;
    const std::vector<float>& getHannWindow() const;

    int sampleRate() const { return sampleRate_; }
    int nFFT() const { return nFFT_; }
    int hopLength() const { return hopLength_; }
    int winLength() const { return winLength_; }
    int nMels() const { return nMels_; }
    int padTo() const { return padTo_; }
    float fMin() const { return fMin_; }
    float fMax() const { return fMax_; }
    float preemph() const { return preemph_; }
    float logFloor() const { return logFloor_; }
    LogFloorMode logFloorMode() const { return logFloorMode_; }
    bool windowPeriodic() const { return windowPeriodic_; }

    /// Hann window: w[i] = (1 - cos(2*pi*i / N)) / 2 with N = length (periodic)
    /// or length - 1 (symmetric), in 32-bit arithmetic. A symmetric window of
    /// length 1 is the single value 1.
    static std::vector<float> makeHannWindow(int length, bool periodic);

    /// Slaney-scale mel filter bank with Slaney area normalisation (as in
    /// librosa's `mel(htk=False, norm="slaney")`), nMels rows of nFFT/2 + 1 weights.
    static std::vector<std::vector<float>> makeMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                             float fMax);

private:
    struct Transform;
    struct Tables;
    struct Scratch;
    struct TwinTag {};

    AudioMelSpectrogram(const AudioMelSpectrogram& other, TwinTag);

    Scratch& scratch();

    // Real frames, and frames once padded to a multiple of padTo; no frame
    // gives {0, 1} (one frame of zeros).
    struct FrameCounts {
        std::int64_t frames;
        std::int64_t padded;
    };
    FrameCounts frameCounts(std::int64_t n, PaddingMode paddingMode, std::optional<int> expectedFrameCount) const;
    FlatResult computeFeatures(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                               std::optional<int> expectedFrameCount, bool alwaysPreemphasise, bool bandMajor);
    // The real frames' features, either band-major into `bandMajor`
    // (padded x nMels values whose padding frames are already zero) or
    // time-major appended to `timeMajor`; the other is null.
    void writeFeatures(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode, FrameCounts counts,
                       bool alwaysPreemphasise, float* bandMajor, std::vector<float>* timeMajor);
    // One writeFeatures call's arguments, as the block loop takes them.
    struct BlockJob;
    // The block loop of writeFeatures, compiled twice: for any x86-64 CPU
    // and, with wider vectors, for those with AVX2 (the same operations per
    // value, so the same values).
    void computeBlocks(const BlockJob& job);
    void computeBlocksAvx2(const BlockJob& job);
    [[gnu::always_inline]] inline void computeBlocksBody(const BlockJob& job);
    void powerOf(const float* input, float* power);
    // energies[i] with the floor applied, in place.
    void applyFloor(float* energies, std::size_t count) const;
    // out[i] = the logarithm of energies[i] with the floor applied (which
    // leaves the floored energies in `energies`).
    void applyLog(float* energies, float* out, std::size_t count) const;

    int sampleRate_;
    int nFFT_;
    int hopLength_;
    int winLength_;
    float fMin_;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    float padValue_;
    int nMels_;
    int padTo_;
    bool windowPeriodic_;
    std::shared_ptr<const Tables> tables_;
    std::unique_ptr<Scratch> scratch_;
    std::vector<float> frame_;
    std::vector<float> powerSpec_;
};

}  // namespace sonvex
