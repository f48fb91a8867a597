#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <cblas.h>
#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

namespace sonvex {

namespace {

// Frames whose power spectra are gathered before one matrix product turns
// them into band energies.
constexpr int kBlockFrames = 32;

// Slaney mel scale constants as 32-bit floats: 200/3, 1000 / (200/3) and ln(6.4) / 27.
constexpr float kLinearHzPerMel = 66.666664f;
constexpr float kMinLogMel = 15.000001f;
constexpr float kLogStep = 0.06875177f;
constexpr float kMinLogHz = 1000.0f;

float hertzToMel(float hz) {
    if (hz < kMinLogHz) {
        return hz / kLinearHzPerMel;
    }
    return kMinLogMel + std::log(hz / kMinLogHz) / kLogStep;
}

float melToHertz(float mel) {
    if (mel < kMinLogMel) {
        return mel * kLinearHzPerMel;
    }
    return kMinLogHz * std::exp((mel - kMinLogMel) * kLogStep);
}

void require(bool condition, const std::string& message) {
    if (!condition) {
        throw std::invalid_argument("AudioMelSpectrogram: " + message);
    }
}

}  // namespace

// The forward transform. A real-input FFT gives the same bins 0...nFFT/2 as a
// complex DFT of the frame with a zero imaginary part; KissFFT's real variant
// needs an even length, so odd lengths run through its complex transform.
struct AudioMelSpectrogram::Transform {
    explicit Transform(int n) : length(n) {
        if (n % 2 == 0) {
            real = kiss_fftr_alloc(n, 0, nullptr, nullptr);
            output.resize(static_cast<std::size_t>(n / 2 + 1));
        } else {
            complex = kiss_fft_alloc(n, 0, nullptr, nullptr);
            input.resize(static_cast<std::size_t>(n));
            output.resize(static_cast<std::size_t>(n));
        }
    }
    ~Transform() {
        if (real != nullptr) {
            kiss_fftr_free(real);
        }
        if (complex != nullptr) {
            kiss_fft_free(complex);
        }
    }
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;

    bool valid() const { return real != nullptr || complex != nullptr; }

    // power[k] = |X[k]|^2 for k = 0...length/2, X the unscaled forward DFT.
    void power(const float* frame, float* power) {
        const int bins = length / 2 + 1;
        if (real != nullptr) {
            kiss_fftr(real, frame, output.data());
        } else {
            for (int i = 0; i < length; ++i) {
                input[static_cast<std::size_t>(i)] = kiss_fft_cpx{frame[i], 0.0f};
            }
            kiss_fft(complex, input.data(), output.data());
        }
        for (int k = 0; k < bins; ++k) {
            const kiss_fft_cpx& c = output[static_cast<std::size_t>(k)];
            power[k] = c.r * c.r + c.i * c.i;
        }
    }

    int length;
    kiss_fftr_cfg real = nullptr;
    kiss_fft_cfg complex = nullptr;
    std::vector<kiss_fft_cpx> input;
    std::vector<kiss_fft_cpx> output;
};

AudioMelSpectrogram::AudioMelSpectrogram(Settings settings)
    : sampleRate_(settings.sampleRate),
      nFFT_(settings.nFFT),
      hopLength_(settings.hopLength),
      winLength_(settings.winLength),
      fMin_(0.0f),
      fMax_(static_cast<float>(settings.sampleRate) * 0.5f),
      preemph_(settings.preemph),
      logFloor_(settings.logFloor),
      logFloorMode_(settings.logFloorMode),
      padValue_(0.0f),
      nMels_(settings.nMels),
      padTo_(settings.padTo < 2 ? 1 : settings.padTo),
      windowPeriodic_(settings.windowPeriodic) {
    require(sampleRate_ > 0, "sampleRate must be positive");
    require(nFFT_ > 0, "nFFT must be positive");
    require(nMels_ > 0, "nMels must be positive");
    require(hopLength_ >= 1, "hopLength must be at least 1");
    require(winLength_ >= 0 && winLength_ <= nFFT_, "winLength must lie in 0...nFFT");

    const int bins = nFFT_ / 2 + 1;
    if (settings.window) {
        require(settings.window->size() == static_cast<std::size_t>(winLength_),
                "the window must have exactly winLength values");
        hannWindow_ = std::move(*settings.window);
    } else {
        hannWindow_ = makeHannWindow(winLength_, windowPeriodic_);
    }

    if (settings.filterbank) {
        require(settings.filterbank->size() == static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(bins),
                "the filter bank must have exactly nMels x (nFFT/2 + 1) values");
        melFilterbank_.reserve(static_cast<std::size_t>(nMels_));
        for (int m = 0; m < nMels_; ++m) {
            auto first = settings.filterbank->begin() + static_cast<std::ptrdiff_t>(m) * bins;
            melFilterbank_.emplace_back(first, first + bins);
        }
    } else {
        melFilterbank_ = makeMelFilterbank(nFFT_, nMels_, sampleRate_, 0.0f, fMax_);
    }
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels_) * static_cast<std::size_t>(bins));
    for (const auto& row : melFilterbank_) {
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    }

    auto transform = std::make_unique<Transform>(nFFT_);
    if (transform->valid()) {
        fftSetup_ = std::move(transform);
    }
    frame_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    powerSpec_.assign(static_cast<std::size_t>(bins), 0.0f);
    powerBlock_.assign(static_cast<std::size_t>(kBlockFrames) * static_cast<std::size_t>(bins), 0.0f);
}

AudioMelSpectrogram::AudioMelSpectrogram() : AudioMelSpectrogram(Settings{}) {}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

std::vector<float> AudioMelSpectrogram::makeHannWindow(int length, bool periodic) {
    if (length <= 0) {
        return {};
    }
    if (length == 1 && !periodic) {
        return {1.0f};
    }
    constexpr float twoPi = 6.2831855f;
    const auto n = static_cast<float>(periodic ? length : length - 1);
    std::vector<float> window(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        window[static_cast<std::size_t>(i)] = (1.0f - std::cos((static_cast<float>(i) * twoPi) / n)) * 0.5f;
    }
    return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::makeMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                                       float fMax) {
    const int bins = nFFT / 2 + 1;
    const float melMin = hertzToMel(fMin);
    const float melMax = hertzToMel(fMax);
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i) {
        const float mel = melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1);
        edges[static_cast<std::size_t>(i)] = melToHertz(mel);
    }
    std::vector<float> binHz(static_cast<std::size_t>(bins));
    for (int j = 0; j < bins; ++j) {
        binHz[static_cast<std::size_t>(j)] =
            (static_cast<float>(sampleRate) * static_cast<float>(j)) / static_cast<float>(nFFT);
    }

    std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels),
                                         std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (int i = 0; i < nMels; ++i) {
        const float left = edges[static_cast<std::size_t>(i)];
        const float centre = edges[static_cast<std::size_t>(i + 1)];
        const float right = edges[static_cast<std::size_t>(i + 2)];
        const float norm = 2.0f / (right - left);
        auto& row = bank[static_cast<std::size_t>(i)];
        for (int j = 0; j < bins; ++j) {
            const float b = binHz[static_cast<std::size_t>(j)];
            if (left <= b && b < centre) {
                row[static_cast<std::size_t>(j)] = norm * (b - left) / (centre - left);
            } else if (centre <= b && b <= right) {
                row[static_cast<std::size_t>(j)] = norm * (right - b) / (right - centre);
            }
        }
    }
    return bank;
}

void AudioMelSpectrogram::computePowerSpectrum() {
    if (!fftSetup_) {
        return;  // no transform: the power keeps its previous values
    }
    fftSetup_->power(frame_.data(), powerSpec_.data());
}

void AudioMelSpectrogram::powerOf(const float* input, float* power) {
    if (fftSetup_) {
        fftSetup_->power(input, power);
    } else {
        std::fill_n(power, nFFT_ / 2 + 1, 0.0f);
    }
}

void AudioMelSpectrogram::applyLog(float* values, std::size_t count) const {
    if (logFloorMode_ == LogFloorMode::additive) {
        for (std::size_t i = 0; i < count; ++i) {
            values[i] = std::log(values[i] + logFloor_);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            values[i] = std::log(std::max(values[i], logFloor_));
        }
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    return computeFeatures(audio, lastAudioSample, paddingMode, expectedFrameCount, false, false);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample) {
    return computeFeatures(audio, lastAudioSample, PaddingMode::center, std::nullopt, false, false);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    return computeFeatures(audio, lastAudioSample, PaddingMode::center, std::nullopt, true, true);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFeatures(std::span<const float> audio,
                                                                     float lastAudioSample, PaddingMode paddingMode,
                                                                     std::optional<int> expectedFrameCount,
                                                                     bool alwaysPreemphasise, bool bandMajor) {
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t half = nFFT_ / 2;
    std::int64_t natural = 0;
    if (paddingMode == PaddingMode::center) {
        natural = (n + 2 * half - winLength_) / hopLength_ + 1;
    } else {
        natural = std::max<std::int64_t>(0, (n - nFFT_) / hopLength_ + 1);
    }
    const std::int64_t frames = expectedFrameCount ? *expectedFrameCount : natural;
    if (frames <= 0 || n == 0) {
        return FlatResult{std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
    }
    const std::int64_t padded = (frames + padTo_ - 1) / padTo_ * padTo_;
    const auto mels = static_cast<std::size_t>(nMels_);
    const int bins = nFFT_ / 2 + 1;

    // The padded, pre-emphasised signal: one pass over the whole input.
    const std::int64_t pad = paddingMode == PaddingMode::center ? half : 0;
    const std::int64_t length = n + 2 * pad;
    std::vector<float> signal(static_cast<std::size_t>(length), padValue_);
    float* s = signal.data() + pad;
    if (preemph_ != 0.0f || alwaysPreemphasise) {
        s[0] = audio[0] - preemph_ * lastAudioSample;
        for (std::int64_t k = 1; k < n; ++k) {
            s[k] = audio[static_cast<std::size_t>(k)] - preemph_ * audio[static_cast<std::size_t>(k - 1)];
        }
    } else {
        std::copy(audio.begin(), audio.end(), s);
    }

    FlatResult result;
    result.mel.assign(static_cast<std::size_t>(padded) * mels, 0.0f);
    result.melLength = static_cast<int>(frames);
    result.numFrames = static_cast<int>(padded);

    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    for (std::int64_t first = 0; first < frames; first += kBlockFrames) {
        const int count = static_cast<int>(std::min<std::int64_t>(kBlockFrames, frames - first));
        for (int b = 0; b < count; ++b) {
            const std::int64_t t = first + b;
            std::fill(frame_.begin(), frame_.end(), 0.0f);
            const std::int64_t start = t * hopLength_ + offset;
            const std::int64_t valid = std::min<std::int64_t>(length - start, winLength_);
            for (std::int64_t k = 0; k < valid; ++k) {
                frame_[static_cast<std::size_t>(offset + k)] =
                    signal[static_cast<std::size_t>(start + k)] * hannWindow_[static_cast<std::size_t>(k)];
            }
            powerOf(frame_.data(), powerBlock_.data() + static_cast<std::size_t>(b) * bins);
        }
        // Band energies of the block: E = filterbank x power for each frame.
        if (bandMajor) {
            float* out = result.mel.data() + first;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, nMels_, count, bins, 1.0f, melFilterbankFlat_.data(),
                        bins, powerBlock_.data(), bins, 0.0f, out, static_cast<int>(padded));
            for (int m = 0; m < nMels_; ++m) {
                applyLog(out + static_cast<std::ptrdiff_t>(m) * padded, static_cast<std::size_t>(count));
            }
        } else {
            float* out = result.mel.data() + static_cast<std::size_t>(first) * mels;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, nMels_, bins, 1.0f, powerBlock_.data(), bins,
                        melFilterbankFlat_.data(), bins, 0.0f, out, nMels_);
            applyLog(out, static_cast<std::size_t>(count) * mels);
        }
    }
    return result;
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) {
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t frames = (n - winLength_) / hopLength_ + 1;
    if (frames < 1) {
        return NestedResult{{}, 0};
    }
    const int bins = nFFT_ / 2 + 1;
    std::vector<float> buffer(static_cast<std::size_t>(nFFT_));
    std::vector<float> power(static_cast<std::size_t>(bins));
    NestedResult result;
    result.mel.assign(1, std::vector<std::vector<float>>(static_cast<std::size_t>(nMels_),
                                                         std::vector<float>(static_cast<std::size_t>(frames), 0.0f)));
    result.melLength = static_cast<int>(frames);
    auto& rows = result.mel[0];
    for (std::int64_t t = 0; t < frames; ++t) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        for (std::int64_t j = 0; j < winLength_ && t * hopLength_ + j < n; ++j) {
            buffer[static_cast<std::size_t>(j)] =
                audio[static_cast<std::size_t>(t * hopLength_ + j)] * hannWindow_[static_cast<std::size_t>(j)];
        }
        powerOf(buffer.data(), power.data());
        for (int m = 0; m < nMels_; ++m) {
            const auto& weights = melFilterbank_[static_cast<std::size_t>(m)];
            float energy = 0.0f;
            for (int k = 0; k < bins; ++k) {
                energy += weights[static_cast<std::size_t>(k)] * power[static_cast<std::size_t>(k)];
            }
            applyLog(&energy, 1);
            rows[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = energy;
        }
    }
    return result;
}

}  // namespace sonvex
