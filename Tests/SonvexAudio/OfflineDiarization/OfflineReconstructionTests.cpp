/*
 * Tests for the offline diarization steps: linear resampling, turning windowed speaker activity
 * into timed speaker turns, merging and trimming turns, averaging speaker embeddings, resolving
 * speaker-count limits, assigning local speakers to centroids, filtering non-finite embeddings,
 * and the chunk stream. Most reconstruction tests build silent windows with silentWindows and mark
 * speakers active with set. They then pass an assignment table with one row per window and one
 * entry per local speaker, where a centroid index assigns the speaker and -2 leaves it out, plus
 * one centroid per global speaker. Centroid 0 comes back as "S1" and centroid 1 as "S2".
 */
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "SonvexAudio/OfflineDiarization/LinearResamplePlan.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineClusteringStage.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineReconstruction.hpp"
#include "SonvexAudio/OfflineDiarization/SegmentationChunkStream.hpp"

namespace sonvex {
namespace {

constexpr int frames = 589;
// 589 frames cover 10 s, so one frame is about 0.016978 s and a window offset of 2 s lands 2 /
// 0.016978 ≈ 117.8, rounded to 118 frames later.
constexpr double frameDuration = 10.0 / frames;

// Windows of 589 frames and 3 local speakers at the given offsets, all
// silent; `set` marks a speaker active over a frame range.
SegmentationOutput silentWindows(const std::vector<double>& offsets) {
    SegmentationOutput output;
    output.numChunks = static_cast<int>(offsets.size());
    output.numFrames = frames;
    output.numClasses = 8;
    output.chunkOffsets = offsets;
    output.frameDuration = frameDuration;
    // Weights are laid out window-major, then frame, then the three local speakers; logProbs uses
    // the same order with eight classes per frame.
    output.speakerWeights.assign(offsets.size() * frames * 3, 0.0f);
    output.logProbs.assign(offsets.size() * frames * 8, 0.0f);
    for (std::size_t c = 0; c < offsets.size(); ++c) {
        output.windowFrames.push_back(frames);
        // Window c gets start c * 589, matching the back-to-back layout of the flat weight array.
        output.windowFrameStart.push_back(static_cast<std::int64_t>(c * frames));
    }
    return output;
}

// Frames run half-open from first to end. For example, chunk 1, frame 82, speaker 0 writes index
// (589 + 82) * 3 + 0 = 2013.
void set(SegmentationOutput& output, int chunk, int speaker, int first, int end) {
    for (int f = first; f < end; ++f)
        output.speakerWeights[static_cast<std::size_t>((chunk * frames + f) * 3 + speaker)] = 1.0f;
}

// Builds a turn with an empty embedding, for tests that only look at speaker, times and quality.
TimedSpeakerSegment segment(const char* id, float start, float end, float quality = 1.0f) {
    return TimedSpeakerSegment(id, {}, start, end, quality);
}

TEST(LinearResamplePlanTests, InterpolatesAtPixelCentres) {
    // Source and target sample points are taken at pixel centres and the ends are clamped.
    // Shrinking 4 to 2 reads source positions 0.5 and 2.5, giving 2 and 6. Growing 2 to 4 reads
    // -0.25, 0.25, 0.75 and 1.25, giving 4, 5, 7 and 8 after clamping. An empty input gives an
    // empty result, but a non-empty input whose length differs from the plan's source length
    // throws.
    EXPECT_EQ(makeLinearResamplePlan(4, 2).apply({1, 3, 5, 7}), (std::vector<float>{2, 6}));
    EXPECT_EQ(makeLinearResamplePlan(2, 4).apply({4, 8}), (std::vector<float>{4, 5, 7, 8}));
    EXPECT_TRUE(makeLinearResamplePlan(2, 4).apply({}).empty());
    EXPECT_THROW((void)makeLinearResamplePlan(4, 2).apply({1, 2}), std::invalid_argument);
}

TEST(OfflineReconstructionTests, OneWindowMapsFramesOneToOne) {
    auto segmentation = silentWindows({0.0});
    set(segmentation, 0, 0, 100, 300);
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaultConfig());
    // Local speaker 0 of the only window goes to centroid 0, so the turn is labelled S1 and
    // carries that centroid, converted to float, as its embedding.
    const auto segments = reconstruction.reconstruct(segmentation, {{0, -2, -2}}, {{1.0, 0.0}});
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].speakerId, "S1");
    EXPECT_FLOAT_EQ(segments[0].startTimeSeconds, float(100 * frameDuration));
    EXPECT_FLOAT_EQ(segments[0].endTimeSeconds, float(300 * frameDuration));
    EXPECT_FLOAT_EQ(segments[0].qualityScore, 1.0f);
    EXPECT_EQ(segments[0].embedding, (std::vector<float>{1.0f, 0.0f}));
}

TEST(OfflineReconstructionTests, OverlappingWindowsVoteOnSpeakerCount) {
    // Window 1 starts at 2 s: its frame f falls on global frame 118 + f.
    // Both windows see speaker 0 on global frames 200..399; only window 0
    // sees speaker 1 on 150..399. On 150..199 the average total activity is
    // 0.5, which counts as nobody (ties to even); on 200..399 it is 1.5,
    // which counts as two, so speaker 1 is kept there beside speaker 0.
    auto segmentation = silentWindows({0.0, 2.0});
    set(segmentation, 0, 0, 200, 400);
    set(segmentation, 1, 0, 200 - 118, 400 - 118);
    set(segmentation, 0, 1, 150, 400);
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaultConfig());
    // Both windows send local speaker 0 to centroid 0 and local speaker 1 to centroid 1.
    const auto segments = reconstruction.reconstruct(segmentation, {{0, 1, -2}, {0, 1, -2}}, {{1.0, 0.0}, {0.0, 1.0}});
    ASSERT_EQ(segments.size(), 2u);
    for (const auto& turn : segments) {
        EXPECT_NEAR(turn.startTimeSeconds, 200 * frameDuration, 1e-4) << turn.speakerId;
        EXPECT_NEAR(turn.endTimeSeconds, 400 * frameDuration, 1e-4) << turn.speakerId;
    }
    // The order of the two equal-length turns is not fixed, so the test only checks that one is S1
    // and the other S2.
    EXPECT_NE(segments[0].speakerId, segments[1].speakerId);
    EXPECT_TRUE(segments[0].speakerId == "S1" || segments[1].speakerId == "S1");
    EXPECT_TRUE(segments[0].speakerId == "S2" || segments[1].speakerId == "S2");
}

TEST(OfflineReconstructionTests, ZeroVoteRunsAreReembeddedOrKeepTheTieBreak) {
    // Local speaker 0 talks over frames 100..299 but no global speaker took
    // it: one speaker is heard and nobody voted, so the tie-break gives S1.
    // A short unvoted run (20 frames, 0.34 s) lies below the 0.4 s minimum.
    auto segmentation = silentWindows({0.0});
    set(segmentation, 0, 0, 100, 300);
    set(segmentation, 0, 1, 400, 420);
    const std::vector<std::vector<int>> table{{-2, -2, -2}};
    const std::vector<std::vector<double>> centroids{{1.0, 0.0}, {0.0, 1.0}};

    struct Case {
        const char* name;
        bool enabled;
        std::optional<std::vector<float>> embedding;
        const char* speaker;
        int calls;
    };
    // With re-embedding off, the callback is never called and the tie-break keeps S1. With it on,
    // the returned vector is compared with each centroid and the nearer one wins. A missing
    // vector, or one whose length differs from the centroids', keeps S1.
    const Case cases[] = {
        {"disabled", false, std::vector<float>{0.1f, 0.9f}, "S1", 0},
        {"closest to the second centroid", true, std::vector<float>{0.1f, 0.9f}, "S2", 1},
        {"closest to the first centroid", true, std::vector<float>{0.9f, 0.2f}, "S1", 1},
        {"embedding failed", true, std::nullopt, "S1", 1},
        {"not comparable", true, std::vector<float>{0.5f, 0.5f, 0.5f}, "S1", 1},
    };
    for (const Case& c : cases) {
        auto config = OfflineDiarizerConfig::defaultConfig();
        config.zeroVoteReembed.enabled = c.enabled;
        const OfflineReconstruction reconstruction(config);
        std::vector<std::pair<double, double>> calls;
        // The callback receives the run's start and end in seconds and records each request.
        const auto segments = reconstruction.reconstruct(segmentation, table, centroids, [&](double start, double end) {
            calls.emplace_back(start, end);
            return c.embedding;
        });
        // Only the 200-frame run is sent to the callback; the 20-frame run is too short to be.
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(c.calls)) << c.name;
        if (!calls.empty()) {
            EXPECT_NEAR(calls[0].first, 100 * frameDuration, 1e-9) << c.name;
            EXPECT_NEAR(calls[0].second, 300 * frameDuration, 1e-9) << c.name;
        }
        ASSERT_EQ(segments.size(), 1u) << c.name;
        EXPECT_EQ(segments[0].speakerId, c.speaker) << c.name;
        EXPECT_NEAR(segments[0].startTimeSeconds, 100 * frameDuration, 1e-4) << c.name;
        EXPECT_NEAR(segments[0].endTimeSeconds, 300 * frameDuration, 1e-4) << c.name;
    }

    // Frames 0-1 and 3-5 have a count of one and all-zero votes, so they form the half-open runs
    // [0,2) and [3,6). The zero count at frame 2 and the count of two at frame 6 lie outside both
    // runs.
    EXPECT_EQ(OfflineReconstruction::zeroVoteRuns({1, 1, 0, 1, 1, 1, 2},
                                                  std::vector<std::vector<double>>(7, {0.0, 0.0}), 0.5, 1.0),
              (std::vector<std::pair<int, int>>{{0, 2}, {3, 6}}));
    // Frame 1 carries a vote of 0.2, yet exactly one run is still reported for these trailing
    // values.
    EXPECT_TRUE(OfflineReconstruction::zeroVoteRuns({1, 1}, {{0.0}, {0.2}}, 0.5, 0.5).size() == 1u);
    // When both trailing values are zero, no run is reported at all.
    EXPECT_TRUE(OfflineReconstruction::zeroVoteRuns({1, 1}, {{0.0}, {0.0}}, 0.0, 0.0).empty());
}

TEST(OfflineReconstructionTests, DegenerateInputGivesNoSegments) {
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaultConfig());
    // With no windows, an empty table and a single centroid, the result is empty.
    auto none = silentWindows({});
    EXPECT_TRUE(reconstruction.reconstruct(none, {}, {{1.0}}).empty());
    auto zeroDuration = silentWindows({0.0});
    // A zero frame duration also yields no turns, even though speaker 0 is assigned.
    zeroDuration.frameDuration = 0.0;
    EXPECT_TRUE(reconstruction.reconstruct(zeroDuration, {{0, 0, 0}}, {{1.0}}).empty());
}

TEST(OfflineReconstructionTests, MergesOnlyNeighbouringTurnsOfOneSpeaker) {
    // The input is out of order; the turns are joined after ordering by start, because the 0.05 s
    // gap from 1 to 1.05 is within the 0.1 s limit, giving one turn from 0 to 3.
    const auto merged = OfflineReconstruction::mergeGaps({segment("S1", 1.05f, 3), segment("S1", 0, 1)}, 0.1);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_FLOAT_EQ(merged[0].startTimeSeconds, 0);
    EXPECT_FLOAT_EQ(merged[0].endTimeSeconds, 3);
    // An S2 turn starting at 0.5 sits between the two S1 turns in start order, so they stay apart
    // even though their gap is unchanged.
    const auto split =
        OfflineReconstruction::mergeGaps({segment("S1", 0, 1), segment("S2", 0.5f, 2), segment("S1", 1.05f, 3)}, 0.1);
    EXPECT_EQ(split.size(), 3u);
}

TEST(OfflineReconstructionTests, ExclusiveSegmentsTrimAndDropShortRemainders) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.postProcessing.exclusiveSegments = true;
    const OfflineReconstruction reconstruction(config);
    // S2 overlaps S1 from 0.5 to 1, so it is cut to start at 1. Its quality scales by the kept
    // share, 1.0 / 1.5, so 0.9 becomes 0.6.
    const auto trimmed = reconstruction.finalizeSegments({segment("S1", 0, 1), segment("S2", 0.5f, 2, 0.9f)});
    ASSERT_EQ(trimmed.size(), 2u);
    EXPECT_FLOAT_EQ(trimmed[1].startTimeSeconds, 1);
    EXPECT_NEAR(trimmed[1].qualityScore, 0.6, 1e-6);
    // Here S2 cut to start at 1 keeps only 0.6 s, which the default settings drop, leaving S1
    // alone.
    const auto dropped = reconstruction.finalizeSegments({segment("S1", 0, 1), segment("S2", 0.5f, 1.6f)});
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].speakerId, "S1");
}

// Embeddings of one speaker id are averaged element-wise: {1,3} and {3,5} give {2,4}, and a single
// embedding passes through unchanged.
TEST(OfflineReconstructionTests, SpeakerDatabaseAveragesEachSpeaker) {
    const auto database = OfflineReconstruction::buildSpeakerDatabase({TimedSpeakerSegment("S1", {1, 3}, 0, 1, 1),
                                                                       TimedSpeakerSegment("S1", {3, 5}, 1, 2, 1),
                                                                       TimedSpeakerSegment("S2", {7, 7}, 0, 1, 1)});
    EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 4}));
    EXPECT_EQ(database.at("S2"), (std::vector<float>{7, 7}));
}

TEST(OfflineClusteringStageTests, SpeakerCountConstraintsAreResolvedWithinTheAvailableEmbeddings) {
    struct Case {
        std::optional<int> exact, min, max;
        int available;
        SpeakerCountConstraints expected;
    };
    // Each expected value is {exact, min, max}. An exact count of 3 with 2 embeddings becomes 2.
    // Min 4 with max 2 collapses to 2. Min 0 is raised to 1 and a missing max becomes the 5
    // available. A range of 2 to 4 with 10 available is kept.
    const std::vector<Case> cases{
        {3, std::nullopt, std::nullopt, 2, {2, 2, 2}},
        {std::nullopt, 4, 2, 10, {2, 2, 2}},
        {std::nullopt, 0, std::nullopt, 5, {std::nullopt, 1, 5}},
        {std::nullopt, 2, 4, 10, {std::nullopt, 2, 4}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolveSpeakerCountConstraints(c.exact, c.min, c.max, c.available), c.expected) << c.available;
}

TEST(OfflineClusteringStageTests, ConstrainedAssignmentGivesEachCentroidOncePerChunk) {
    // Three local speakers of chunk 0 and two centroids: the weakest row is
    // left out; chunk 1 is solved on its own.
    const std::vector<std::vector<double>> scores{{0.9, 0.1}, {0.8, 0.7}, {0.2, 0.3}, {0.9, 0.1}};
    // Chunk 0 rows 0-2 compete for two centroids. Row 0 to centroid 0 and row 1 to centroid 1 give
    // the largest sum, 0.9 + 0.7 = 1.6, so row 2 gets -2. Row 3 belongs to chunk 1 and takes
    // centroid 0 again.
    EXPECT_EQ(constrainedChunkAssignment(scores, {0, 0, 0, 1}), (std::vector<int>{0, 1, -2, 0}));

    auto segmentation = silentWindows({0.0, 2.0});
    std::vector<TimedEmbedding> timed(5);
    timed[0].chunkIndex = 0, timed[0].speakerIndex = 1;
    timed[1].chunkIndex = 1, timed[1].speakerIndex = 2;
    timed[2].chunkIndex = 2, timed[2].speakerIndex = 0;  // no such chunk
    timed[3].chunkIndex = 0, timed[3].speakerIndex = 0;
    timed[4].chunkIndex = 1, timed[4].speakerIndex = 0;
    // Each label is written at its embedding's chunk and local speaker. The embedding pointing at
    // chunk 2 is ignored because only two windows exist. Label 2 is not below the last argument,
    // 2, and ends up as -2, the same as the explicit -2.
    EXPECT_EQ(chunkAssignmentTable(segmentation, timed, {1, 0, 0, 2, -2}, 2),
              (std::vector<std::vector<int>>{{-2, 1, -2}, {-2, -2, 0}}));
}

// Any NaN or infinity removes an embedding from the index list; when none is left, every index is
// returned instead of an empty list.
TEST(OfflineClusteringStageTests, NonFiniteEmbeddingsAreLeftOutUnlessAllAre) {
    std::vector<TimedEmbedding> timed(3);
    timed[0].embedding256 = {1, 2};
    timed[1].embedding256 = {std::numeric_limits<float>::quiet_NaN(), 2};
    timed[2].embedding256 = {1, std::numeric_limits<float>::infinity()};
    EXPECT_EQ(finiteEmbeddingIndices(timed), (std::vector<std::size_t>{0}));
    timed[0].embedding256 = {std::numeric_limits<float>::quiet_NaN(), 0};
    EXPECT_EQ(finiteEmbeddingIndices(timed), (std::vector<std::size_t>{0, 1, 2}));
}

SegmentationChunk chunkNumber(int index) {
    SegmentationChunk chunk;
    chunk.chunkIndex = index;
    return chunk;
}

// offer returns false while the stream accepts chunks and true once it no longer does. next
// returns queued chunks in order, then nothing after finish.
TEST(SegmentationChunkStreamTests, DeliversInOrderAndEndsWithTheFinishingError) {
    SegmentationChunkStream stream;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(stream.offer(chunkNumber(i)));
    stream.finish();
    // Offers after finish are refused, and the refused chunk 9 is not delivered.
    EXPECT_TRUE(stream.offer(chunkNumber(9)));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stream.next()->chunkIndex, i);
    EXPECT_FALSE(stream.next().has_value());

    // The error passed to the first finish is rethrown by next, and the later plain finish does
    // not clear it.
    SegmentationChunkStream failing;
    failing.finish(std::make_exception_ptr(std::runtime_error("boom")));
    failing.finish();  // only the first finish counts
    EXPECT_THROW((void)failing.next(), std::runtime_error);

    // After the reader cancels, offer reports that the chunk is not wanted.
    SegmentationChunkStream abandoned;
    abandoned.cancelReading();
    EXPECT_TRUE(abandoned.offer(SegmentationChunk{}));
}

}  // namespace
}  // namespace sonvex
