// The Nemotron 3 streaming front end and the whole-recording chunk loader.

#include "SonvexAudio/NeuralDiarization/Nemotron3FeatureLoader.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3StreamingFrontend.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonvex {
namespace {

constexpr std::int64_t F = Nemotron3Config::melFeatures;

TEST(Nemotron3StreamingFrontendTest, MelFramesWaitForWholeTransformFramesUntilTheFinalCall) {
    Nemotron3StreamingFrontend frontend(Nemotron3Config::fast());
    frontend.appendAudio(std::vector<float>(255, 0.1f));
    EXPECT_FALSE(frontend.nextChunk(false));
    EXPECT_EQ(frontend.melFramesComputed(), 0);
    frontend.appendAudio(std::vector<float>(1, 0.1f));
    frontend.computeNewMelFrames(false);
    EXPECT_EQ(frontend.melFramesComputed(), 1);

    Nemotron3StreamingFrontend empty(Nemotron3Config::fast());
    EXPECT_FALSE(empty.nextChunk(true));
    Nemotron3StreamingFrontend one(Nemotron3Config::fast());
    one.appendAudio(std::vector<float>(1, 0.5f));
    const auto chunk = one.nextChunk(true);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(one.melFramesComputed(), 1);
    EXPECT_EQ(chunk->length, 1);
    EXPECT_EQ(chunk->features.size(), static_cast<std::size_t>(104 * F));
}

TEST(Nemotron3StreamingFrontendTest, ChunksNeedTheirRightContextExceptAtTheEnd) {
    // fast: core 72 mel frames, right context 32.
    Nemotron3StreamingFrontend frontend(Nemotron3Config::fast());
    // 103 mel frames: (n - 256) / 160 + 1 = 103 → n = 16576.
    frontend.appendAudio(std::vector<float>(16576, 0.1f));
    EXPECT_FALSE(frontend.nextChunk(false));
    EXPECT_EQ(frontend.melFramesComputed(), 103);
    frontend.appendAudio(std::vector<float>(160, 0.1f));
    const auto first = frontend.nextChunk(false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length, 104);
    EXPECT_EQ(first->leftOffset, 0);
    EXPECT_EQ(first->rightOffset, 32);
    EXPECT_FALSE(frontend.nextChunk(false));
    // Only the frames from the next core on are kept, and the audio from one
    // sample before the next transform frame.
    EXPECT_EQ(frontend.retainedMelFrames(), 104u - 72u);
    EXPECT_EQ(frontend.retainedSamples(), static_cast<std::size_t>(16736 - (104 * 160 - 256 - 1)));

    // The final call pads the end: the second chunk's core runs to the last
    // frame, without right context, its length below the capacity.
    const auto last = frontend.nextChunk(true);
    ASSERT_TRUE(last);
    const std::int64_t total = (16736 + 112) / 160 + 1;
    EXPECT_EQ(frontend.melFramesComputed(), total);
    EXPECT_EQ(last->leftOffset, 0);
    EXPECT_EQ(last->rightOffset, 0);
    EXPECT_EQ(last->length, total - 72);
    EXPECT_LT(last->length, 104);
    EXPECT_FALSE(frontend.nextChunk(true));
}

TEST(Nemotron3StreamingFrontendTest, APeekedChunkStaysUntilConsumed) {
    Nemotron3StreamingFrontend frontend(Nemotron3Config::fast());
    frontend.appendAudio(std::vector<float>(17000, 0.1f));
    const auto peeked = frontend.peekChunk(false);
    ASSERT_TRUE(peeked);
    const auto again = frontend.peekChunk(false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->features, peeked->features);
    EXPECT_EQ(frontend.nextCoreMel(), 0);
    frontend.consumeChunk();
    EXPECT_EQ(frontend.nextCoreMel(), 72);
}

TEST(Nemotron3FeatureLoaderTest, CutsCoresWithTheirContexts) {
    // Left 1 and right 2 encoder frames around cores of 3: 8, 16, 24 mel frames.
    const Nemotron3Config config(3, 1, 2, 40, 264, 40, "x.mlmodelc");
    std::vector<float> mel(static_cast<std::size_t>(50 * F));
    for (std::int64_t f = 0; f < 50; ++f) mel[static_cast<std::size_t>(f * F)] = static_cast<float>(f);
    Nemotron3FeatureLoader loader(config, mel, 50, 50);
    struct Expected {
        std::int64_t first, length, left, right;
    };
    const std::vector<Expected> expected = {{0, 40, 0, 16}, {16, 34, 8, 2}, {40, 10, 8, 0}};
    for (const auto& e : expected) {
        const auto chunk = loader.next();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->features.size(), static_cast<std::size_t>(48 * F));
        EXPECT_EQ(chunk->features[0], static_cast<float>(e.first));
        EXPECT_EQ(chunk->length, e.length);
        EXPECT_EQ(chunk->leftOffset, e.left);
        EXPECT_EQ(chunk->rightOffset, e.right);
    }
    EXPECT_FALSE(loader.next());

    // A core of 0 frames never repeats a chunk for ever.
    auto zero = config;
    zero.chunkLen = 0;
    Nemotron3FeatureLoader stuck(zero, mel, 50, 50);
    EXPECT_FALSE(stuck.next());
}

}  // namespace
}  // namespace sonvex
