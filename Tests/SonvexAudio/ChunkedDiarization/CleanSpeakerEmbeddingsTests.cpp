/*
 * Checks the interval helpers and cleanEmbeddingsBySpeaker, which turns a DiarizationResult's
 * chunk embeddings into a map from speaker id to one embedding, weighted by the time that speaker
 * talks alone. The segment and chunk helpers build the two inputs the function reads from the
 * result. Each case calls it with minChunk, minTotal, minConsensus and minChunks, keeping the
 * fourth argument at 0.3 except in the last call of the last test. Log output is captured around
 * calls whose inputs should produce warnings or errors, so only those messages are compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SonvexAudio/ChunkedDiarization/SpeakerUtilities.hpp"
#include "Tests/SonvexAudio/ChunkedDiarization/SpeakerTestSupport.hpp"
#include "Tests/Support/Log/LogCapture.hpp"

namespace sonvex {
namespace {

namespace su = SpeakerUtilities;
using testing::embeddingAt;

// Only speaker and times vary in these tests; the embedding is left empty and the last argument is
// always 1.
TimedSpeakerSegment segment(const std::string& speaker, float start, float end) {
    return TimedSpeakerSegment(speaker, {}, start, end, 1);
}

// Sets only the four fields these tests rely on; the embedding vector is moved in, not copied.
ChunkEmbedding chunk(const std::string& speaker, double start, double end, std::vector<float> embedding) {
    ChunkEmbedding c;
    c.speakerId = speaker;
    c.startTimeSeconds = start;
    c.endTimeSeconds = end;
    c.embedding256 = std::move(embedding);
    return c;
}

TEST(CleanSpeakerIntervals, MergeSubtractAndShares) {
    using I = su::Interval;
    // Sorted and joined where intervals overlap or touch: {0,2}, {1,3} and {3,3.5} become {0,3.5},
    // while the zero-length {4,4} disappears.
    EXPECT_EQ(su::mergeIntervals({{5, 6}, {0, 2}, {1, 3}, {4, 4}, {3, 3.5}}), (std::vector<I>{{0, 3.5}, {5, 6}}));
    // A cut may run past the interval: {5,12} trims {0,10} at 5, leaving {0,2} and {3,5}.
    EXPECT_EQ(su::subtractIntervals({{0, 10}}, {{2, 3}, {5, 12}}), (std::vector<I>{{0, 2}, {3, 5}}));
    // A cut that only touches at 1 removes nothing.
    EXPECT_EQ(su::subtractIntervals({{0, 1}}, {{1, 2}}), (std::vector<I>{{0, 1}}));

    struct Case {
        std::vector<std::vector<I>> slots;
        std::vector<float> shares;
    };
    // Each slot gets its solo time plus an equal part of every overlap: in the third case slot 0
    // talks alone for 3 s, and the 1 s shared by three slots adds 1/3 to each.
    for (const Case& c : {Case{{{{0, 10}}, {{5, 15}}}, {7.5f, 7.5f}},  // overlap split equally
                          Case{{{{0, 2}}, {{2, 4}}, {}}, {2, 2, 0}},   // touching: no overlap
                          Case{{{{0, 4}}, {{1, 2}}, {{1, 2}}}, {3 + 1.0f / 3, 1.0f / 3, 1.0f / 3}}})
        EXPECT_EQ(su::cleanSpeechShares(c.slots), c.shares);
}

TEST(CleanSpeakerEmbeddings, NeedsChunkEmbeddings) {
    testing::LogCapture capture;
    DiarizationResult result;
    // With no chunk embeddings in the result, the call returns an empty map whatever the
    // thresholds, and logs exactly one warning saying why.
    EXPECT_TRUE(su::cleanEmbeddingsBySpeaker(result, 0, 0, 0.3f, 0, 1).empty());
    EXPECT_EQ(capture.lines("warning"),
              (std::vector<std::string>{"SpeakerUtilities warning: cleanEmbeddingsBySpeaker needs chunk embeddings; "
                                        "set exposeChunkEmbeddings = true"}));
}

// Each row feeds a result through the function and lists, sorted, the speakers expected in its
// output. In the overlap rows, A (0-5) and B (3-8) each talk alone for 3 s, so minTotal 3.5 drops
// both and 3 keeps both. Two chunks over 0-6 and 4-10 count 10 s, not 12, so 10.5 fails. A NaN
// chunk is dropped, while the clean 5 s chunk still meets 4 and 0.9.
TEST(CleanSpeakerEmbeddings, RuleTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<TimedSpeakerSegment> segments;
        std::vector<ChunkEmbedding> chunks;
        double minChunk, minTotal, minConsensus;
        int minChunks;
        std::vector<std::string> speakers;  // those that pass
    };
    const std::vector<Case> cases{
        {"single chunk passes", {segment("A", 0, 5)}, {chunk("A", 0, 10, embeddingAt(0))}, 1, 4, 0.9, 1, {"A"}},
        {"overlap counts for nobody",
         {segment("A", 0, 5), segment("B", 3, 8)},
         {chunk("A", 0, 10, embeddingAt(0)), chunk("B", 0, 10, embeddingAt(1))},
         0,
         3.5,
         0,
         1,
         {}},
        {"overlap leaves enough",
         {segment("A", 0, 5), segment("B", 3, 8)},
         {chunk("A", 0, 10, embeddingAt(0)), chunk("B", 0, 10, embeddingAt(1))},
         0,
         3,
         0,
         1,
         {"A", "B"}},
        {"overlapping chunks share clean time, not double it",
         {segment("A", 0, 10)},
         {chunk("A", 0, 6, embeddingAt(0)), chunk("A", 4, 10, embeddingAt(0, 1, 0.05f))},
         0,
         10.5,
         0,
         1,
         {}},
        {"two chunks too far apart",
         {segment("A", 0, 10)},
         {chunk("A", 0, 5, embeddingAt(0)), chunk("A", 5, 10, embeddingAt(1))},
         0,
         0,
         0,
         1,
         {}},
        {"NaN chunk has no slot",
         {segment("A", 0, 10)},
         {chunk("A", 0, 5, {nan, 1}), chunk("A", 5, 10, embeddingAt(0))},
         0,
         4,
         0.9,
         1,
         {"A"}},
        {"short chunk still counts against consensus",
         {segment("A", 0, 10)},
         {chunk("A", 0, 9, embeddingAt(0)), chunk("A", 9, 10, embeddingAt(0))},
         2,
         1,
         0.95,
         1,
         {}},
        {"no segments: weight 0", {}, {chunk("A", 0, 9, embeddingAt(0))}, 0, 0.1, 0, 1, {}},
        {"minChunks not met", {segment("A", 0, 10)}, {chunk("A", 0, 10, embeddingAt(0))}, 0, 0, 0, 2, {}},
    };
    // Sorting the ids makes the comparison independent of the order the output is iterated in.
    for (const Case& c : cases) {
        DiarizationResult result;
        result.segments = c.segments;
        result.chunkEmbeddings = c.chunks;
        const auto out =
            su::cleanEmbeddingsBySpeaker(result, c.minChunk, c.minTotal, 0.3f, c.minConsensus, c.minChunks);
        std::vector<std::string> passed;
        for (const auto& [id, embedding] : out) passed.push_back(id);
        std::sort(passed.begin(), passed.end());
        EXPECT_EQ(passed, c.speakers) << c.name;
    }
}

// A has four chunks: three near axis 0 and one along axis 5 over 20-30. With minChunks 3, A passes
// only if the outlier is left out and the three others remain. The result must equal their
// clean-time-weighted sum, normalised.
TEST(CleanSpeakerEmbeddings, MedoidDropsOutliersAndWeightsByCleanTime) {
    DiarizationResult result;
    result.segments = {segment("A", 0, 30)};
    result.chunkEmbeddings =
        std::vector<ChunkEmbedding>{chunk("A", 0, 10, embeddingAt(0)), chunk("A", 10, 20, embeddingAt(0, 2, 0.1f)),
                                    chunk("A", 20, 30, embeddingAt(5)),  // outlier
                                    chunk("A", 20, 21, embeddingAt(0, 3, 0.1f))};
    const auto out = su::cleanEmbeddingsBySpeaker(result, 0, 1, 0.3f, 0, 3);
    ASSERT_EQ(out.count("A"), 1u);
    const auto& e = out.at("A");
    // Only the outlier has a value on axis 5, so a zero there shows it was left out.
    EXPECT_FLOAT_EQ(e[5], 0);
    // The 1-second chunk shares its second with the outlier, so weighs 0.5.
    const auto expected = l2Normalized(
        su::weightedSum({embeddingAt(0), embeddingAt(0, 2, 0.1f), embeddingAt(0, 3, 0.1f)}, {10, 10, 0.5f}, 256));
    // Element by element, with a 1e-6 tolerance for float rounding.
    for (std::size_t i = 0; i < 256; ++i) EXPECT_NEAR(e[i], expected[i], 1e-6);

    // Capture starts here, so only messages from the next call are compared.
    testing::LogCapture capture;
    result.chunkEmbeddings = std::vector<ChunkEmbedding>{chunk("A", 0, 10, {}), chunk("A", 0, 10, {0.01f}),
                                                         chunk("A", 0, 10, embeddingAt(0)),
                                                         chunk("A", 0, 10, std::vector<float>(128, 1.0f))};
    // The chunks are empty, one-value, 256-value and 128-value. The empty one is rejected with an
    // error and the tiny one is warned about. The differing sizes make A skipped, so the map is
    // empty even with every threshold at 0.
    EXPECT_TRUE(su::cleanEmbeddingsBySpeaker(result, 0, 0, 2, 0, 1).empty());
    EXPECT_EQ(capture.lines("error"), (std::vector<std::string>{"SpeakerUtilities error: Empty embedding"}));
    const auto warnings = capture.lines("warning");
    EXPECT_EQ(warnings.front(), "SpeakerUtilities warning: Low magnitude embedding: 0.01");
    EXPECT_EQ(warnings.back(), "SpeakerUtilities warning: Mixed embedding sizes for speaker A; skipping");
}

}  // namespace
}  // namespace sonvex
