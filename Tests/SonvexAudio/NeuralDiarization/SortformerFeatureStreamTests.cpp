/*
 * Checks that SortformerFeatureStream turns appended audio into mel frames and hands them out as
 * overlapping chunks. Frames appear as samples arrive, and nextChunk returns the same chunk until
 * commit moves the cursor past its core. finish closes the stream so that a shorter last chunk can
 * be taken. Splitting the audio into arbitrary pieces must not change a single feature value.
 */
#include "SonvexAudio/NeuralDiarization/SortformerFeatureStream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sonvex {
namespace {

// A 110 Hz sine at 16 kHz; offset continues the phase, so tone(n) followed by tone(m, n) gives the
// same samples as tone(n + m).
std::vector<float> tone(std::size_t count, std::size_t offset = 0) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * 110.0f * static_cast<float>(i + offset) / 16000.0f);
    }
    return samples;
}

TEST(SortformerFeatureStreamTests, FramesFollowTheSamplesUnderTheirWindow) {
    struct Row {
        std::size_t samples;
        std::int64_t frames;
    };
    // One frame needs 200 samples and each further one 160 more: 16680 gives (16680 − 200) ÷ 160 +
    // 1 = 104. Nothing is committed, so every emitted frame is still buffered.
    for (const auto& row : std::vector<Row>{{199, 0}, {200, 1}, {359, 1}, {360, 2}, {16680, 104}}) {
        SCOPED_TRACE(row.samples);
        SortformerFeatureStream stream(SortformerConfig::defaultPreset());
        stream.append(tone(row.samples));
        EXPECT_EQ(stream.melFramesEmitted(), row.frames);
        EXPECT_EQ(stream.bufferedFrames(), row.frames);
    }
}

TEST(SortformerFeatureStreamTests, FirstChunkIsReadyAt16680Samples) {
    SortformerFeatureStream stream(SortformerConfig::defaultPreset());
    stream.append(tone(16679));
    EXPECT_FALSE(stream.nextChunk(false).has_value());
    stream.append(tone(1, 16679));
    const auto first = stream.nextChunk(false);
    ASSERT_TRUE(first.has_value());
    // 104 frames fill the first chunk: no left context, a 48-frame core and 56 frames of right
    // context.
    EXPECT_EQ(first->leftOffset, 0);
    EXPECT_EQ(first->rightOffset, 56);
    EXPECT_EQ(first->chunkLength, 104);
    // Not committed: the same chunk again.
    EXPECT_EQ(stream.nextChunk(false)->features, first->features);
    stream.commit(*first);
    // Only the next chunk's left context stays behind the cursor.
    EXPECT_EQ(stream.bufferedFrames(), 104 - 40);
    EXPECT_FALSE(stream.nextChunk(false).has_value());
    // The second chunk spans frames 40 to 151 (8 left, 48 core, 56 right), and frame 151 needs 200
    // + 151 × 160 = 24360 = 16680 + 7680 samples.
    stream.append(tone(7680, 16680));
    const auto second = stream.nextChunk(false);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->leftOffset, 8);
    EXPECT_EQ(second->rightOffset, 56);
    EXPECT_EQ(second->chunkLength, 112);
    // Its first core frame is the first chunk's frame 48.
    EXPECT_TRUE(std::equal(second->features.begin() + 8 * 128, second->features.begin() + 9 * 128,
                           first->features.begin() + 48 * 128));
}

TEST(SortformerFeatureStreamTests, SplitsGiveTheSameFrames) {
    const auto audio = tone(20000);
    SortformerFeatureStream whole(SortformerConfig::defaultPreset());
    whole.append(audio);
    whole.finish();
    SortformerFeatureStream pieces(SortformerConfig::defaultPreset());
    // Feeds pieces of 777 samples, the last of 575, so frames straddle piece boundaries.
    for (std::size_t at = 0; at < audio.size(); at += 777) {
        pieces.append(std::span<const float>(audio).subspan(at, std::min<std::size_t>(777, audio.size() - at)));
    }
    pieces.finish();
    // The centred framing of the whole signal: (20000 + 112) ÷ 160 + 1.
    EXPECT_EQ(whole.melFramesEmitted(), 126);
    EXPECT_EQ(pieces.melFramesEmitted(), 126);
    // Bit-identical chunks all the way, the last one partial.
    int chunks = 0;
    // With true, nextChunk also yields the final chunk whose core is shorter than 48 frames.
    while (const auto a = whole.nextChunk(true)) {
        const auto b = pieces.nextChunk(true);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(a->features, b->features);
        EXPECT_EQ(a->chunkLength, b->chunkLength);
        whole.commit(*a);
        pieces.commit(*b);
        ++chunks;
    }
    EXPECT_FALSE(pieces.nextChunk(true).has_value());
    EXPECT_EQ(chunks, 3);  // cores of 48, 48 and 30 mel frames
    // Closed: later audio is refused, finishing again changes nothing.
    EXPECT_FALSE(pieces.append(audio));
    pieces.finish();
    EXPECT_EQ(pieces.melFramesEmitted(), 126);
}

}  // namespace
}  // namespace sonvex
