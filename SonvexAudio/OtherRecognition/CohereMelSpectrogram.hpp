#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "SonvexAudio/Core/Math/Matrix.hpp"

namespace sonvex {

class AudioMelSpectrogram;

// The Cohere encoder's front end: pre-emphasis, centred frames, a real FFT,
// a Slaney mel bank with Slaney area normalisation, the natural log with an
// additive guard, and per-band normalisation to zero mean and unit sample
// deviation over the frames that carry audio. Immutable after construction;
// calls run one at a time (the pipeline owns it).
class CohereMelSpectrogram {
public:
    struct Config {
        int sampleRate = 16000;
        int winLength = 512;
        int hopLength = 160;
        int nMels = 128;
        float fMin = 0.0f;
        float fMax = 8000.0f;
        // 0 turns pre-emphasis off.
        float preemph = 0.97f;
        // Exponent applied to the spectral magnitude.
        float magPower = 2.0f;
        // Added to every mel energy before the logarithm.
        float logZeroGuard = 5.9604645e-08f;
        // Added to a band's deviation before dividing by it.
        float cmvnEpsilon = 1e-5f;
    };

    struct Output {
        // nMels rows (bands) of one value per frame.
        Matrix<float> mel;
        // Leading frames that carry audio; the rest are 0.
        int validFrames = 0;
    };

    struct Fitted {
        Matrix<float> mel;
        int featureLength = 0;
    };

    // Throws CohereAsrError (invalidInput) naming the field, before anything
    // is computed or allocated, for an integer setting below 1 or past its
    // bound (sampleRate 384000; winLength and hopLength 16384; nMels 1024)
    // and for a float setting that is NaN or infinite; std::runtime_error
    // when the platform cannot prepare the FFT.
    explicit CohereMelSpectrogram(Config config);
    ~CohereMelSpectrogram();
    CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
    CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

    const Config& config() const noexcept { return config_; }
    // The smallest power of two at least winLength.
    int nFFT() const noexcept { return nFFT_; }
    const std::vector<float>& paddedWindow() const noexcept { return paddedWindow_; }
    // nMels rows of nFFT / 2 + 1 weights.
    const Matrix<float>& melFilter() const noexcept { return melFilter_; }

    // n / hopLength + 1 frames for n samples; never fails.
    Output compute(std::span<const float> audio) const;
    // The same cut to its first `maxFrames` frames (validFrames still counts
    // the whole audio's); the frames past them are computed only as far as
    // the normalisation needs them.
    Output compute(std::span<const float> audio, std::int64_t maxFrames) const;
    // max(samples, 0) / hopLength: the valid frame count compute reports.
    int validFrameCount(std::int64_t samples) const;

    // The matrix cut or zero-padded to `fixedFrames` columns, and the valid
    // frames within it.
    static Fitted padOrTruncate(Matrix<float> mel, int validFrames, int fixedFrames);

private:
    struct BandRange {
        int first = 0;
        int count = 0;
    };

    Config config_;
    int nFFT_ = 1;
    std::vector<float> paddedWindow_;
    Matrix<float> melFilter_;
    std::vector<BandRange> bandRanges_;
    // The transform; its frame buffer is written by compute, so calls must not
    // overlap (the pipeline serialises them).
    std::unique_ptr<AudioMelSpectrogram> fft_;
};

}  // namespace sonvex
