#include "SonvexAudio/OtherRecognition/CohereMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/OtherRecognition/CohereAsrError.hpp"

namespace sonvex {

namespace {

// Bounds of the integer settings, far beyond the Cohere model's own (16 kHz,
// a 400-point window in a 512-point FFT, hop 160, 128 bands) and small
// enough that the filter bank (bands × (FFT / 2 + 1) weights, 33 MB at most)
// and every count formed from them stay well inside an int.
constexpr int maxSampleRate = 384000;
// One second at 16 kHz: no audio model's analysis window or frame step is
// more than a fraction of that.
constexpr int maxWinLength = 16384;
constexpr int maxHopLength = 16384;
constexpr int maxMels = 1024;

// Checked before any arithmetic with the value: a band count near INT_MAX
// would overflow the count of band edges, and a large one exhaust memory.
void requireWithin(int value, int highest, const char* field) {
    if (value < 1) {
        throw CohereAsrError::invalidInput(std::string(field) + " must be positive (got " + std::to_string(value) +
                                           ")");
    }
    if (value > highest) {
        throw CohereAsrError::invalidInput(std::string(field) + " must be at most " + std::to_string(highest) +
                                           " (got " + std::to_string(value) + ")");
    }
}

// A NaN or infinite setting would turn every feature into NaN without an error.
void requireFinite(float value, const char* field) {
    if (!std::isfinite(value)) {
        throw CohereAsrError::invalidInput(std::string(field) + " must be finite (got " + std::to_string(value) + ")");
    }
}

// The Slaney scale: linear below 1000 Hz, logarithmic above.
double hertzToMel(double hertz) {
    constexpr double linearStep = 66.666664;
    constexpr double logStep = 0.068751775;
    return hertz < 1000.0 ? hertz / linearStep : 15.0 + std::log(hertz / 1000.0) / logStep;
}

double melToHertz(double mel) {
    constexpr double linearStep = 66.666664;
    constexpr double logStep = 0.068751775;
    return mel < 15.0 ? mel * linearStep : 1000.0 * std::exp((mel - 15.0) * logStep);
}

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
    requireWithin(config_.sampleRate, maxSampleRate, "sampleRate");
    requireWithin(config_.winLength, maxWinLength, "winLength");
    requireWithin(config_.hopLength, maxHopLength, "hopLength");
    requireWithin(config_.nMels, maxMels, "nMels");
    requireFinite(config_.fMin, "fMin");
    requireFinite(config_.fMax, "fMax");
    requireFinite(config_.preemph, "preemph");
    requireFinite(config_.magPower, "magPower");
    requireFinite(config_.logZeroGuard, "logZeroGuard");
    requireFinite(config_.cmvnEpsilon, "cmvnEpsilon");
    while (nFFT_ < config_.winLength) nFFT_ *= 2;

    // Symmetric Hann window, centred in nFFT zeros.
    const int win = config_.winLength;
    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    const int offset = (nFFT_ - win) / 2;
    for (int n = 0; n < win; ++n) {
        const double value =
            win == 1 ? 0.0 : 0.5 * (1.0 - std::cos(2.0 * M_PI * static_cast<double>(n) / static_cast<double>(win - 1)));
        paddedWindow_[static_cast<std::size_t>(offset + n)] = static_cast<float>(value);
    }

    // Triangular bands between nMels + 2 points equally spaced in mel, each
    // scaled to unit area (2 / width in Hz).
    const int bins = nFFT_ / 2 + 1;
    const int bands = config_.nMels;
    const double melLow = hertzToMel(config_.fMin);
    const double melHigh = hertzToMel(config_.fMax);
    std::vector<double> edges(static_cast<std::size_t>(bands + 2));
    for (int j = 0; j < bands + 2; ++j) {
        edges[static_cast<std::size_t>(j)] =
            melToHertz(melLow + static_cast<double>(j) * (melHigh - melLow) / static_cast<double>(bands + 1));
    }
    melFilter_ = Matrix<float>(static_cast<std::size_t>(bands), static_cast<std::size_t>(bins), 0.0f);
    bandRanges_.resize(static_cast<std::size_t>(bands));
    for (int m = 0; m < bands; ++m) {
        const double lower = edges[static_cast<std::size_t>(m)];
        const double centre = edges[static_cast<std::size_t>(m + 1)];
        const double upper = edges[static_cast<std::size_t>(m + 2)];
        const double rise = centre - lower > 1e-10 ? centre - lower : 1e-10;
        const double fall = upper - centre > 1e-10 ? upper - centre : 1e-10;
        const double scale = upper - lower > 1e-10 ? 2.0 / (upper - lower) : 2e10;
        int first = bins;
        int last = 0;
        for (int k = 0; k < bins; ++k) {
            const double frequency = static_cast<double>(config_.sampleRate) * k / nFFT_;
            if (frequency < lower || frequency > upper) continue;
            const double weight = frequency <= centre ? (frequency - lower) / rise : (upper - frequency) / fall;
            melFilter_(static_cast<std::size_t>(m), static_cast<std::size_t>(k)) = static_cast<float>(weight * scale);
            first = std::min(first, k);
            last = std::max(last, k + 1);
        }
        bandRanges_[static_cast<std::size_t>(m)] = first < last ? BandRange{first, last - first} : BandRange{};
    }

    AudioMelSpectrogram::Settings settings;
    settings.nFFT = nFFT_;
    settings.winLength = nFFT_;
    settings.hopLength = 1;
    settings.nMels = 1;
    fft_ = std::make_unique<AudioMelSpectrogram>(settings);
    if (!fft_->hasTransform()) {
        throw std::runtime_error("vDSP.FFT setup failed for n=" + std::to_string(nFFT_));
    }
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;

int CohereMelSpectrogram::validFrameCount(std::int64_t samples) const {
    return static_cast<int>(std::max<std::int64_t>(samples, 0) / config_.hopLength);
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    return compute(audio, std::numeric_limits<std::int64_t>::max());
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio, std::int64_t maxFrames) const {
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t pad = nFFT_ / 2;
    const std::int64_t hop = config_.hopLength;
    const bool emphasis = config_.preemph != 0.0f && n >= 2;
    // The signal pre-emphasised and centred in zeros, read where a frame
    // needs it rather than copied whole.
    const auto signalAt = [&](std::int64_t index) -> float {
        const std::int64_t i = index - pad;
        if (i < 0 || i >= n) return 0.0f;
        if (!emphasis || i == 0) return audio[static_cast<std::size_t>(i)];
        return audio[static_cast<std::size_t>(i)] - config_.preemph * audio[static_cast<std::size_t>(i - 1)];
    };

    const std::int64_t extendedLength = n + 2 * pad;
    // The first frame always exists; a signal shorter than the FFT reads
    // zeros past its end.
    const std::int64_t frames = std::max<std::int64_t>((extendedLength - nFFT_) / hop, 0) + 1;
    const std::int64_t kept = std::clamp<std::int64_t>(maxFrames, 0, frames);
    const int valid = validFrameCount(n);
    // Only the frames that carry audio have values (the rest are 0), and
    // the normalisation's statistics cover all of them, so those are all
    // computed, the ones past `kept` only to be counted.
    const std::int64_t counted = std::min<std::int64_t>(valid, frames);
    const auto bands = static_cast<std::size_t>(config_.nMels);

    // Log-mel values, band-major: logMel(m, t).
    Matrix<float> logMel(bands, static_cast<std::size_t>(counted), 0.0f);
    const auto frameBuffer = fft_->frameBuffer();
    const auto spectrum = fft_->powerSpectrum();
    const int bins = nFFT_ / 2 + 1;
    std::vector<float> power(static_cast<std::size_t>(bins));
    const float magPower = config_.magPower;
    for (std::int64_t t = 0; t < counted; ++t) {
        const std::int64_t start = t * hop;
        const std::int64_t available = std::clamp<std::int64_t>(extendedLength - start, 0, nFFT_);
        for (std::int64_t i = 0; i < available; ++i) {
            frameBuffer[static_cast<std::size_t>(i)] = signalAt(start + i) * paddedWindow_[static_cast<std::size_t>(i)];
        }
        std::fill(frameBuffer.begin() + available, frameBuffer.end(), 0.0f);
        fft_->computePowerSpectrum();
        for (int k = 0; k < bins; ++k) {
            const float squared = spectrum[static_cast<std::size_t>(k)];
            float value;
            if (magPower == 2.0f) {
                value = squared;
            } else if (magPower == 1.0f) {
                value = std::sqrt(squared);
            } else {
                value = std::pow(std::sqrt(squared), magPower);
            }
            power[static_cast<std::size_t>(k)] = value;
        }
        for (std::size_t m = 0; m < bands; ++m) {
            const BandRange range = bandRanges_[m];
            float energy = 0.0f;
            for (int k = range.first; k < range.first + range.count; ++k)
                energy += melFilter_(m, static_cast<std::size_t>(k)) * power[static_cast<std::size_t>(k)];
            logMel(m, static_cast<std::size_t>(t)) = std::log(energy + config_.logZeroGuard);
        }
    }

    Output output;
    output.validFrames = valid;
    output.mel = Matrix<float>(bands, static_cast<std::size_t>(kept), 0.0f);
    for (std::size_t m = 0; m < bands; ++m) {
        const auto row = logMel.row(m);
        const auto out = output.mel.row(m);
        const auto count = static_cast<std::size_t>(counted);
        const std::size_t written = std::min(count, out.size());
        if (valid > 1) {
            double sum = 0.0;
            for (std::size_t t = 0; t < count; ++t) sum += row[t];
            const double mean = sum / static_cast<double>(count);
            double squares = 0.0;
            for (std::size_t t = 0; t < count; ++t) squares += (row[t] - mean) * (row[t] - mean);
            double deviation = std::sqrt(squares / static_cast<double>(count - 1));
            if (!std::isfinite(deviation)) deviation = 0.0;
            const double divisor = static_cast<double>(config_.cmvnEpsilon) + deviation;
            for (std::size_t t = 0; t < written; ++t) out[t] = static_cast<float>((row[t] - mean) / divisor);
        } else {
            std::copy_n(row.begin(), written, out.begin());
        }
    }
    return output;
}

CohereMelSpectrogram::Fitted CohereMelSpectrogram::padOrTruncate(Matrix<float> mel, int validFrames, int fixedFrames) {
    if (mel.rows() == 0) return {std::move(mel), 0};
    const int count = std::min(fixedFrames, validFrames);
    const auto fixed = static_cast<std::size_t>(std::max(fixedFrames, 0));
    if (mel.columns() == fixed) return {std::move(mel), count};
    Matrix<float> fitted(mel.rows(), fixed, 0.0f);
    const std::size_t kept = std::min(fixed, mel.columns());
    for (std::size_t m = 0; m < mel.rows(); ++m) {
        std::copy_n(mel.row(m).begin(), kept, fitted.row(m).begin());
    }
    return {std::move(fitted), count};
}

}  // namespace sonvex
