/*
 * Tests the Cohere log-mel front end against two hand-written passes, and pins down its frame
 * counting, padding and settings checks. referenceMel redoes the whole chain in double precision
 * with a direct DFT, so CohereMelSpectrogram output must agree with it within a tolerance.
 * wholeInputMel repeats the front end's own single-precision steps, using its padded window and
 * filter matrix with an AudioMelSpectrogram as a plain FFT, so output capped to fewer frames must
 * still match it bit for bit. The remaining tests cover the columns and valid frames a length
 * yields, per-band normalisation, padOrTruncate, window placement and the CohereAsrError thrown
 * for bad or oversized settings.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/OtherRecognition/CohereAsrError.hpp"
#include "SonvexAudio/OtherRecognition/CohereMelSpectrogram.hpp"

namespace sonvex {
namespace {

// Shared settings; the tests below rely on a 400-sample window, a 160-sample hop at 16 kHz and 128
// bands, and the other tests change one field of a copy.
CohereMelSpectrogram::Config cohereConfig() {
    return {16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.9604645e-08f, 1e-5f};
}

// True when every row holds only zeros from column fromFrame on; a fromFrame at or past the row
// length checks nothing and returns true.
bool allZero(const Matrix<float>& mel, std::size_t fromFrame) {
    for (const auto row : mel) {
        for (std::size_t t = fromFrame; t < row.size(); ++t) {
            if (row[t] != 0.0f) return false;
        }
    }
    return true;
}

// The front end written out plainly in double precision: a direct DFT per
// frame and the bank's formulas as stated.
std::vector<std::vector<double>> referenceMel(const std::vector<float>& audio, const CohereMelSpectrogram::Config& c) {
    // Smallest power of two not below the window length: 400 gives 512.
    int nFFT = 1;
    while (nFFT < c.winLength) nFFT *= 2;
    const auto n = static_cast<long>(audio.size());
    std::vector<double> y(audio.begin(), audio.end());
    // Pre-emphasis reads the raw audio on both sides, so the loop direction does not matter; y[0]
    // keeps the first sample.
    for (long i = n - 1; i >= 1; --i) y[i] = audio[i] - static_cast<double>(c.preemph) * audio[i - 1];
    // Centre padding of nFFT/2 zeros on each side, so frame t is centred on sample t*hop.
    std::vector<double> extended(static_cast<std::size_t>(n + nFFT), 0.0);
    for (long i = 0; i < n; ++i) extended[i + nFFT / 2] = y[i];
    std::vector<double> window(nFFT, 0.0);
    for (int i = 0; i < c.winLength; ++i) {
        // Symmetric Hann over winLength points, placed in the middle of the nFFT buffer; 400
        // points in 512 start at index 56.
        window[(nFFT - c.winLength) / 2 + i] = 0.5 * (1 - std::cos(2 * M_PI * i / (c.winLength - 1)));
    }
    // Mel scale that is linear below 1000 Hz and logarithmic above; toHz below is its inverse.
    const auto toMel = [](double f) { return f < 1000 ? f / 66.666664 : 15 + std::log(f / 1000) / 0.068751775; };
    const auto toHz = [](double m) { return m < 15 ? m * 66.666664 : 1000 * std::exp((m - 15) * 0.068751775); };
    const int bins = nFFT / 2 + 1;
    std::vector<double> h(c.nMels + 2);
    for (int j = 0; j < c.nMels + 2; ++j) {
        // nMels+2 band edges evenly spaced in mel from fMin to fMax; band m rises from h[m] to a
        // peak at h[m+1] and falls to h[m+2].
        h[j] = toHz(toMel(c.fMin) + j * (toMel(c.fMax) - toMel(c.fMin)) / (c.nMels + 1));
    }
    // One frame per hop plus one: 1450 samples give 1450/160 = 9, so 10 frames.
    const long frames = n / c.hopLength + 1;
    std::vector<std::vector<double>> mel(c.nMels, std::vector<double>(frames));
    for (long t = 0; t < frames; ++t) {
        std::vector<double> power(bins);
        for (int k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int i = 0; i < nFFT; ++i) {
                // Frame t starts at t*hop in the padded signal; with 1450 samples the last frame
                // reads up to index 9*160+511 = 1951, inside the 1962-value buffer.
                const double v = extended[t * c.hopLength + i] * window[i];
                re += v * std::cos(2 * M_PI * k * i / nFFT);
                im -= v * std::sin(2 * M_PI * k * i / nFFT);
            }
            power[k] = re * re + im * im;
        }
        for (int m = 0; m < c.nMels; ++m) {
            double energy = 0;
            for (int k = 0; k < bins; ++k) {
                const double f = static_cast<double>(c.sampleRate) * k / nFFT;
                if (f < h[m] || f > h[m + 2]) continue;
                const double w =
                    f <= h[m + 1] ? (f - h[m]) / (h[m + 1] - h[m]) : (h[m + 2] - f) / (h[m + 2] - h[m + 1]);
                // The triangle is scaled by 2 over its width, so each band's weights have unit
                // area.
                energy += w * 2 / (h[m + 2] - h[m]) * power[k];
            }
            // logZeroGuard keeps the log finite when a band gets no energy.
            mel[m][t] = std::log(energy + c.logZeroGuard);
        }
    }
    // Only n/hop frames count as carrying audio; the extra frame is left out of the statistics and
    // set to 0.
    const long valid = n / c.hopLength;
    for (auto& row : mel) {
        double mean = 0;
        for (long t = 0; t < valid; ++t) mean += row[t];
        mean /= valid;
        double squares = 0;
        for (long t = 0; t < valid; ++t) squares += (row[t] - mean) * (row[t] - mean);
        // Sample deviation divided by valid-1; the test below has 9 valid frames, so the divisor
        // is 8.
        const double sigma = std::sqrt(squares / (valid - 1));
        for (long t = 0; t < frames; ++t) row[t] = t < valid ? (row[t] - mean) / (c.cmvnEpsilon + sigma) : 0.0;
    }
    return mel;
}

// A 440 Hz tone plus seeded Gaussian noise over 1450 samples gives 9 valid frames and 10 columns;
// every value, including the zeroed tenth column, must match the reference within 2e-3.
TEST(CohereMelSpectrogram, AgreesWithADirectDoublePrecisionComputation) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> audio(1450);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / 16000.0)) + noise(random);
    }
    const auto config = cohereConfig();
    const CohereMelSpectrogram front(config);
    const auto output = front.compute(audio);
    const auto reference = referenceMel(audio, config);
    ASSERT_EQ(output.validFrames, 9);
    ASSERT_EQ(output.mel.rows(), 128u);
    ASSERT_EQ(output.mel.columns(), 10u);
    for (std::size_t m = 0; m < 128; ++m) {
        for (std::size_t t = 0; t < 10; ++t) {
            EXPECT_NEAR(output.mel(m, t), reference[m][t], 2e-3) << "band " << m << " frame " << t;
        }
    }
}

// The front end as a whole-input pass in the front end's own single
// precision and order of operations: the pre-emphasised signal copied into
// its padding, the power of every frame stored bin by bin, then each band
// summed over its bins frame by frame and normalised.
std::vector<std::vector<float>> wholeInputMel(const std::vector<float>& audio, const CohereMelSpectrogram& front) {
    const auto& c = front.config();
    const int nFFT = front.nFFT();
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t pad = nFFT / 2;
    // Same layout as referenceMel: n + nFFT values with the signal starting at offset nFFT/2.
    std::vector<float> extended(static_cast<std::size_t>(n + 2 * pad), 0.0f);
    float* signal = extended.data() + pad;
    // The filter is skipped when it would change nothing: preemph 0, or a single sample, which the
    // filter leaves as is.
    if (c.preemph != 0.0f && n >= 2) {
        signal[0] = audio[0];
        for (std::int64_t i = 1; i < n; ++i) signal[i] = audio[i] - c.preemph * audio[i - 1];
    } else {
        std::copy(audio.begin(), audio.end(), signal);
    }
    const auto length = static_cast<std::int64_t>(extended.size());
    // Since length - nFFT equals n, this gives n/hop + 1 frames, the same count referenceMel uses.
    const std::int64_t frames = std::max<std::int64_t>((length - nFFT) / c.hopLength, 0) + 1;
    const int bins = nFFT / 2 + 1;
    AudioMelSpectrogram::Settings settings;
    settings.nFFT = nFFT;
    settings.winLength = nFFT;
    settings.hopLength = 1;
    settings.nMels = 1;
    // AudioMelSpectrogram serves only as an FFT here: a window spanning all nFFT points and one
    // band, with frameBuffer filled by hand and powerSpectrum read bin by bin.
    AudioMelSpectrogram fft(settings);
    std::vector<std::vector<float>> power(static_cast<std::size_t>(bins), std::vector<float>(frames));
    for (std::int64_t t = 0; t < frames; ++t) {
        // The buffer is cleared before each frame, so any sample a frame cannot reach reads as
        // zero.
        const std::int64_t available = std::clamp<std::int64_t>(length - t * c.hopLength, 0, nFFT);
        const auto buffer = fft.frameBuffer();
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        for (std::int64_t i = 0; i < available; ++i)
            buffer[i] = extended[t * c.hopLength + i] * front.paddedWindow()[i];
        fft.computePowerSpectrum();
        for (int k = 0; k < bins; ++k) {
            const float squared = fft.powerSpectrum()[k];
            // Power 2 uses the squared magnitude directly and power 1 its square root, so only
            // other powers go through pow; the cases below use 2, 1 and 1.5 to reach each branch.
            power[k][t] = c.magPower == 2.0f   ? squared
                          : c.magPower == 1.0f ? std::sqrt(squared)
                                               : std::pow(std::sqrt(squared), c.magPower);
        }
    }
    std::vector<std::vector<float>> mel(static_cast<std::size_t>(c.nMels), std::vector<float>(frames, 0.0f));
    const int valid = front.validFrameCount(n);
    for (int m = 0; m < c.nMels; ++m) {
        auto& row = mel[m];
        // Each band adds its bins in ascending order across all frames and skips zero weights, so
        // float rounding follows one fixed order.
        for (int k = 0; k < bins; ++k) {
            const float weight = front.melFilter()(m, k);
            if (weight == 0.0f) continue;
            for (std::int64_t t = 0; t < frames; ++t) row[t] += weight * power[k][t];
        }
        for (float& value : row) value = std::log(value + c.logZeroGuard);
        // count never exceeds the number of columns.
        const auto count = std::min<std::size_t>(valid, row.size());
        // With fewer than two valid frames the band stays raw log-mel, because the deviation needs
        // count-1 above zero; a single valid frame keeps its value.
        if (valid > 1) {
            double sum = 0.0;
            for (std::size_t t = 0; t < count; ++t) sum += row[t];
            const double mean = sum / static_cast<double>(count);
            double squares = 0.0;
            for (std::size_t t = 0; t < count; ++t) squares += (row[t] - mean) * (row[t] - mean);
            double deviation = std::sqrt(squares / static_cast<double>(count - 1));
            // A non-finite deviation counts as 0, leaving cmvnEpsilon as the whole divisor.
            if (!std::isfinite(deviation)) deviation = 0.0;
            const double divisor = static_cast<double>(c.cmvnEpsilon) + deviation;
            for (std::size_t t = 0; t < count; ++t) row[t] = static_cast<float>((row[t] - mean) / divisor);
        }
        // Columns from count on are zeroed; with no valid frame the whole row becomes 0.
        std::fill(row.begin() + static_cast<std::ptrdiff_t>(count), row.end(), 0.0f);
    }
    return mel;
}

// The front end reads each frame where it needs it and keeps only the
// frames asked for; every value equals the whole-input pass bit for bit,
// the statistics still taken over all the audio.
TEST(CohereMelSpectrogram, KeptFramesEqualTheWholeInputPassExactly) {
    // maxFrames is the cap passed to compute; the value all means the overload without a cap.
    struct Case {
        std::size_t samples;
        std::int64_t maxFrames;
        float preemph;
        float magPower;
    };
    const std::int64_t all = std::numeric_limits<std::int64_t>::max();
    // 48000 samples give 301 frames, cut to 120 or kept whole; 20000 give 126, cut to none at 0
    // and kept whole at 126 and 500; 200 samples give 2 frames with 1 kept; 100 samples and 1
    // sample give one frame and no valid frame.
    for (const Case& c : {Case{48000, 120, 0.97f, 2.0f}, Case{48000, all, 0.97f, 2.0f}, Case{20000, 0, 0.97f, 2.0f},
                          Case{20000, 126, 0.0f, 1.0f}, Case{20000, 500, 0.97f, 1.5f}, Case{200, 1, 0.97f, 2.0f},
                          Case{100, 7, 0.97f, 2.0f}, Case{1, all, 0.97f, 2.0f}}) {
        auto config = cohereConfig();
        config.preemph = c.preemph;
        config.magPower = c.magPower;
        const CohereMelSpectrogram front(config);
        std::vector<float> audio(c.samples);
        std::mt19937 random(static_cast<unsigned>(c.samples) + 5);
        std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
        for (float& sample : audio) sample = noise(random);
        const auto expected = wholeInputMel(audio, front);
        const auto output = c.maxFrames == all ? front.compute(audio) : front.compute(audio, c.maxFrames);
        // Expected columns are min(whole-input frames, cap); cast to size_t, all exceeds any frame
        // count.
        const auto kept = std::min<std::size_t>(expected.front().size(), static_cast<std::size_t>(c.maxFrames));
        ASSERT_EQ(output.mel.rows(), expected.size());
        ASSERT_EQ(output.mel.columns(), kept) << c.samples << " samples, " << c.maxFrames;
        // validFrames still counts all the audio, not only the kept columns.
        EXPECT_EQ(output.validFrames, front.validFrameCount(static_cast<std::int64_t>(c.samples)));
        for (std::size_t m = 0; m < expected.size(); ++m) {
            const auto row = output.mel.row(m);
            // std::equal compares floats exactly, so any change in summation order would fail
            // here.
            EXPECT_TRUE(std::equal(row.begin(), row.end(), expected[m].begin()))
                << "band " << m << ", " << c.samples << " samples, " << c.maxFrames;
        }
    }
}

TEST(CohereMelSpectrogram, FrameCountsAndTheFramesThatCarryAudio) {
    const CohereMelSpectrogram front(cohereConfig());
    struct Case {
        std::size_t samples;
        std::size_t frames;
        int valid;
    };
    // 0 and 159 samples give one column and no valid frame, 160 gives 2 columns and 1 valid frame,
    // and 1600 gives 11 and 10: samples/160 valid frames plus one column.
    for (const auto& [samples, frames, valid] : {Case{0, 1, 0}, Case{159, 1, 0}, Case{160, 2, 1}, Case{1600, 11, 10}}) {
        std::vector<float> audio(samples);
        for (std::size_t i = 0; i < samples; ++i) audio[i] = std::sin(0.05f * static_cast<float>(i));
        const auto output = front.compute(audio);
        EXPECT_EQ(output.mel.columns(), frames) << samples;
        EXPECT_EQ(output.validFrames, valid) << samples;
        EXPECT_EQ(front.validFrameCount(static_cast<std::int64_t>(samples)), valid);
        // Frames past the audio are zero; a single valid frame keeps its raw
        // log-mel (not normalised, so not zero).
        EXPECT_TRUE(allZero(output.mel, static_cast<std::size_t>(valid))) << samples;
        if (valid == 1) {
            EXPECT_FALSE(allZero(output.mel, 0));
        }
    }
    // A negative sample count yields 0 valid frames.
    EXPECT_EQ(front.validFrameCount(-5), 0);
}

TEST(CohereMelSpectrogram, ThirtyFiveSecondsFitTheEncoderWindow) {
    const CohereMelSpectrogram front(cohereConfig());
    std::vector<float> audio(560000);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    for (auto& sample : audio) sample = noise(random);
    auto output = front.compute(audio);
    // 560000 samples at 16 kHz are 35 s: 560000/160 = 3500 valid frames plus the extra column.
    EXPECT_EQ(output.mel.columns(), 3501u);
    EXPECT_EQ(output.validFrames, 3500);
    // Each band is normalised over the valid frames.
    double mean = 0;
    for (std::size_t t = 0; t < 3500; ++t) mean += output.mel(60, t);
    EXPECT_NEAR(mean / 3500, 0.0, 1e-4);
    // Fitting to 3500 columns drops the trailing zero frame and leaves featureLength at 3500.
    const auto fitted = CohereMelSpectrogram::padOrTruncate(std::move(output.mel), output.validFrames, 3500);
    EXPECT_EQ(fitted.mel.columns(), 3500u);
    EXPECT_EQ(fitted.featureLength, 3500);
}

TEST(CohereMelSpectrogram, AConstantBandNormalisesToZero) {
    // Silence puts the same energy (the guard alone) into every band of every
    // frame: the deviation is 0 and every valid value becomes 0.
    auto config = cohereConfig();
    config.preemph = 0.0f;
    const CohereMelSpectrogram front(config);
    const auto output = front.compute(std::vector<float>(1600, 0.0f));
    EXPECT_EQ(output.validFrames, 10);
    // Checking from column 0 also covers the extra frame past the audio.
    EXPECT_TRUE(allZero(output.mel, 0));
}

TEST(CohereMelSpectrogram, PadOrTruncateFitsEveryRow) {
    Matrix<float> mel(128, 2000, 1.5f);
    // Padding keeps all 2000 original columns, including column 1999 past featureLength, and
    // appends zeros up to 3500.
    const auto padded = CohereMelSpectrogram::padOrTruncate(mel, 1999, 3500);
    EXPECT_EQ(padded.mel.rows(), 128u);
    EXPECT_EQ(padded.mel.columns(), 3500u);
    EXPECT_EQ(padded.featureLength, 1999);
    EXPECT_EQ(padded.mel(127, 1999), 1.5f);
    EXPECT_EQ(padded.mel(127, 2000), 0.0f);
    EXPECT_EQ(padded.mel(0, 3499), 0.0f);

    // When cutting, featureLength falls to the kept width: 2000 is given and 1000 columns are
    // kept.
    const auto cut = CohereMelSpectrogram::padOrTruncate(mel, 2000, 1000);
    EXPECT_EQ(cut.mel.columns(), 1000u);
    EXPECT_EQ(cut.featureLength, 1000);

    // An empty matrix yields an empty result and featureLength 0, whatever count is passed.
    const auto none = CohereMelSpectrogram::padOrTruncate(Matrix<float>(), 50, 3500);
    EXPECT_TRUE(none.mel.empty());
    EXPECT_EQ(none.featureLength, 0);
}

TEST(CohereMelSpectrogram, WindowIsCentredInThePowerOfTwo) {
    const CohereMelSpectrogram front(cohereConfig());
    // (512-400)/2 = 56 leading zeros; the 400 Hann points fill indices 56 to 455, and 456 is the
    // first trailing pad.
    EXPECT_EQ(front.nFFT(), 512);
    const auto& window = front.paddedWindow();
    ASSERT_EQ(window.size(), 512u);
    EXPECT_EQ(window[55], 0.0f);
    EXPECT_EQ(window[56], 0.0f);  // a symmetric Hann window starts at 0
    EXPECT_GT(window[57], 0.0f);
    EXPECT_NEAR(window[56 + 200], 0.5f * (1 - std::cos(2 * M_PI * 200 / 399)), 1e-6);
    EXPECT_EQ(window[456], 0.0f);

    auto exact = cohereConfig();
    exact.winLength = 512;
    // A window that is already a power of two keeps that size.
    EXPECT_EQ(CohereMelSpectrogram(exact).nFFT(), 512);
    exact.winLength = 1;
    const CohereMelSpectrogram single(exact);
    // A one-sample window gives nFFT 1 and a single zero coefficient; 320 samples still give
    // 320/160 = 2 valid frames.
    EXPECT_EQ(single.nFFT(), 1);
    EXPECT_EQ(single.paddedWindow(), std::vector<float>{0.0f});
    EXPECT_EQ(single.compute(std::vector<float>(320, 0.25f)).validFrames, 2);
}

TEST(CohereMelSpectrogram, RefusesSettingsItCannotComputeWith) {
    struct Case {
        const char* field;
        void (*spoil)(CohereMelSpectrogram::Config&);
    };
    // Each case spoils one field with a zero or negative size, or a NaN or infinite float.
    const Case cases[] = {
        {"hopLength", [](CohereMelSpectrogram::Config& c) { c.hopLength = 0; }},
        {"winLength", [](CohereMelSpectrogram::Config& c) { c.winLength = -4; }},
        {"nMels", [](CohereMelSpectrogram::Config& c) { c.nMels = 0; }},
        {"fMin", [](CohereMelSpectrogram::Config& c) { c.fMin = std::nanf(""); }},
        {"fMax", [](CohereMelSpectrogram::Config& c) { c.fMax = std::numeric_limits<float>::infinity(); }},
        {"fMax", [](CohereMelSpectrogram::Config& c) { c.fMax = std::nanf(""); }},
        {"preemph", [](CohereMelSpectrogram::Config& c) { c.preemph = std::nanf(""); }},
        {"magPower", [](CohereMelSpectrogram::Config& c) { c.magPower = -std::numeric_limits<float>::infinity(); }},
        {"logZeroGuard", [](CohereMelSpectrogram::Config& c) { c.logZeroGuard = std::nanf(""); }},
        {"cmvnEpsilon",
         [](CohereMelSpectrogram::Config& c) { c.cmvnEpsilon = std::numeric_limits<float>::infinity(); }},
    };
    for (const auto& [field, spoil] : cases) {
        auto config = cohereConfig();
        spoil(config);
        try {
            CohereMelSpectrogram front(config);
            ADD_FAILURE() << field;
        } catch (const CohereAsrError& error) {
            EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput);
            // rfind at position 0 returns 0 only when the message starts with "Invalid input: "
            // followed by the field name.
            EXPECT_EQ(std::string(error.what()).rfind(std::string("Invalid input: ") + field, 0), 0u) << error.what();
        }
    }
}

// Every integer size is bounded before any arithmetic or allocation: each
// at its bound builds a front end that computes, one past (and far past,
// where a band count near INT_MAX overflowed the count of band edges and
// 1e8 bands ran out of memory) is refused naming the field.
TEST(CohereMelSpectrogram, IntegerSizesAreBoundedNamingTheField) {
    constexpr int intMax = std::numeric_limits<int>::max();
    struct Case {
        const char* field;
        // A pointer to an int field of Config, so one loop can set each size in turn.
        int CohereMelSpectrogram::Config::*member;
        int bound;
        std::vector<int> past;
    };
    const Case cases[] = {
        {"sampleRate", &CohereMelSpectrogram::Config::sampleRate, 384000, {384001, intMax}},
        {"winLength", &CohereMelSpectrogram::Config::winLength, 16384, {16385, 1 << 24, intMax}},
        {"hopLength", &CohereMelSpectrogram::Config::hopLength, 16384, {16385, intMax}},
        {"nMels", &CohereMelSpectrogram::Config::nMels, 1024, {1025, 100000000, intMax - 1, intMax}},
    };
    for (const auto& c : cases) {
        auto config = cohereConfig();
        // At its bound each field still builds and computes; with hopLength 16384, 1600 samples
        // give 0 valid frames.
        config.*c.member = c.bound;
        const CohereMelSpectrogram front(config);
        const auto output = front.compute(std::vector<float>(1600, 0.25f));
        EXPECT_EQ(output.mel.rows(), static_cast<std::size_t>(config.nMels)) << c.field;
        EXPECT_EQ(output.validFrames, 1600 / config.hopLength) << c.field;
        // 1 is accepted, and config keeps that value until each refused value overwrites it.
        config.*c.member = 1;
        EXPECT_NO_THROW(CohereMelSpectrogram{config}) << c.field;
        for (const int value : c.past) {
            config.*c.member = value;
            try {
                CohereMelSpectrogram refused(config);
                ADD_FAILURE() << c.field << " " << value;
            } catch (const CohereAsrError& error) {
                EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput);
                // The message must name the field, the bound and the value received, exactly.
                EXPECT_EQ(std::string(error.what()), "Invalid input: " + std::string(c.field) + " must be at most " +
                                                         std::to_string(c.bound) + " (got " + std::to_string(value) +
                                                         ")");
            }
        }
        // Zero is refused with a separate "must be positive" message.
        config.*c.member = 0;
        try {
            CohereMelSpectrogram refused(config);
            ADD_FAILURE() << c.field << " 0";
        } catch (const CohereAsrError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Invalid input: " + std::string(c.field) + " must be positive (got 0)");
        }
    }
}

}  // namespace
}  // namespace sonvex
