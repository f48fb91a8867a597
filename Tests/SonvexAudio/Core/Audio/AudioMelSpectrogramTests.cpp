#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace sonvex {
namespace {

using Mel = AudioMelSpectrogram;

// A reproducible test signal: white noise with two soft tones. Noise keeps the
// energy of every mel band within a narrow range, so that 32-bit rounding in
// the transform stays far below the tolerance in every band. `tilt` undoes a
// pre-emphasis of that coefficient, so the pre-emphasised signal stays white
// and the lowest bands are not starved.
std::vector<float> testSignal(std::size_t count, std::uint32_t seed = 12345, double tilt = 0.0) {
    std::vector<float> x(count);
    std::uint32_t state = seed;
    double previous = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.4;
        const double t = static_cast<double>(i) / 16000.0;
        const double value =
            0.05 * std::sin(2 * std::numbers::pi * 440 * t) + 0.05 * std::sin(2 * std::numbers::pi * 2730 * t) + noise;
        previous = value + tilt * previous;
        x[i] = static_cast<float>(previous);
    }
    return x;
}

// Independent double-precision model of the extractor, written straight from
// the definition: explicit padding, a naive DFT and a dense filter-bank sum.
struct Reference {
    int sampleRate = 16000;
    int nMels = 128;
    int nFFT = 512;
    int hop = 160;
    int win = 400;
    double preemph = 0.97;
    double floor = std::pow(2.0, -24);
    bool clamped = false;
    bool periodic = false;
    bool center = true;
    std::optional<int> expectedFrames = std::nullopt;

    static double mel(double hz) {
        return hz < 1000 ? hz / (200.0 / 3) : 15.0 + std::log(hz / 1000) / (std::log(6.4) / 27);
    }
    static double hertz(double m) {
        return m < 15.0 ? m * (200.0 / 3) : 1000 * std::exp((m - 15.0) * (std::log(6.4) / 27));
    }

    std::vector<std::vector<double>> filterbank() const {
        const int bins = nFFT / 2 + 1;
        const double top = mel(sampleRate / 2.0);
        std::vector<double> edges(static_cast<std::size_t>(nMels + 2));
        for (int i = 0; i < nMels + 2; ++i) {
            edges[static_cast<std::size_t>(i)] = hertz(top * i / (nMels + 1));
        }
        std::vector<std::vector<double>> bank(static_cast<std::size_t>(nMels),
                                              std::vector<double>(static_cast<std::size_t>(bins)));
        for (int m = 0; m < nMels; ++m) {
            const double l = edges[static_cast<std::size_t>(m)];
            const double c = edges[static_cast<std::size_t>(m + 1)];
            const double r = edges[static_cast<std::size_t>(m + 2)];
            for (int j = 0; j < bins; ++j) {
                const double f = static_cast<double>(sampleRate) * j / nFFT;
                const double up = (f - l) / (c - l);
                const double down = (r - f) / (r - c);
                bank[static_cast<std::size_t>(m)][static_cast<std::size_t>(j)] =
                    std::max(0.0, std::min(up, down)) * 2 / (r - l);
            }
        }
        return bank;
    }

    // Time-major log-mel values of the real frames (no padTo rounding).
    std::vector<double> run(const std::vector<float>& x, double last) const {
        const auto n = static_cast<long>(x.size());
        const long pad = center ? nFFT / 2 : 0;
        long frames = center ? (n + 2 * pad - win) / hop + 1 : std::max(0L, (n - nFFT) / hop + 1);
        if (expectedFrames) {
            frames = *expectedFrames;
        }
        std::vector<double> s(static_cast<std::size_t>(n + 2 * pad), 0.0);
        for (long k = 0; k < n; ++k) {
            const double previous = k == 0 ? last : x[static_cast<std::size_t>(k - 1)];
            s[static_cast<std::size_t>(pad + k)] = x[static_cast<std::size_t>(k)] - preemph * previous;
        }
        const double denominator = periodic ? win : win - 1;
        const auto bank = filterbank();
        const int bins = nFFT / 2 + 1;
        const long offset = (nFFT - win) / 2;
        std::vector<double> out;
        for (long t = 0; t < frames; ++t) {
            std::vector<double> frame(static_cast<std::size_t>(nFFT), 0.0);
            for (long k = 0; k < win; ++k) {
                const long at = t * hop + offset + k;
                if (at < static_cast<long>(s.size())) {
                    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * k / denominator);
                    frame[static_cast<std::size_t>(offset + k)] = s[static_cast<std::size_t>(at)] * w;
                }
            }
            std::vector<double> power(static_cast<std::size_t>(bins));
            for (int j = 0; j < bins; ++j) {
                double re = 0, im = 0;
                for (int i = 0; i < nFFT; ++i) {
                    const double angle =
                        2 * std::numbers::pi * static_cast<double>((static_cast<long>(i) * j) % nFFT) / nFFT;
                    re += frame[static_cast<std::size_t>(i)] * std::cos(angle);
                    im -= frame[static_cast<std::size_t>(i)] * std::sin(angle);
                }
                power[static_cast<std::size_t>(j)] = re * re + im * im;
            }
            for (int m = 0; m < nMels; ++m) {
                double energy = 0;
                for (int j = 0; j < bins; ++j) {
                    energy += bank[static_cast<std::size_t>(m)][static_cast<std::size_t>(j)] *
                              power[static_cast<std::size_t>(j)];
                }
                out.push_back(clamped ? std::log(std::max(energy, floor)) : std::log(energy + floor));
            }
        }
        return out;
    }
};

void expectNear(const std::vector<float>& actual, const std::vector<double>& expected, std::size_t count,
                double tolerance) {
    ASSERT_GE(actual.size(), count);
    ASSERT_GE(expected.size(), count);
    std::size_t failures = 0;

    for (std::size_t i = 0; i < count && failures < 10; ++i) {
        if (std::abs(actual[i] - expected[i]) > tolerance) {
            ADD_FAILURE() << "value " << i << ": " << actual[i] << " vs reference " << expected[i];
            ++failures;
        }
    }
}

TEST(AudioMelSpectrogram, DefaultSettingsMatchTheDoublePrecisionReference) {
    const auto audio = testSignal(4000, 12345, 0.97);
    Mel extractor;
    const auto result = extractor.computeFlatTransposed(audio, 0.25f);
    // (4000 + 512 - 400) / 160 + 1
    ASSERT_EQ(result.melLength, 26);
    ASSERT_EQ(result.numFrames, 26);
    const auto expected = Reference{}.run(audio, 0.25);
    expectNear(result.mel, expected, expected.size(), 1e-4);
}

TEST(AudioMelSpectrogram, OtherSettingsMatchTheDoublePrecisionReference) {
    // 80 bands, a window shorter than the transform (centred at offset 56),
    // no pre-emphasis, a clamped floor, a periodic window, frames padded to 16.
    const auto audio = testSignal(5000, 777);
    Mel extractor({.nMels = 80,
                   .nFFT = 512,
                   .hopLength = 128,
                   .winLength = 400,
                   .preemph = 0.0f,
                   .padTo = 16,
                   .logFloor = 1e-5f,
                   .logFloorMode = Mel::LogFloorMode::clamped,
                   .windowPeriodic = true});
    const auto result = extractor.computeFlatTransposed(audio, 0.9f, Mel::PaddingMode::prePadded);
    // (5000 - 512) / 128 + 1 = 36 frames, rounded up to 48.
    ASSERT_EQ(result.melLength, 36);
    ASSERT_EQ(result.numFrames, 48);
    Reference reference{
        .nMels = 80, .hop = 128, .preemph = 0.0, .floor = 1e-5f, .clamped = true, .periodic = true, .center = false};
    const auto expected = reference.run(audio, 0.9);
    expectNear(result.mel, expected, expected.size(), 1e-4);
    for (std::size_t i = expected.size(); i < result.mel.size(); ++i) {
        ASSERT_EQ(result.mel[i], 0.0f) << "padding frame value " << i;
    }
}

TEST(AudioMelSpectrogram, OddTransformLengthMatchesTheReference) {
    // Odd lengths take the complex transform.
    const auto audio = testSignal(3000, 99, 0.97);
    Mel extractor({.nMels = 40, .nFFT = 401, .hopLength = 100, .winLength = 401});
    const auto result = extractor.computeFlatTransposed(audio, 0.0f);
    Reference reference{.nMels = 40, .nFFT = 401, .hop = 100, .win = 401};
    const auto expected = reference.run(audio, 0.0);
    ASSERT_EQ(static_cast<std::size_t>(result.melLength) * 40, expected.size());
    expectNear(result.mel, expected, expected.size(), 1e-4);
}

// Power-of-two lengths take the sixteen-frame transform, whose passes are
// laid out by the length: one radix-4 pass (8), a twiddled radix-4 pass and a
// radix-2 one (16), pairs of passes fused (32, 64, 128, 256; 512 above), and
// each of those followed by a single pass. Windows sit at odd offsets or fill
// the frame, and forty-odd frames make blocks at the audio's edges and blocks
// read straight from it. 400 takes the other transform.
TEST(AudioMelSpectrogram, TransformLengthsMatchTheReference) {
    struct Case {
        int nFFT;
        int win;
        int hop;
        int nMels;
        float preemph;
        bool center;
    };
    const Case cases[] = {
        {8, 6, 3, 2, 0.97f, true},
        {16, 13, 5, 4, 0.0f, false},
        {32, 32, 8, 8, 0.97f, true},
        {64, 50, 16, 16, 0.97f, false},
        {128, 100, 40, 32, 0.0f, true},
        {256, 200, 80, 40, 0.97f, true},
        {400, 400, 160, 64, 0.97f, true},
        // The window on a sixteen-sample boundary; hops longer than a frame.
        {64, 32, 12, 16, 0.97f, true},
        {128, 96, 300, 32, 0.97f, true},
        {256, 200, 700, 40, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nFFT);
        const auto audio = testSignal(static_cast<std::size_t>(40 * c.hop + c.nFFT), 31, c.preemph);
        Mel extractor({.nMels = c.nMels, .nFFT = c.nFFT, .hopLength = c.hop, .winLength = c.win, .preemph = c.preemph});
        const auto result = extractor.computeFlatTransposed(
            audio, 0.3f, c.center ? Mel::PaddingMode::center : Mel::PaddingMode::prePadded);
        const Reference reference{
            .nMels = c.nMels, .nFFT = c.nFFT, .hop = c.hop, .win = c.win, .preemph = c.preemph, .center = c.center};
        const auto expected = reference.run(audio, 0.3);
        ASSERT_EQ(static_cast<std::size_t>(result.melLength) * static_cast<std::size_t>(c.nMels), expected.size());
        expectNear(result.mel, expected, expected.size(), 1e-4);
    }
}

// A frame's values do not depend on where the call starts: started later, the
// same frame lands in another lane of another block, read from the audio
// itself or from a block's copy near the ends, and comes out bit for bit the
// same. Both transforms.
TEST(AudioMelSpectrogram, FramesDoNotDependOnWhereTheCallStarts) {
    for (const int nFFT : {512, 511}) {
        SCOPED_TRACE(nFFT);
        Mel extractor({.nFFT = nFFT});
        const auto audio = testSignal(70 * 160 + 512, 21, 0.97);
        const auto whole = extractor.computeFlatTransposed(audio, 0.1f, Mel::PaddingMode::prePadded);
        for (const std::size_t shift : {1u, 7u, 16u, 23u}) {
            SCOPED_TRACE(shift);
            const std::size_t start = shift * 160;
            const auto part = extractor.computeFlatTransposed(std::span(audio).subspan(start), audio[start - 1],
                                                              Mel::PaddingMode::prePadded);
            ASSERT_EQ(static_cast<std::size_t>(part.melLength), static_cast<std::size_t>(whole.melLength) - shift);
            EXPECT_EQ(part.mel, std::vector<float>(whole.mel.begin() + static_cast<std::ptrdiff_t>(shift * 128),
                                                   whole.mel.end()));
        }
    }
}

TEST(AudioMelSpectrogram, QuietAndLoudSignalsMatchTheReference) {
    // Band energies across many orders of magnitude, through the logarithm
    // and the sparse filter bank, time-major and band-major.
    for (const double gain : {1e-3, 1.0, 1e4}) {
        SCOPED_TRACE(gain);
        auto audio = testSignal(4000, 12345, 0.97);
        for (float& x : audio) {
            x = static_cast<float>(x * gain);
        }
        Mel extractor({.logFloor = 1e-12f});
        const auto timeMajor = extractor.computeFlatTransposed(audio, 0.0f);
        const auto expected = Reference{.floor = 1e-12f}.run(audio, 0.0);
        expectNear(timeMajor.mel, expected, expected.size(), 1e-4);
        const auto bandMajor = extractor.computeFlat(audio, 0.0f);
        const auto frames = static_cast<std::size_t>(bandMajor.numFrames);
        std::vector<float> transposed(bandMajor.mel.size());
        for (std::size_t m = 0; m < 128; ++m) {
            for (std::size_t t = 0; t < frames; ++t) {
                transposed[t * 128 + m] = bandMajor.mel[m * frames + t];
            }
        }
        expectNear(transposed, expected, expected.size(), 1e-4);
    }
}

TEST(AudioMelSpectrogram, ZeroFloorLeavesSilenceAtMinusInfinity) {
    for (auto mode : {Mel::LogFloorMode::additive, Mel::LogFloorMode::clamped}) {
        Mel extractor({.logFloor = 0.0f, .logFloorMode = mode});
        const auto result = extractor.computeFlatTransposed(std::vector<float>(1600, 0.0f), 0.0f);
        ASSERT_FALSE(result.mel.empty());
        for (float v : result.mel) {
            ASSERT_TRUE(std::isinf(v) && v < 0) << v;
        }
    }
}

TEST(AudioMelSpectrogram, PlainComputeHasNoPaddingAndNoPreemphasis) {
    const auto audio = testSignal(2000, 5);
    Mel extractor;
    const auto result = extractor.compute(audio);
    // (2000 - 400) / 160 + 1
    ASSERT_EQ(result.melLength, 11);
    ASSERT_EQ(result.mel.size(), 1u);
    ASSERT_EQ(result.mel[0].size(), 128u);
    ASSERT_EQ(result.mel[0][0].size(), 11u);

    // The reference centres its window (offset 56); 56 leading zeros line the
    // signal up with the plain variant's window at the frame's start.
    Reference reference{.preemph = 0.0, .center = false};
    std::vector<float> shifted(56, 0.0f);
    shifted.insert(shifted.end(), audio.begin(), audio.end());
    reference.expectedFrames = 11;
    const auto expected = reference.run(shifted, 0.0);
    std::vector<float> actual;
    for (int t = 0; t < 11; ++t) {
        for (int m = 0; m < 128; ++m) {
            actual.push_back(result.mel[0][static_cast<std::size_t>(m)][static_cast<std::size_t>(t)]);
        }
    }
    // A window placed elsewhere inside the frame only changes the phase, not the power.
    expectNear(actual, expected, expected.size(), 1e-4);

    // (n - 400) / 160 truncates toward zero: 241 samples still make one frame.
    EXPECT_EQ(extractor.compute(std::vector<float>(241, 0.1f)).melLength, 1);
    EXPECT_EQ(extractor.compute(std::vector<float>(240, 0.1f)).melLength, 0);
    EXPECT_TRUE(extractor.compute(std::vector<float>(240, 0.1f)).mel.empty());
}

TEST(AudioMelSpectrogram, FrameCountsAndPadding) {
    struct Case {
        std::size_t samples;
        Mel::PaddingMode mode;
        int padTo;
        std::optional<int> expected;
        int melLength;
        int numFrames;
    };
    const Case cases[] = {
        {16000, Mel::PaddingMode::center, 1, std::nullopt, 101, 101},
        {16000, Mel::PaddingMode::center, 8, std::nullopt, 101, 104},
        {400, Mel::PaddingMode::prePadded, 1, std::nullopt, 1, 1},
        {300, Mel::PaddingMode::prePadded, 1, std::nullopt, 0, 1},
        {0, Mel::PaddingMode::center, 1, std::nullopt, 0, 1},
        {10, Mel::PaddingMode::center, 1, 5, 5, 5},
        {1000, Mel::PaddingMode::center, 4, 0, 0, 1},
        {1000, Mel::PaddingMode::center, 1, -3, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples, padTo " << c.padTo);
        Mel extractor({.padTo = c.padTo});
        const auto audio = testSignal(c.samples);
        const auto result = extractor.computeFlatTransposed(audio, 0.0f, c.mode, c.expected);
        EXPECT_EQ(result.melLength, c.melLength);
        EXPECT_EQ(result.numFrames, c.numFrames);
        ASSERT_EQ(result.mel.size(), static_cast<std::size_t>(c.numFrames) * 128);
        if (c.melLength == 0) {
            for (float v : result.mel) {
                ASSERT_EQ(v, 0.0f);
            }
        }
        for (std::size_t i = static_cast<std::size_t>(c.melLength) * 128; i < result.mel.size(); ++i) {
            ASSERT_EQ(result.mel[i], 0.0f);
        }
    }
}

TEST(AudioMelSpectrogram, FramesBeyondTheSignalAndSilenceReadTheFloor) {
    const float additiveFloor = std::log(0.0f + 5.9604645e-08f);
    EXPECT_NEAR(additiveFloor, -16.635532f, 1e-5f);

    Mel additive;
    const auto silence = additive.computeFlatTransposed(std::vector<float>(3200, 0.0f), 0.0f);
    for (float v : silence.mel) {
        ASSERT_EQ(v, additiveFloor);
    }

    // Ten samples of signal, five frames: frames 3 and 4 start past the padded
    // signal and carry no samples at all.
    for (auto mode : {Mel::LogFloorMode::additive, Mel::LogFloorMode::clamped}) {
        Mel extractor({.logFloor = 1e-4f, .logFloorMode = mode});
        const auto result = extractor.computeFlatTransposed(testSignal(10), 0.0f, Mel::PaddingMode::center, 5);
        ASSERT_EQ(result.melLength, 5);
        const float floor = mode == Mel::LogFloorMode::additive ? std::log(0.0f + 1e-4f) : std::log(1e-4f);
        for (std::size_t i = 3 * 128; i < 5 * 128; ++i) {
            ASSERT_EQ(result.mel[i], floor);
        }
        EXPECT_NE(result.mel[0], floor);
    }
}

TEST(AudioMelSpectrogram, PreviousSampleOnlyChangesTheFirstFrames) {
    const auto audio = testSignal(3200);
    Mel extractor;
    const auto a = extractor.computeFlatTransposed(audio, 0.0f);
    const auto b = extractor.computeFlatTransposed(audio, 0.5f);
    ASSERT_EQ(a.mel.size(), b.mel.size());
    // Sample 0 sits at padded index 256; only frames whose window covers it
    // (t * 160 + 56 <= 256, i.e. t <= 1) can change.
    bool firstDiffers = false;
    for (std::size_t i = 0; i < a.mel.size(); ++i) {
        if (i < 2 * 128) {
            firstDiffers = firstDiffers || a.mel[i] != b.mel[i];
        } else {
            ASSERT_EQ(a.mel[i], b.mel[i]) << "value " << i;
        }
    }
    EXPECT_TRUE(firstDiffers);

    // Without pre-emphasis the previous sample is not used at all.
    Mel plain({.preemph = 0.0f});
    EXPECT_EQ(plain.computeFlatTransposed(audio, 0.0f).mel, plain.computeFlatTransposed(audio, 0.5f).mel);
}

TEST(AudioMelSpectrogram, BandMajorAndTimeMajorHoldTheSameValues) {
    const auto audio = testSignal(4321);
    Mel extractor({.padTo = 8});
    const auto bandMajor = extractor.computeFlat(audio, 0.1f);
    const auto timeMajor = extractor.computeFlatTransposed(audio, 0.1f);
    ASSERT_EQ(bandMajor.numFrames, timeMajor.numFrames);
    ASSERT_EQ(bandMajor.melLength, timeMajor.melLength);
    const auto frames = static_cast<std::size_t>(bandMajor.numFrames);
    for (std::size_t m = 0; m < 128; ++m) {
        for (std::size_t t = 0; t < frames; ++t) {
            ASSERT_EQ(bandMajor.mel[m * frames + t], timeMajor.mel[t * 128 + m]) << m << "," << t;
        }
    }
}

TEST(AudioMelSpectrogram, WindowShapes) {
    const auto symmetric = Mel::makeHannWindow(400, false);
    ASSERT_EQ(symmetric.size(), 400u);
    EXPECT_EQ(symmetric[0], 0.0f);
    EXPECT_NEAR(symmetric[399], 0.0f, 1e-6f);
    const float peak = std::min(symmetric[199], symmetric[200]);
    EXPECT_LT(std::max(symmetric[199], symmetric[200]), 1.0f);
    EXPECT_GT(peak, 0.9999f);
    for (std::size_t i = 0; i < 400; ++i) {
        if (i != 199 && i != 200) {
            ASSERT_LT(symmetric[i], peak);
        }
    }

    const auto periodic = Mel::makeHannWindow(400, true);
    EXPECT_EQ(periodic[0], 0.0f);
    EXPECT_EQ(periodic[200], 1.0f);
    EXPECT_GT(periodic[399], 0.0f);

    EXPECT_TRUE(Mel::makeHannWindow(0, false).empty());
    EXPECT_EQ(Mel::makeHannWindow(1, false), std::vector<float>{1.0f});

    Mel extractor({.windowPeriodic = true});
    EXPECT_EQ(extractor.getHannWindow(), periodic);
}

TEST(AudioMelSpectrogram, SlaneyFilterbankShape) {
    Mel extractor;
    const auto& bank = extractor.getFilterbank();
    ASSERT_EQ(bank.size(), 128u);
    const auto reference = Reference{}.filterbank();
    for (std::size_t m = 0; m < bank.size(); ++m) {
        ASSERT_EQ(bank[m].size(), 257u);
        EXPECT_EQ(bank[m][0], 0.0f);
        for (std::size_t j = 0; j < bank[m].size(); ++j) {
            ASSERT_GE(bank[m][j], 0.0f);
            ASSERT_NEAR(bank[m][j], reference[m][j], 1e-6) << m << "," << j;
        }
    }
    EXPECT_EQ(extractor.fMax(), 8000.0f);
}

TEST(AudioMelSpectrogram, GivenWindowAndFilterbankAreUsedAsIs) {
    Mel standard;
    const auto& slaney = standard.getFilterbank();
    // Band 0 is Slaney band 10, band 1 twice Slaney band 20.
    std::vector<float> bank(slaney[10].begin(), slaney[10].end());
    for (float w : slaney[20]) {
        bank.push_back(2.0f * w);
    }
    const auto window = standard.getHannWindow();
    Mel custom({.nMels = 2, .window = window, .filterbank = bank});
    EXPECT_EQ(custom.getHannWindow(), window);
    ASSERT_EQ(custom.getFilterbank().size(), 2u);
    EXPECT_EQ(custom.getFilterbank()[1][30], 2.0f * slaney[20][30]);

    const auto audio = testSignal(2000);
    const auto expected = standard.computeFlatTransposed(audio, 0.0f);
    const auto actual = custom.computeFlatTransposed(audio, 0.0f);
    ASSERT_EQ(actual.melLength, expected.melLength);
    for (std::size_t t = 0; t < static_cast<std::size_t>(actual.melLength); ++t) {
        EXPECT_NEAR(actual.mel[t * 2], expected.mel[t * 128 + 10], 1e-5f);
        EXPECT_NEAR(actual.mel[t * 2 + 1], expected.mel[t * 128 + 20] + std::log(2.0f), 1e-4f);
    }
}

TEST(AudioMelSpectrogram, RejectsSettingsOutsideItsLimits) {
    EXPECT_THROW(Mel({.hopLength = 0}), std::invalid_argument);
    EXPECT_THROW(Mel({.nFFT = 256, .winLength = 400}), std::invalid_argument);
    EXPECT_THROW(Mel({.window = std::vector<float>(399, 1.0f)}), std::invalid_argument);
    EXPECT_THROW(Mel({.nMels = 2, .filterbank = std::vector<float>(257, 1.0f)}), std::invalid_argument);
    EXPECT_NO_THROW(Mel({.padTo = -4}));
    EXPECT_EQ(Mel({.padTo = -4}).padTo(), 1);
}

TEST(AudioMelSpectrogram, PowerSpectrumOfTheFrameBuffer) {
    Mel extractor({.nMels = 1, .nFFT = 8, .winLength = 8});
    auto frame = extractor.frameBuffer();
    ASSERT_EQ(frame.size(), 8u);
    // cos(2 pi k n / 8) at k = 2 has all its power, (8/2)^2, in bin 2.
    for (std::size_t i = 0; i < 8; ++i) {
        frame[i] = static_cast<float>(std::cos(2 * std::numbers::pi * 2 * static_cast<double>(i) / 8));
    }
    extractor.computePowerSpectrum();
    const auto power = extractor.powerSpectrum();
    ASSERT_EQ(power.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_NEAR(power[k], k == 2 ? 16.0f : 0.0f, 1e-5f) << k;
    }
}

// The scratch outlives a call: a streamed frame (with samples everywhere,
// also outside the window's span), the plain variant's frames, a long run of
// blocks and a frame count past the signal must leave no trace in what a
// later call computes. Both transform paths, even and odd.
TEST(AudioMelSpectrogram, EarlierCallsLeaveNoTraceInLaterOnes) {
    for (const int nFFT : {512, 511}) {
        SCOPED_TRACE(nFFT);
        Mel used({.nFFT = nFFT});
        auto frame = used.frameBuffer();
        std::fill(frame.begin(), frame.end(), 0.75f);
        used.computePowerSpectrum();
        used.compute(testSignal(2000, 3));
        used.computeFlatTransposed(testSignal(17920, 4), 0.0f);

        const auto longer = testSignal(9000, 5);
        const auto shorter = testSignal(10, 6);
        Mel fresh({.nFFT = nFFT});
        EXPECT_EQ(used.computeFlatTransposed(shorter, 0.0f, Mel::PaddingMode::center, 5).mel,
                  fresh.computeFlatTransposed(shorter, 0.0f, Mel::PaddingMode::center, 5).mel);
        EXPECT_EQ(used.computeFlat(longer, 0.2f).mel, fresh.computeFlat(longer, 0.2f).mel);
        EXPECT_EQ(used.computeFlatTransposed(longer, 0.2f).mel, fresh.computeFlatTransposed(longer, 0.2f).mel);
    }
}

// Twins share the tables and the transform plan; each runs on its own
// scratch, so two of them on two threads give what one gives alone. Both
// transform paths: the half-length complex one (even) and the real one (odd).
TEST(AudioMelSpectrogram, TwinsShareTheTablesAndRunSideBySide) {
    for (const int nFFT : {512, 511}) {
        SCOPED_TRACE(nFFT);
        const Mel original({.nFFT = nFFT});
        const auto twins = std::vector{original.twin(), original.twin()};
        EXPECT_EQ(&twins[0]->getFilterbank(), &original.getFilterbank());
        EXPECT_EQ(&twins[1]->getHannWindow(), &original.getHannWindow());
        EXPECT_EQ(twins[0]->nFFT(), nFFT);

        const std::vector<std::vector<float>> signals{testSignal(17920, 7), testSignal(9000, 8, 0.5)};
        std::vector<std::vector<float>> expected;
        Mel alone({.nFFT = nFFT});
        for (const auto& signal : signals) expected.push_back(alone.computeFlat(signal, 0.25f).mel);

        std::vector<int> mismatches(2, 0);
        {
            std::vector<std::jthread> threads;
            for (std::size_t index = 0; index < 2; ++index) {
                threads.emplace_back([&, index] {
                    for (int round = 0; round < 20; ++round) {
                        if (twins[index]->computeFlat(signals[index], 0.25f).mel != expected[index])
                            ++mismatches[index];
                    }
                });
            }
        }
        EXPECT_EQ(mismatches, std::vector<int>(2, 0));
    }
}

}  // namespace
}  // namespace sonvex
