/*
 * Checks PCMConverter, which resamples float PCM and maps its channels, through two interfaces:
 * convert and flush calls that return buffers, and pointer-based calls that write into caller
 * storage. Several tests compare one whole-input conversion with the same input fed in
 * random-sized pieces or drained through a ten-sample output, so any state the converter keeps
 * between calls must join the pieces exactly. Other tests check each ResamplerQuality for tone
 * preservation and alias suppression, and cover int16 rounding and saturation, channel mapping,
 * rejected rates and channel counts, and quality-name parsing. A flush after the last convert is
 * needed to collect the samples the converter still holds.
 */
#include "Platform/Media/MediaError.hpp"
#include "Platform/Media/PCMConverter.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using platform::PCMBuffer;
using platform::PCMConverter;
using platform::ResamplerQuality;

// Converts one mono block and appends whatever flush returns, so the result holds every output
// sample for input. Only channel 0 is read, so the converter must have one output channel and must
// not have been used before.
std::vector<float> convertWhole(PCMConverter& converter, const std::vector<float>& input) {
    auto out = converter.convert(PCMBuffer::mono(input, converter.inputRate()));
    std::vector<float> result(out.samples(0).begin(), out.samples(0).end());
    auto tail = converter.flush();
    result.insert(result.end(), tail.samples(0).begin(), tail.samples(0).end());
    return result;
}

// Root mean square of values in the range from to to. An empty range divides zero by zero and
// yields NaN.
double rms(const std::vector<float>& values, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
        sum += static_cast<double>(values[i]) * values[i];
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(PCMConverter, CallbackPiecesJoinIntoTheWholeConversion) {
    // Three seconds at 48 kHz. A 3:1 reduction to 16 kHz therefore gives exactly 48000 output
    // samples, which the size check below expects.
    const auto input = korvane::test::noise(48000 * 3, 0.5f, 7);
    for (auto quality : {ResamplerQuality::fast, ResamplerQuality::balanced, ResamplerQuality::best}) {
        PCMConverter whole(48000, 1, 16000, 1, quality);
        const auto expected = convertWhole(whole, input);

        PCMConverter pieces(48000, 1, 16000, 1, quality);
        // A fixed seed keeps the piece sizes, from 1 to 2000 samples, the same on every run, so a
        // failure can be reproduced.
        std::mt19937 generator(11);
        std::uniform_int_distribution<std::size_t> size(1, 2000);
        std::vector<float> joined;
        std::size_t offset = 0;
        while (offset < input.size()) {
            // The last piece is cut to what remains of the input, so offset ends exactly at
            // input.size().
            const std::size_t n = std::min(size(generator), input.size() - offset);
            const float* channel = input.data() + offset;
            // outputCapacity(n) sizes the buffer for one call. convert returns how many slots it
            // filled, and only that prefix is appended.
            std::vector<float> out(pieces.outputCapacity(n));
            float* outChannel = out.data();
            // &channel and &outChannel are one-element arrays of channel pointers, one entry per
            // channel of this mono converter.
            const std::size_t produced = pieces.convert(&channel, n, &outChannel, out.size());
            joined.insert(joined.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
            offset += n;
        }
        // The piecewise converter must also be flushed. Without it, its held tail would be missing
        // and the size check would fail.
        auto tail = pieces.flush();
        joined.insert(joined.end(), tail.samples(0).begin(), tail.samples(0).end());

        ASSERT_EQ(joined.size(), expected.size()) << toString(quality);
        EXPECT_EQ(joined.size(), 48000u);
        for (std::size_t i = 0; i < joined.size(); ++i) {
            // Every sample must match the whole conversion within 1e-6, so splitting the input may
            // not change the output beyond that.
            ASSERT_NEAR(joined[i], expected[i], 1e-6f) << toString(quality) << " at " << i;
        }
    }
}

TEST(PCMConverter, ResamplesATonePreservingItWithAConstantDelay) {
    // A 1 kHz tone at 48 kHz becomes the same tone at 16 kHz, shifted by the
    // filter's delay, for every quality.
    const auto input = korvane::test::sine(48000, 1000, 48000, 0.5f);
    for (auto quality : {ResamplerQuality::fast, ResamplerQuality::balanced, ResamplerQuality::best}) {
        PCMConverter converter(48000, 1, 16000, 1, quality);
        const auto output = convertWhole(converter, input);
        // One second at 48 kHz gives 16000 samples at 16 kHz.
        ASSERT_EQ(output.size(), 16000u);
        double bestError = 1e9;
        // The converter's delay is not known here, so every shift from -64 to 64 output samples is
        // tried and the best fit is kept. Only a constant shift can keep the error small over the
        // whole window.
        for (int delay = -64; delay <= 64; ++delay) {
            double error = 0;
            // The first and last 2000 samples are skipped so that edge effects do not count.
            for (std::size_t i = 2000; i < 14000; ++i) {
                // For example, i = 4 with delay 0 gives 0.5·sin(2π·1000·4/16000) = 0.5·sin(π/2) =
                // 0.5.
                const double expected = 0.5 * std::sin(2 * M_PI * 1000 * (static_cast<double>(i) + delay) / 16000);
                // error keeps the largest absolute deviation for this delay, not an average.
                error = std::max(error, std::abs(expected - output[i]));
            }
            bestError = std::min(bestError, error);
        }
        EXPECT_LT(bestError, 0.01) << toString(quality);
    }
}

TEST(PCMConverter, RemovesContentAboveTheNewNyquistFrequency) {
    // 10 kHz cannot exist at 16 kHz; each quality suppresses it, the better
    // settings more.
    const auto input = korvane::test::sine(48000, 10000, 48000, 0.5f);
    // previous starts at 1, above any passing residual, so it only enforces the order fast ≥
    // balanced ≥ best from the second quality on.
    double previous = 1;
    for (auto quality : {ResamplerQuality::fast, ResamplerQuality::balanced, ResamplerQuality::best}) {
        PCMConverter converter(48000, 1, 16000, 1, quality);
        const auto output = convertWhole(converter, input);
        // A sine of amplitude 0.5 has an RMS of about 0.354, so the 0.005 limit below demands
        // strong suppression over samples 1000 to 15000.
        const double residual = rms(output, 1000, 15000);
        EXPECT_LT(residual, 0.005) << toString(quality);
        EXPECT_LE(residual, previous) << toString(quality);
        previous = residual;
    }
}

TEST(PCMConverter, Int16OutputRoundsAndSaturates) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // The cases trace scaling by 32768 with rounding and clamping. 0.5 gives 16384 and -1.0 gives
    // -32768 exactly, but 1.0 would give 32768 and is clamped to 32767. 1/65536 scales to exactly
    // 0.5, which must become 0. NaN gives 0 and the infinities clamp.
    const Case cases[] = {
        {0.0f, 0},
        {0.5f, 16384},
        {-0.5f, -16384},
        {1.0f, 32767},
        {-1.0f, -32768},
        {3.0f, 32767},
        {-3.0f, -32768},
        {1.0f / 65536.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::floatToInt16(c.in), c.out) << c.in;
    }
    // Through the converter at equal rates the values pass unfiltered.
    PCMConverter converter(16000, 1, 16000, 1);
    const float input[] = {0.5f, -2.0f, 2.0f, -0.25f};
    const float* channel = input;
    std::int16_t output[64] = {};
    // This overload writes int16 samples straight into a plain array with a capacity of 64, far
    // more than the four frames need.
    std::size_t produced = converter.convert(&channel, 4, output, 64);
    // flush writes after what convert produced, into the remaining 64 - produced slots, so the two
    // counts together must reach 4.
    produced += converter.flush(output + produced, 64 - produced);
    ASSERT_EQ(produced, 4u);
    EXPECT_EQ(output[0], 16384);
    // -2.0 and 2.0 lie outside [-1, 1] and saturate to the int16 limits, and -0.25 scales to
    // -8192.
    EXPECT_EQ(output[1], -32768);
    EXPECT_EQ(output[2], 32767);
    EXPECT_EQ(output[3], -8192);
}

TEST(PCMConverter, MapsChannels) {
    // Three frames of two channels: channel 0 holds 0.25, 0.5 and 0.75, and channel 1 holds -0.125
    // throughout.
    PCMBuffer stereo(2, 3, 16000);
    stereo.setFrameLength(3);
    for (int i = 0; i < 3; ++i) {
        stereo.channel(0)[i] = 0.25f * static_cast<float>(i + 1);
        stereo.channel(1)[i] = -0.125f;
    }
    // Joins the convert and flush output per channel, using the channel count of the convert
    // result.
    auto collect = [](PCMConverter& converter, const PCMBuffer& input) {
        auto head = converter.convert(input);
        auto tail = converter.flush();
        std::vector<std::vector<float>> channels(static_cast<std::size_t>(head.channelCount()));
        for (int c = 0; c < head.channelCount(); ++c) {
            channels[static_cast<std::size_t>(c)].assign(head.samples(c).begin(), head.samples(c).end());
            channels[static_cast<std::size_t>(c)].insert(channels[static_cast<std::size_t>(c)].end(),
                                                         tail.samples(c).begin(), tail.samples(c).end());
        }
        return channels;
    };

    // With the default mapping, two channels into one keeps channel 0 and drops channel 1.
    PCMConverter remap(16000, 2, 16000, 1);
    EXPECT_EQ(collect(remap, stereo), (std::vector<std::vector<float>>{{0.25f, 0.5f, 0.75f}}));

    // downmix averages the channels: frame 0 gives (0.25 - 0.125) / 2 = 0.0625, and frame 2 gives
    // (0.75 - 0.125) / 2 = 0.3125.
    PCMConverter downmix(16000, 2, 16000, 1, ResamplerQuality::balanced, PCMConverter::ChannelMapping::downmix);
    EXPECT_EQ(collect(downmix, stereo), (std::vector<std::vector<float>>{{0.0625f, 0.1875f, 0.3125f}}));

    // One channel into two copies the mono signal to both outputs under the default mapping.
    PCMConverter upmix(16000, 1, 16000, 2);
    const std::vector<float> mono = {0.5f, -0.5f};
    EXPECT_EQ(collect(upmix, PCMBuffer::mono(mono, 16000)), (std::vector<std::vector<float>>{mono, mono}));
}

TEST(PCMConverter, KeepsOutputThatDoesNotFitForTheNextCall) {
    // 4800 samples at 48 kHz become 1600 samples at 16 kHz, far more than the ten-slot output can
    // take in one call.
    const auto input = korvane::test::noise(4800, 0.5f, 3);
    PCMConverter reference(48000, 1, 16000, 1);
    const auto expected = convertWhole(reference, input);

    PCMConverter converter(48000, 1, 16000, 1);
    std::vector<float> joined;
    const float* channel = input.data();
    float small[10];
    float* out = small;
    // convert fills at most 10 samples and must keep the rest inside the converter rather than
    // drop it.
    std::size_t produced = converter.convert(&channel, input.size(), &out, 10);
    joined.insert(joined.end(), small, small + produced);
    // flush is called until it returns 0, each call handing over at most 10 held samples. The
    // joined result must equal the reference exactly.
    while ((produced = converter.flush(&out, 10)) > 0) {
        joined.insert(joined.end(), small, small + produced);
    }
    EXPECT_EQ(joined, expected);
}

TEST(PCMConverter, RejectsRatesAndChannelCountsItCannotServe) {
    // Zero, negative, fractional, NaN and infinite rates are each rejected on both the input and
    // the output side.
    const double rates[] = {0, -48000, 44100.5, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
    for (double rate : rates) {
        EXPECT_THROW(PCMConverter(rate, 1, 16000, 1), platform::MediaError) << rate;
        EXPECT_THROW(PCMConverter(16000, 1, rate, 1), platform::MediaError) << rate;
    }
    // Zero channels on either side is rejected as well.
    EXPECT_THROW(PCMConverter(48000, 0, 16000, 1), platform::MediaError);
    EXPECT_THROW(PCMConverter(48000, 1, 16000, 0), platform::MediaError);
}

TEST(PCMConverter, QualityNamesRoundTrip) {
    for (auto quality : {ResamplerQuality::fast, ResamplerQuality::balanced, ResamplerQuality::best}) {
        // toString and resamplerQualityFromRaw must invert each other for every quality.
        EXPECT_EQ(platform::resamplerQualityFromRaw(toString(quality)), quality);
    }
    // Parsing is case-sensitive, so a capitalised name yields an empty optional.
    EXPECT_FALSE(platform::resamplerQualityFromRaw("Best").has_value());
}

}  // namespace
