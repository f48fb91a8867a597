/*
 * Tests LSEENDFeatureProvider, which turns audio into chunks of mel features with decoder masks
 * for the model. The metadata is hand-built: 16 kHz, hop 160, 10 mel frames per model frame,
 * chunks of 1 or 5 frames. The tests check how many chunks audio yields and their warm-up counts,
 * that the first frame normalises to zero, and that a chunk given back comes out again. They also
 * check that a file holding a NaN is refused and that snapshot rollback replays the same chunks.
 */
#include "SonvexAudio/NeuralDiarization/LSEENDError.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDFeatureProvider.hpp"

#include "Platform/ML/MLMultiArray.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using sonvex::LSEENDFeatureProvider;
using sonvex::LSEENDMetadata;

// Hop 160 at 16 kHz is 100 mel frames a second, and subsampling by 10 turns that into one model
// frame per 0.1 s, matching frameDurationSeconds.
LSEENDMetadata metadata(std::int64_t chunk) {
    LSEENDMetadata m;
    m.chunkSize = chunk;
    m.frameDurationSeconds = 0.1f;
    m.maxSpeakers = 4;
    m.sampleRate = 16000;
    m.maxNspks = 4;
    m.hopLength = 160;
    m.winLength = 400;
    m.nMels = 128;
    m.contextSize = 7;
    m.subsampling = 10;
    m.convDelay = 2;
    m.nUnits = 8;
    m.nHeads = 2;
    m.encNLayers = 1;
    m.decNLayers = 1;
    m.convKernelSize = 3;
    return m;
}

// A sine at 16 kHz; the 110 Hz default matches the low bands the model tests read.
std::vector<float> tone(double seconds, double hz = 110, float amplitude = 0.3f) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
    }
    return samples;
}

// Flattens a multi-array into floats so two chunks can be compared with `==`.
std::vector<float> contents(const platform::ml::MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    array.copyToFloat32(values.data());
    return values;
}

TEST(LSEENDFeatureProvider, ChunkCountsAndWarmup) {
    struct Case {
        std::int64_t chunk;
        std::vector<std::int64_t> warmups;  // of the chunks of 1 s of audio
    };
    // Chunks of 1 spread the 2 warm-up frames over the first two chunks. A single chunk of 5 holds
    // both.
    for (const auto& c : {Case{1, {1, 1, 0, 0, 0, 0, 0, 0, 0}}, Case{5, {2}}}) {
        LSEENDFeatureProvider provider(metadata(c.chunk));
        // 160 × (7 + 2 × 10) + 256 = 4576 samples.
        EXPECT_EQ(provider.flushSampleCount(), 160 * (7 + 2 * 10) + 256);
        // 0.05 s, or 5 mel frames, is too little for any chunk, so emitNextChunk returns null.
        provider.enqueueAudio(tone(0.05));
        EXPECT_EQ(provider.readyChunks(), 0);
        EXPECT_EQ(provider.emitNextChunk(), nullptr);
        provider.reset();
        provider.enqueueAudio(tone(1.0));
        // 1 s is 100 mel frames; the last one waits for its right context.
        EXPECT_EQ(provider.readyChunks(), 9 / c.chunk) << c.chunk;
        std::vector<std::int64_t> warmups;
        while (auto* input = provider.emitNextChunk()) warmups.push_back(input->warmupFrames());
        EXPECT_EQ(warmups, c.warmups) << c.chunk;
        // Padding with silence supplies the missing right context, so frames that were waiting
        // become ready.
        provider.drainRightContextWithSilence(true);
        EXPECT_GT(provider.readyChunks(), 0);
    }
}

TEST(LSEENDFeatureProvider, FirstFrameNormalisesToZero) {
    LSEENDFeatureProvider provider(metadata(1));
    provider.enqueueAudio(tone(1.0));
    auto* input = provider.emitNextChunk();
    ASSERT_NE(input, nullptr);
    const auto mel = contents(*input->melFeatures());
    // Frames 0-6 are the zero left context; frame 7 is the stream's first.
    for (std::size_t band = 0; band < 128; ++band) {
        // Normalised against a running mean that so far holds only this frame, the stream's first
        // frame comes out zero in every band.
        EXPECT_EQ(mel[7 * 128 + band], 0.0f);
        EXPECT_EQ(mel[0 * 128 + band], 0.0f);
    }
    // Band 3 of the second frame is expected non-zero once the running mean spans two frames.
    EXPECT_NE(mel[8 * 128 + 3], 0.0f);
}

// A chunk given back (its model call failed) comes out again next, whole
// and with the same mask window; only the chunk just taken can be given back.
TEST(LSEENDFeatureProvider, AChunkGivenBackComesOutAgain) {
    LSEENDFeatureProvider provider(metadata(1));
    provider.enqueueAudio(tone(1.0));
    const auto ready = provider.readyChunks();
    // Takes a first chunk so the one given back is not the stream's start.
    ASSERT_NE(provider.emitNextChunk(), nullptr);
    auto* taken = provider.emitNextChunk();
    ASSERT_NE(taken, nullptr);
    const auto features = contents(*taken->melFeatures());
    const auto mask = contents(*taken->decoderMask());
    // The mask window end is recorded too, since restoring must also rewind it.
    const auto maskEnd = provider.decoderMaskEnd();
    EXPECT_EQ(provider.readyChunks(), ready - 2);

    // Puts the chunk just taken back at the head of the queue, so one more chunk is ready again.
    provider.restoreLastChunk();
    EXPECT_EQ(provider.readyChunks(), ready - 1);
    // Nothing more to give back until another chunk is taken.
    provider.restoreLastChunk();
    EXPECT_EQ(provider.readyChunks(), ready - 1);

    auto* again = provider.emitNextChunk();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(contents(*again->melFeatures()), features);
    EXPECT_EQ(contents(*again->decoderMask()), mask);
    EXPECT_EQ(provider.decoderMaskEnd(), maskEnd);
    EXPECT_EQ(provider.readyChunks(), ready - 2);
}

// Audio that is no sound is refused before the provider takes any of it.
TEST(LSEENDFeatureProvider, AFileHoldingANaNIsRefused) {
    const korvane::test::TemporaryDirectory folder;
    auto samples = tone(1.0);
    // The NaN sits halfway through, at 0.5 s, so the audio before it must not be taken either.
    samples[8000] = std::numeric_limits<float>::quiet_NaN();
    korvane::test::writeWav(folder / "nan.wav", korvane::test::WavEncoding::float32, 16000, {samples});
    LSEENDFeatureProvider provider(metadata(1));
    try {
        provider.enqueueAudioFile(folder / "nan.wav");
        ADD_FAILURE() << "took the file";
    } catch (const sonvex::LSEENDError& error) {
        EXPECT_EQ(error.kind(), sonvex::LSEENDError::Kind::invalidAudioData);
    }
    // Nothing was enqueued, not even the valid first half.
    EXPECT_EQ(provider.readyChunks(), 0);
}

TEST(LSEENDFeatureProvider, RollbackReplaysTheSameChunks) {
    LSEENDFeatureProvider provider(metadata(1));
    provider.enqueueAudio(tone(0.5));
    // Drains every ready chunk so the snapshot is taken with nothing pending.
    while (provider.emitNextChunk()) {}
    const auto snapshot = provider.takeSnapshot();
    const auto run = [&provider] {
        std::vector<std::vector<float>> chunks;
        // The second argument gives the source rate; here it equals the model rate.
        provider.enqueueAudio(tone(0.7, 165), 16000.0);
        provider.drainRightContextWithSilence(true);
        while (auto* input = provider.emitNextChunk()) {
            chunks.push_back(contents(*input->melFeatures()));
            chunks.push_back(contents(*input->decoderMask()));
        }
        return chunks;
    };
    const auto first = run();
    provider.rollback(snapshot);
    EXPECT_EQ(run(), first);
    EXPECT_FALSE(first.empty());

    // A resampled stream is shorter at the model rate.
    LSEENDFeatureProvider resampling(metadata(1));
    // 1 s at 32 kHz resamples to 16 000 samples, giving the same 9 chunks as 1 s at 16 kHz.
    resampling.enqueueAudio(std::vector<float>(32000, 0.1f), 32000.0);
    EXPECT_EQ(resampling.readyChunks(), 9);
}

}  // namespace
