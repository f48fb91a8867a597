/*
 * Tests the LFM3 audio log-mel front end against an independent double-precision build. The checks
 * cover the Slaney filter bank, the windowed DFT basis, and frames with a 400-sample Hann window,
 * 160-sample hop and 201 bins at 16 kHz. Frame counts differ between compute, which uses only
 * whole windows, and logMel, which pads. LFM3AudioMelStream must give exactly the batch frames for
 * any split and final tail, copies included, and concurrent calls must agree. LFM3AudioMelBuffer
 * appends and slices in band-major order.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioLogMel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <thread>

namespace sonvex {
namespace {

// The Slaney filter bank written the way audio libraries write it: Hz to mel
// linear below 1 kHz and logarithmic above, triangles between neighbouring
// edges, each scaled to unit area.
std::vector<double> referenceFilters() {
    const auto toMel = [](double hz) {
        // 200/3 Hz per mel below 1 kHz (1000 Hz is mel 15); above it, each mel multiplies Hz by
        // 6.4^(1/27).
        return hz >= 1000.0 ? 15.0 + std::log(hz / 1000.0) / (std::log(6.4) / 27.0) : hz / (200.0 / 3.0);
    };
    const auto toHz = [](double mel) {
        return mel >= 15.0 ? 1000.0 * std::exp((std::log(6.4) / 27.0) * (mel - 15.0)) : mel * (200.0 / 3.0);
    };
    std::vector<double> edges(130);
    // 130 edges equally spaced in mel from 0 to 8000 Hz bound 128 overlapping triangles.
    for (int j = 0; j < 130; ++j) edges[j] = toHz(toMel(8000.0) * j / 129.0);
    std::vector<double> filters(128 * 201);
    for (int k = 0; k < 128; ++k) {
        for (int l = 0; l < 201; ++l) {
            // Bin l is 40 Hz: 16000 Hz / 400 samples, with 201 = 400 / 2 + 1 bins up to 8000 Hz.
            const double hz = 40.0 * l;
            const double lower = (hz - edges[k]) / (edges[k + 1] - edges[k]);
            const double upper = (edges[k + 2] - hz) / (edges[k + 2] - edges[k + 1]);
            // Each triangle peaks at 1 and has a base of edges[k+2] - edges[k], so scaling by 2 /
            // base gives unit area.
            filters[k * 201 + l] = std::max(0.0, std::min(lower, upper)) * 2.0 / (edges[k + 2] - edges[k]);
        }
    }
    return filters;
}

// Log-mel frames of contiguous samples by a plain DFT in double precision.
std::vector<double> referenceLogMel(const std::vector<float>& samples, std::int64_t frames) {
    const auto filters = referenceFilters();
    std::vector<double> result(128 * frames);
    // Frame t covers samples 160t to 160t + 399 with a periodic Hann window; the caller must
    // supply enough samples.
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<double> power(201);
        for (int k = 0; k < 201; ++k) {
            double re = 0, im = 0;
            for (int n = 0; n < 400; ++n) {
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 400.0);
                const double x = w * samples[160 * t + n];
                re += x * std::cos(2 * std::numbers::pi * k * n / 400.0);
                im -= x * std::sin(2 * std::numbers::pi * k * n / 400.0);
            }
            power[k] = re * re + im * im;
        }
        for (int b = 0; b < 128; ++b) {
            double energy = 0;
            for (int k = 0; k < 201; ++k) energy += filters[b * 201 + k] * power[k];
            // log10 of the band energy floored at -12, then scaled by 0.25 and shifted by 1, so
            // silence gives -2 and energy 1 gives 1.
            result[b * frames + t] = std::max(std::log10(energy), -12.0) * 0.25 + 1.0;
        }
    }
    return result;
}

std::vector<float> voice(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    // A 440 Hz and a 2500 Hz tone at 16 kHz, plus Gaussian noise of standard deviation 0.02,
    // seeded for repeatable samples.
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                        0.1 * std::sin(2 * std::numbers::pi * 2500 * t)) +
                     noise(random);
    }
    return samples;
}

TEST(LFM3AudioLogMel, TablesMatchAnIndependentDoubleBuild) {
    const LFM3AudioLogMel mel;
    const auto reference = referenceFilters();
    ASSERT_EQ(mel.filters().size(), reference.size());
    for (std::size_t i = 0; i < reference.size(); ++i) {
        EXPECT_NEAR(mel.filters()[i], reference[i], 1e-7 + 1e-6 * reference[i]) << i;
    }
    // The encoder's table must equal the public melFilterbank for 128 bands at 16 kHz.
    EXPECT_EQ(mel.filters(), melFilterbank(128, 16000));

    // 402 rows of 400: 201 windowed cosine rows, then 201 windowed negative sine rows.
    ASSERT_EQ(mel.basis().size(), 402u * 400u);
    // Row 0 is the cosine of bin 0, so it is the Hann window itself; these are its last four
    // values, n = 396 to 399, in double.
    const double lastWindow[] = {0.0009866357858642205, 0.0005550625190149927, 0.0002467198171342,
                                 0.00006168375916970614};
    for (int n = 0; n < 4; ++n) EXPECT_EQ(mel.basis()[396 + n], static_cast<float>(lastWindow[n]));
    for (const int k : {1, 57, 200}) {
        for (const int n : {0, 3, 199, 399}) {
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 400.0);
            EXPECT_NEAR(mel.basis()[k * 400 + n], w * std::cos(2 * std::numbers::pi * k * n / 400.0), 1e-7);
            EXPECT_NEAR(mel.basis()[(201 + k) * 400 + n], -w * std::sin(2 * std::numbers::pi * k * n / 400.0), 1e-7);
        }
    }
    // The sine rows of bin 0 and of the last bin are zero.
    EXPECT_EQ(mel.basis()[201 * 400 + 123], 0.0f);
}

TEST(LFM3AudioLogMel, FramesFollowAPlainDft) {
    const LFM3AudioLogMel mel;
    const auto samples = voice(4000, 1);
    // 4000 samples hold (4000 - 400) / 160 + 1 = 23 whole windows.
    const auto block = mel.compute(samples.data(), static_cast<std::int64_t>(samples.size()));
    ASSERT_EQ(block.frames, 23);
    const auto reference = referenceLogMel(samples, block.frames);
    for (std::size_t i = 0; i < reference.size(); ++i) EXPECT_NEAR(block.data[i], reference[i], 2e-4) << i;
}

TEST(LFM3AudioLogMel, FrameCounts) {
    const LFM3AudioLogMel mel;
    const std::vector<float> samples(2000, 0.0f);
    // compute counts only whole windows: under 400 samples none, and 559 still gives 1 since the
    // second window needs 560.
    const std::pair<std::int64_t, std::int64_t> computed[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}};
    for (const auto& [count, frames] : computed) EXPECT_EQ(mel.compute(samples.data(), count).frames, frames);
    // logMel pads: at least one frame, and any partial window counts, so 401 gives 2 and 561 gives
    // 3.
    const std::pair<std::size_t, std::int64_t> padded[] = {{0, 1}, {1, 1}, {400, 1}, {401, 2}, {560, 2}, {561, 3}};
    for (const auto& [count, frames] : padded) {
        const auto block = mel.logMel(std::span<const float>(samples.data(), count));
        EXPECT_EQ(block.frames, frames) << count;
        ASSERT_EQ(block.data.size(), static_cast<std::size_t>(128 * frames));
        // Digital silence is the floor: -12 * 0.25 + 1.
        for (const float value : block.data) EXPECT_EQ(value, -2.0f);
    }
    // 401 samples pad to 560: the second frame is the first sample past 160 and zeros.
    const auto tone = voice(401, 3);
    std::vector<float> zeroPadded(tone);
    zeroPadded.resize(560, 0.0f);
    // The padding is zeros: 401 samples padded to 560 give exactly the frames of compute over
    // those 560.
    EXPECT_EQ(mel.logMel(tone), mel.compute(zeroPadded.data(), 560));
}

// Pushes the recording in the given pieces (cycled), then a final push of
// `tail` samples.
LFM3AudioMelBuffer streamed(const std::vector<float>& samples, const std::vector<std::size_t>& pieces,
                            std::size_t tail) {
    LFM3AudioMelStream stream;
    LFM3AudioMelBuffer frames;
    std::size_t at = 0;
    // Pieces are cut so the loop stops tail samples short of the end; those samples arrive with
    // the final push.
    for (std::size_t i = 0; at + tail < samples.size(); ++i) {
        const std::size_t size = std::min(pieces[i % pieces.size()], samples.size() - tail - at);
        frames.append(stream.push(std::span<const float>(samples.data() + at, size), false));
        at += size;
    }
    frames.append(stream.push(std::span<const float>(samples.data() + at, samples.size() - at), true));
    EXPECT_TRUE(stream.finished());
    // Once finished, a stream gives no more frames, final or not.
    EXPECT_EQ(stream.push(samples, false).frames, 0);
    EXPECT_EQ(stream.push(samples, true).frames, 0);
    EXPECT_EQ(stream.emittedFrames(), frames.frames);
    return frames;
}

TEST(LFM3AudioLogMel, StreamingEqualsBatchForAnySplit) {
    const LFM3AudioLogMel mel;
    std::mt19937 random(11);
    const std::vector<std::vector<std::size_t>> splits = {{1}, {159}, {160}, {161}, {4000}, {1, 159, 160, 161, 4000}};
    // Lengths cover empty input, just under, at and just over one window, and several multiples
    // and non-multiples of the hop.
    for (const std::size_t length : {0u, 1u, 399u, 400u, 401u, 560u, 8000u, 16037u}) {
        const auto samples = voice(length, static_cast<unsigned>(length));
        const auto batch = mel.logMel(samples);
        for (const auto& split : splits) {
            for (const std::size_t tail : {std::size_t{0}, std::min<std::size_t>(length, 37)}) {
                EXPECT_EQ(streamed(samples, split, tail), batch) << length << " samples, tail " << tail;
            }
        }
        for (int round = 0; round < 3; ++round) {
            std::vector<std::size_t> randomSplit;
            for (int i = 0; i < 7; ++i) randomSplit.push_back(1 + random() % 700);
            // The random tail ranges from 0 to the whole recording, so the only push may be the
            // final one.
            EXPECT_EQ(streamed(samples, randomSplit, random() % (length + 1)), batch) << length << " random";
        }
    }
}

TEST(LFM3AudioLogMel, StreamEdges) {
    const auto samples = voice(1000, 5);
    const LFM3AudioMelBuffer silentFrame{std::vector<float>(128, -2.0f), 1};
    {
        LFM3AudioMelStream stream;
        // 399 samples hold no whole window, so nothing comes out until the final push pads it.
        EXPECT_EQ(stream.push(std::span<const float>(samples.data(), 399), false).frames, 0);
        EXPECT_EQ(stream.push({}, true), LFM3AudioLogMel().logMel(std::span<const float>(samples.data(), 399)));
    }
    {
        LFM3AudioMelStream stream;
        EXPECT_EQ(stream.push(std::span<const float>(samples.data(), 400), false).frames, 1);
        // 700 samples give (700 - 400) / 160 rounded down + 1 = 2 frames, and the final push adds
        // the one padded partial window.
        EXPECT_EQ(stream.push({}, true).frames, 0);  // (400 - 400) is a multiple of 160
    }
    {
        LFM3AudioMelStream stream;
        EXPECT_EQ(stream.push(std::span<const float>(samples.data(), 700), false).frames, 2);
        EXPECT_EQ(stream.push({}, true).frames, 1);
    }
    LFM3AudioMelStream onlyFinal;
    // A final push with no samples gives one frame of silence, as logMel does for empty input.
    EXPECT_EQ(onlyFinal.push({}, true), silentFrame);
}

// The transform's working buffers are per call and per stream: a stream
// copied mid-way, its original, and calls on one front end from two threads
// at once all give the batch frames.
TEST(LFM3AudioLogMel, CopiedStreamsAndConcurrentCallsGiveTheBatchFrames) {
    const LFM3AudioLogMel mel;
    const auto samples = voice(8000, 9);
    const auto batch = mel.logMel(samples);
    // The stream is built on an existing front end; copying it after 3000 samples must leave two
    // streams that finish independently and alike.
    LFM3AudioMelStream stream(mel);
    LFM3AudioMelBuffer head = stream.push(std::span<const float>(samples.data(), 3000), false);
    LFM3AudioMelStream copy = stream;
    LFM3AudioMelBuffer fromCopy = head;
    fromCopy.append(copy.push(std::span<const float>(samples.data() + 3000, 5000), true));
    head.append(stream.push(std::span<const float>(samples.data() + 3000, 5000), true));
    EXPECT_EQ(head, batch);
    EXPECT_EQ(fromCopy, batch);

    std::vector<LFM3AudioMelBuffer> results(4);
    std::vector<std::thread> threads;
    // Four threads call one shared front end at once, each writing only its own result.
    for (auto& result : results) threads.emplace_back([&] { result = mel.logMel(samples); });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, batch);
}

TEST(LFM3AudioLogMel, MelBufferAppendsAndSlicesBandMajor) {
    LFM3AudioMelBuffer buffer;
    std::vector<float> first(128 * 2), second(128 * 3);
    for (int b = 0; b < 128; ++b) {
        first[b * 2] = b * 10.0f;
        first[b * 2 + 1] = b * 10.0f + 1;
        for (int t = 0; t < 3; ++t) second[b * 3 + t] = b * 10.0f + 2 + t;
    }
    buffer.append(first, 2);
    buffer.append(second, 3);
    // Appending zero frames leaves the buffer unchanged.
    buffer.append(second, 0);
    ASSERT_EQ(buffer.frames, 5);
    for (int b = 0; b < 128; ++b) {
        for (int t = 0; t < 5; ++t) EXPECT_EQ(buffer.data[b * 5 + t], b * 10.0f + t);
    }
    // slice is half-open: frames 1 to 3, with each band's values gathered per band.
    const auto middle = buffer.slice(1, 4);
    ASSERT_EQ(middle.frames, 3);
    for (int b = 0; b < 128; ++b) {
        for (int t = 0; t < 3; ++t) EXPECT_EQ(middle.data[b * 3 + t], b * 10.0f + 1 + t);
    }
    // An empty range gives zero frames.
    EXPECT_EQ(buffer.slice(2, 2).frames, 0);
}

}  // namespace
}  // namespace sonvex
