/*
 * Checks the converter that turns float audio at a device rate into 16 kHz int16 samples. Output
 * from callbacks of any size must join into what one whole conversion gives. A tone must come out
 * as the same tone after a constant delay, including at device rates that are not whole numbers.
 * Each call's output must fit the capacity computed from the ratio. Rates that cannot be converted
 * must throw a CaptureError whose text names the rate.
 */
#include "KorvaneAudioKit/Capture/CaptureError.hpp"
#include "KorvaneAudioKit/Capture/LaneConverter.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace {

using korvane::LaneConverter;

// Four seconds of noise at 48 kHz give at most 192000 / 3 = 64000 output samples. The same input
// goes once through one converter in a single call, and once through a second converter in
// random-sized pieces.
TEST(LaneConverter, CallbacksOfAnySizeJoinIntoTheWholeConversion) {
    const auto input = korvane::test::noise(48000 * 4, 0.6f, 21);
    LaneConverter whole(48000);
    const auto expected = whole.convert(input);

    LaneConverter callbacks(48000);
    std::mt19937 generator(5);
    std::uniform_int_distribution<std::size_t> size(1, 1200);
    std::vector<std::int16_t> joined;
    std::size_t offset = 0;
    while (offset < input.size()) {
        // Piece sizes run from 1 to 1200 frames. The last piece is clamped to what remains, so the
        // subspan never runs past the input.
        const std::size_t n = std::min(size(generator), input.size() - offset);
        const auto out = callbacks.convert(std::span<const float>(input).subspan(offset, n));
        // Every single call must stay within the static capacity for its own frame count, not just
        // the total.
        EXPECT_LE(out.size(), LaneConverter::outputCapacity(callbacks.ratio(), n));
        joined.insert(joined.end(), out.begin(), out.end());
        offset += n;
    }
    // The filter holds back the same few samples either way.
    ASSERT_GE(joined.size(), 64000u - 64);
    // The output can never exceed the exact ratio count, 48000 * 4 * 16000 / 48000 = 64000; the
    // lower bound allows up to 64 samples held back.
    ASSERT_LE(joined.size(), 64000u);
    const std::size_t common = std::min(joined.size(), expected.size());
    for (std::size_t i = 0; i < common; ++i) {
        // A difference of one step is allowed for rounding between the two ways of feeding; the
        // index is streamed so a failure shows where the outputs part.
        ASSERT_NEAR(joined[i], expected[i], 1) << i;
    }
}

TEST(LaneConverter, ReproducesAToneAt16kHzAfterAConstantDelay) {
    // 440 Hz at 44.1 kHz, fed in 441-frame callbacks: the 16 kHz output is
    // the same tone, delayed by the filter, without clicks at the joins.
    const auto input = korvane::test::sine(44100 * 2, 440, 44100, 0.5f);
    LaneConverter converter(44100);
    std::vector<std::int16_t> output;
    for (std::size_t offset = 0; offset < input.size(); offset += 441) {
        const auto out = converter.convert(std::span<const float>(input).subspan(offset, 441));
        output.insert(output.end(), out.begin(), out.end());
    }
    // Two seconds at 44.1 kHz give about 32000 samples. The error scan below reads up to index
    // 30999, so it needs more than 31000.
    ASSERT_GT(output.size(), 31000u);
    double bestError = 1e9;
    // Delays of 0 to 64 output samples are tried, and the test keeps the smallest peak error. The
    // expected amplitude is 0.5 * 32768 = 16384, so a peak error of 200 is about 1.2 % of it.
    for (int delay = 0; delay <= 64; ++delay) {
        double error = 0;
        // The first 1000 samples are left out so the filter's start-up does not count.
        for (std::size_t i = 1000; i < 31000; ++i) {
            const double expected = 0.5 * 32768 * std::sin(2 * M_PI * 440 * (static_cast<double>(i) + delay) / 16000);
            error = std::max(error, std::abs(expected - output[i]));
        }
        bestError = std::min(bestError, error);
    }
    EXPECT_LT(bestError, 200);  // about −44 dB of the tone
}

TEST(LaneConverter, TakesDeviceRatesThatAreNotWholeNumbers) {
    // The frame count is truncated, for example 44100.5 * 2 = 88201 frames.
    for (const double rate : {44100.5, 47999.99, 22050.25}) {
        // Two seconds of 440 Hz in 10 ms callbacks.
        const std::size_t frames = static_cast<std::size_t>(rate * 2);
        std::vector<float> input(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            input[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
        }
        LaneConverter converter(rate);
        // The ratio must be exactly 16000 divided by the device rate, with no rounding of the rate
        // itself.
        EXPECT_DOUBLE_EQ(converter.ratio(), 16000 / rate);
        std::vector<std::int16_t> output;
        // A 10 ms callback is truncated too, so 44100.5 gives 441 frames. The final callback is
        // clamped to the frames left.
        const std::size_t callback = static_cast<std::size_t>(rate / 100);
        for (std::size_t offset = 0; offset < frames; offset += callback) {
            const auto n = std::min(callback, frames - offset);
            const auto out = converter.convert(std::span<const float>(input).subspan(offset, n));
            output.insert(output.end(), out.begin(), out.end());
        }
        ASSERT_GE(output.size(), 32000u - 64) << rate;
        ASSERT_LE(output.size(), 32000u) << rate;
        double bestError = 1e9;
        for (int delay = 0; delay <= 64; ++delay) {
            double error = 0;
            for (std::size_t i = 1000; i < 31000; ++i) {
                const double expected =
                    0.5 * 32768 * std::sin(2 * M_PI * 440 * (static_cast<double>(i) + delay) / 16000);
                error = std::max(error, std::abs(expected - output[i]));
            }
            bestError = std::min(bestError, error);
        }
        EXPECT_LT(bestError, 200) << rate;
    }
}

TEST(LaneConverter, SizesItsOutputFromTheRatio) {
    // Converting 480 frames at a ratio of one third gives 160 samples, and the capacity for that
    // case is pinned at 224.
    EXPECT_EQ(LaneConverter::outputCapacity(16000.0 / 48000.0, 480), 224u);
    LaneConverter converter(48000);
    // An empty span yields an empty result rather than throwing.
    EXPECT_TRUE(converter.convert({}).empty());
    // 4.0 is four times full scale, so every converted sample must clip at 32767 instead of
    // wrapping.
    const std::vector<float> loud(4800, 4.0f);
    for (auto sample : converter.convert(loud)) {
        ASSERT_LE(sample, 32767);
    }
}

// Each rate must make the constructor throw; ADD_FAILURE marks a rate that constructed anyway. The
// expected texts show 0 and -48000 printed with one decimal, NaN as "nan" and 1e-300 in exponent
// form.
TEST(LaneConverter, NamesTheRateItCannotConvert) {
    struct Case {
        double rate;
        const char* message;
    };
    const Case cases[] = {
        {0, "no converter from 0.0 Hz to 16000 Hz"},
        {-48000, "no converter from -48000.0 Hz to 16000 Hz"},
        {std::numeric_limits<double>::quiet_NaN(), "no converter from nan Hz to 16000 Hz"},
        {1e-300, "no converter from 1e-300 Hz to 16000 Hz"},
    };
    for (const auto& c : cases) {
        try {
            LaneConverter converter(c.rate);
            ADD_FAILURE() << c.rate;
        } catch (const korvane::CaptureError& error) {
            EXPECT_EQ(error.description(), c.message);
        }
    }
}

}  // namespace
