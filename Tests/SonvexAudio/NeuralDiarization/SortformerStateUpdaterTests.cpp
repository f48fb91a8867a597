/*
 * Exercises SortformerStateUpdater and SortformerStreamingState, the bookkeeping between model
 * runs. streamingUpdate reads the model's prediction rows for the valid cache, FIFO and chunk
 * frames, four speaker values per row. It returns the core rows as confirmed and the right-context
 * rows as tentative, and appends the chunk's core embeddings to the FIFO. In the default preset a
 * FIFO pushed past 40 rows hands its oldest spkcacheUpdatePeriod rows to the speaker cache, and a
 * cache pushed past 188 rows is compressed speaker by speaker with silence padding. The scoring,
 * boosting and silence-mean helpers are checked on their own, as is the rejection of short input
 * before the state changes.
 */
#include "SonvexAudio/NeuralDiarization/SortformerError.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerStateUpdater.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sonvex {
namespace {

// S speaker slots per prediction row and D values per embedding row; every buffer here is
// row-major with these strides.
constexpr std::int64_t S = SortformerConfig::numSpeakers;
constexpr std::int64_t D = SortformerConfig::preEncoderDims;

// Embeddings of frames whose first value is their id and the rest 0.
std::vector<float> embeddings(std::int64_t frames, float firstId) {
    std::vector<float> values(static_cast<std::size_t>(frames * D), 0.0f);
    for (std::int64_t f = 0; f < frames; ++f) {
        values[static_cast<std::size_t>(f * D)] = firstId + static_cast<float>(f);
    }
    return values;
}

// Predictions counting up from start in steps of 1/1024, so every slice is
// recognisable.
std::vector<float> countingPreds(std::int64_t values, float start = 0.0f) {
    std::vector<float> preds(static_cast<std::size_t>(values));
    for (std::int64_t i = 0; i < values; ++i) {
        // Multiples of 1/1024 this small are exact in float, so slices can be compared with
        // EXPECT_EQ.
        preds[static_cast<std::size_t>(i)] = start + static_cast<float>(i) / 1024.0f;
    }
    return preds;
}

std::vector<float> slice(const std::vector<float>& values, std::int64_t from, std::int64_t to) {
    return {values.begin() + from, values.begin() + to};
}

// The model's predictions for the current cache, FIFO and a chunk of 14
// frames.
std::vector<float> predsFor(const SortformerStreamingState& state, std::int64_t chunkFrames = 14) {
    // Rows for the valid cache, then the valid FIFO, then the chunk, the order in which
    // streamingUpdate reads them.
    return countingPreds(S * (state.spkcacheLength + state.fifoLength + chunkFrames));
}

TEST(SortformerStateUpdaterTests, FirstChunkSlicesCoreAndRightContext) {
    const SortformerStateUpdater updater(SortformerConfig::defaultPreset());
    SortformerStreamingState state(SortformerConfig::defaultPreset());
    const auto chunk = embeddings(14, 100.0f);
    const auto preds = countingPreds(56);
    // The final 1 and 7 are the left and right context in output frames; with 14 frames the chunk
    // has 1 left row, 6 core rows and 7 right rows.
    const auto result = updater.streamingUpdate(state, chunk, preds, 1, 7);
    // With an empty cache and FIFO the chunk starts at row 0: values 4 to 27 are rows 1 to 6, and
    // values 28 to 55 are rows 7 to 13.
    EXPECT_EQ(result.confirmed, slice(preds, 4, 28));
    EXPECT_EQ(result.tentative, slice(preds, 28, 56));
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(state.fifoLength, 6);
    // Only the core embeddings (rows 1 to 6) enter the FIFO, carrying their confirmed predictions.
    EXPECT_EQ(state.fifo, slice(chunk, D, 7 * D));
    EXPECT_EQ(state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_FALSE(state.spkcachePreds.has_value());
}

TEST(SortformerStateUpdaterTests, FifoOverflowMovesTheOldestFramesToTheCache) {
    const SortformerStateUpdater updater(SortformerConfig::defaultPreset());
    SortformerStreamingState state(SortformerConfig::defaultPreset());
    std::vector<float> lastPreds;
    for (int chunkIndex = 0; chunkIndex < 7; ++chunkIndex) {
        lastPreds = predsFor(state);
        // Chunk k's embeddings carry ids 100k to 100k + 13, so its core holds 100k + 1 to 100k +
        // 6.
        updater.streamingUpdate(state, embeddings(14, 100.0f * static_cast<float>(chunkIndex)), lastPreds, 1, 7);
    }
    // The seventh chunk brought the FIFO to 42: 31 frames moved on.
    EXPECT_EQ(state.spkcacheLength, 31);
    EXPECT_EQ(state.fifoLength, 11);
    EXPECT_EQ(state.spkcache.size(), static_cast<std::size_t>(31 * D));
    EXPECT_EQ(state.fifo.size(), static_cast<std::size_t>(11 * D));
    // Oldest first: chunk 0's core (ids 1...6), ..., then chunk 5's first frame.
    EXPECT_EQ(state.spkcache[0], 1.0f);
    EXPECT_EQ(state.spkcache[30 * D], 501.0f);
    EXPECT_EQ(state.fifo[0], 502.0f);
    // The cache keeps no predictions until it is compressed; the FIFO's are
    // the model's newest of its 5 remaining old frames plus the new core's.
    EXPECT_FALSE(state.spkcachePreds.has_value());
    ASSERT_TRUE(state.fifoPreds.has_value());
    // lastPreds had 36 FIFO rows, then the chunk from row 36: the 5 FIFO rows left are rows 31 to
    // 35, and the core is rows 37 to 42.
    auto expected = slice(lastPreds, S * 31, S * 36);
    const auto core = slice(lastPreds, S * 37, S * 43);
    expected.insert(expected.end(), core.begin(), core.end());
    EXPECT_EQ(*state.fifoPreds, expected);
}

TEST(SortformerStateUpdaterTests, AFifoFilledExactlyMovesNothing) {
    const SortformerStateUpdater updater(SortformerConfig::defaultPreset());
    SortformerStreamingState state(SortformerConfig::defaultPreset());
    state.fifo = embeddings(34, 0.0f);
    state.fifoLength = 34;
    // 34 old frames and a core of 6 make 40, the FIFO's size.
    updater.streamingUpdate(state, embeddings(14, 100.0f), predsFor(state), 1, 7);
    // Overflow needs more than 40 rows; reaching exactly 40 keeps the cache empty, with chunk id
    // 106 as the newest row.
    EXPECT_EQ(state.fifoLength, 40);
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_TRUE(state.spkcache.empty());
    EXPECT_EQ(state.fifo[39 * D], 106.0f);
    // One more core overflows it: the update period's 31 frames move on.
    updater.streamingUpdate(state, embeddings(14, 200.0f), predsFor(state), 1, 7);
    EXPECT_EQ(state.spkcacheLength, 31);
    // 46 rows less the 31 moved leave 15.
    EXPECT_EQ(state.fifoLength, 15);
}

TEST(SortformerStateUpdaterTests, PopTakesTheWholeFifoWhenThePeriodExceedsIt) {
    SortformerConfig config = SortformerConfig::defaultPreset();
    config.spkcacheUpdatePeriod = 50;  // assigned, so not clamped to 46
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    state.fifo = embeddings(36, 0.0f);
    state.fifoLength = 36;
    // 36 + 6 = 42 rows are fewer than the period of 50, so the whole FIFO moves, and its
    // prediction vector stays present but empty.
    updater.streamingUpdate(state, embeddings(14, 100.0f), predsFor(state), 1, 7);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_TRUE(state.fifo.empty());
    ASSERT_TRUE(state.fifoPreds.has_value());
    EXPECT_TRUE(state.fifoPreds->empty());
    EXPECT_EQ(state.spkcacheLength, 42);
    EXPECT_EQ(state.spkcache[41 * D], 106.0f);
}

TEST(SortformerStateUpdaterTests, FirstCompressionKeepsEverySpeakerWithItsSilenceRows) {
    const SortformerStateUpdater updater(SortformerConfig::defaultPreset());
    SortformerStreamingState state(SortformerConfig::defaultPreset());
    state.spkcache = embeddings(170, 0.0f);
    state.spkcacheLength = 170;
    state.fifo = embeddings(40, 170.0f);
    state.fifoLength = 40;
    state.fifoPreds = std::vector<float>(40 * S, 0.0f);  // replaced by the model's
    std::fill(state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.end(), 7.0f);
    // The model sees frame t as speaker t mod 4: 0.9 for the cache rows,
    // 0.8 for the FIFO rows.
    std::vector<float> preds(static_cast<std::size_t>(S * (170 + 40 + 14)), 0.05f);
    for (std::int64_t t = 0; t < 210; ++t) {
        preds[static_cast<std::size_t>(t * S + t % S)] = t < 170 ? 0.9f : 0.8f;
    }
    // The FIFO reaches 46 and hands 31 rows (ids 170 to 200) to the cache; 170 + 31 = 201 exceeds
    // 188, so the cache is compressed in the same call.
    updater.streamingUpdate(state, embeddings(14, 1000.0f), preds, 1, 7);

    ASSERT_EQ(state.spkcacheLength, 188);
    ASSERT_EQ(state.spkcache.size(), static_cast<std::size_t>(188 * D));
    ASSERT_TRUE(state.spkcachePreds.has_value());
    ASSERT_EQ(state.spkcachePreds->size(), static_cast<std::size_t>(188 * S));
    EXPECT_EQ(state.fifoLength, 15);
    // Speaker by speaker: its frames in time order, then its 3 silence rows.
    // Every speaker's 33 strongest frames are kept; the 44 other places go to
    // the best remaining scores (the older 0.9 frames, then the newest 0.8
    // frames, lower speakers first on ties): 33 + 10 + 4 for speaker 0,
    // 33 + 10 + 2 for speaker 1, 33 + 9 for speakers 2 and 3.
    const std::vector<std::int64_t> speechFrames = {47, 45, 42, 42};
    // slot walks the compressed cache in order, and ids are read back from each row's first value.
    std::int64_t slot = 0;
    for (std::int64_t k = 0; k < S; ++k) {
        SCOPED_TRACE(k);
        float previous = -1.0f;
        for (std::int64_t n = 0; n < speechFrames[static_cast<std::size_t>(k)]; ++n, ++slot) {
            const float id = state.spkcache[static_cast<std::size_t>(slot * D)];
            const auto frame = static_cast<std::int64_t>(id);
            EXPECT_EQ(frame % S, k);
            EXPECT_GT(id, previous);
            previous = id;
            // The model's rows for the old cache frames, the popped frames'
            // own predictions for the new ones.
            EXPECT_EQ((*state.spkcachePreds)[static_cast<std::size_t>(slot * S + k)], frame < 170 ? 0.9f : 0.8f);
        }
        // Each speaker's block ends in 3 rows holding the silence mean (7 in the first and last
        // place) with zero predictions, 12 of the 188 rows in all.
        for (std::int64_t n = 0; n < 3; ++n, ++slot) {
            EXPECT_EQ(state.spkcache[static_cast<std::size_t>(slot * D)], 7.0f);
            EXPECT_EQ(state.spkcache[static_cast<std::size_t>(slot * D + D - 1)], 7.0f);
            for (std::int64_t s = 0; s < S; ++s) {
                EXPECT_EQ((*state.spkcachePreds)[static_cast<std::size_t>(slot * S + s)], 0.0f);
            }
        }
    }
    // 47 + 45 + 42 + 42 speech rows and 12 silence rows fill all 188.
    EXPECT_EQ(slot, 188);
    // Speaker 0's newest frames made it in; speaker 2's did not.
    EXPECT_EQ(state.spkcache[46 * D], 200.0f);
    EXPECT_EQ(state.spkcache[(47 + 3 + 45 + 3 + 41) * D], 166.0f);
}

TEST(SortformerStateUpdaterTests, CacheWithoutSpeechBecomesSilence) {
    const SortformerStateUpdater updater(SortformerConfig::defaultPreset());
    SortformerStreamingState state(SortformerConfig::defaultPreset());
    state.spkcache = embeddings(200, 0.0f);
    state.spkcacheLength = 200;
    // Every prediction is 0.5, and no speech row survives: all 188 become the silence mean with
    // zero predictions.
    state.spkcachePreds = std::vector<float>(200 * S, 0.5f);
    std::fill(state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.end(), -2.0f);
    updater.compressSpeakerCache(state);
    ASSERT_EQ(state.spkcacheLength, 188);
    EXPECT_EQ(state.spkcache, std::vector<float>(188 * D, -2.0f));
    EXPECT_EQ(state.spkcachePreds, std::vector<float>(188 * S, 0.0f));
}

TEST(SortformerStateUpdaterTests, SilentFramesFeedTheSilenceMean) {
    const SortformerStateUpdater updater(SortformerConfig::defaultPreset());
    SortformerStreamingState state(SortformerConfig::defaultPreset());
    struct Row {
        std::vector<float> preds;
        float value;
        float mean;
        std::int64_t count;
    };
    const std::vector<Row> rows = {
        {{0.05f, 0.05f, 0.05f, 0.04f}, 2.0f, 2.0f, 1},  // 0.19: silent
        {{0.1f, 0.1f, 0.0f, 0.0f}, 50.0f, 2.0f, 1},     // exactly 0.2: not silent
        {{0.0f, 0.0f, 0.0f, 0.0f}, 4.0f, 3.0f, 2},
        {{0.9f, 0.0f, 0.0f, 0.0f}, 50.0f, 3.0f, 2},
    };
    // Only silent frames update the running mean: 2 then 4 give (2 + 4) ÷ 2 = 3, while non-silent
    // frames leave mean and count alone.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<float> frame(static_cast<std::size_t>(D), rows[i].value);
        updater.updateSilenceProfile(state, frame, rows[i].preds, 1);
        EXPECT_EQ(state.meanSilenceEmbedding[0], rows[i].mean);
        EXPECT_EQ(state.meanSilenceEmbedding[D - 1], rows[i].mean);
        EXPECT_EQ(state.silenceFrameCount, rows[i].count);
    }
}

TEST(SortformerStateUpdaterTests, BoostTieGoesToTheEarlierFrame) {
    const SortformerStateUpdater updater(SortformerConfig::defaultPreset());
    const float off = -std::numeric_limits<float>::infinity();
    // Speaker 0 over four frames: 3, 2, 2 and a disabled one; the others off.
    std::vector<float> scores = {3, off, off, off, 2, off, off, off, 2, off, off, off, off, off, off, off};
    // Only speaker 0's two highest scores gain 1.0: 3 becomes 4 and the first 2 becomes 3, while
    // the later tied 2 stays; -inf entries are never raised.
    updater.boostTopKScores(scores, 4, 2, 1.0f);
    EXPECT_EQ(scores[0], 4.0f);
    EXPECT_EQ(scores[4], 3.0f);
    EXPECT_EQ(scores[8], 2.0f);
    EXPECT_EQ(scores[12], off);
    EXPECT_EQ(scores[1], off);
}

TEST(SortformerStateUpdaterTests, ScoresFollowTheLogOdds) {
    const SortformerStateUpdater updater(SortformerConfig::defaultPreset());
    const std::vector<float> preds = {0.9f, 0.1f, 0.0f, 1.0f};
    const auto scores = updater.logPredScores(preds);
    // b(p) is log(1 − p) with p clamped to [0, 0.75]; sumB sums it over the frame's four speakers.
    const auto b = [](float p) { return std::log(1.0f - std::min(std::max(p, 0.0f), 0.75f)); };
    const float sumB = b(0.9f) + b(0.1f) + b(0.0f) + b(1.0f);
    // Each score is log(max(p, 0.25)) − b(p) + 0.6931472 + sumB: p = 0.1 and p = 0 take the 0.25
    // floor, and p = 1 gives 0 − log(0.25).
    EXPECT_FLOAT_EQ(scores[0], std::log(0.9f) - b(0.9f) + 0.6931472f + sumB);
    EXPECT_FLOAT_EQ(scores[1], std::log(0.25f) - b(0.1f) + 0.6931472f + sumB);
    EXPECT_FLOAT_EQ(scores[2], std::log(0.25f) + 0.6931472f + sumB);
    EXPECT_FLOAT_EQ(scores[3], -std::log(0.25f) + 0.6931472f + sumB);
    EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f}), std::vector<float>{0.5f});
}

TEST(SortformerStateUpdaterTests, ShortInputsAreRejectedBeforeTheStateChanges) {
    const SortformerStateUpdater updater(SortformerConfig::defaultPreset());
    struct Row {
        std::int64_t cacheFrames, fifoFrames, chunkFrames, predCount;
        SortformerError::Kind kind;
        const char* message;
    };
    using K = SortformerError::Kind;
    // Traced: the FIFO check needs (1 + 2) × 4 = 12 values, and the chunk check needs (1 left + 6
    // core) × 4 = 28. The tentative check needs all 14 chunk rows, 56, plus any cache and FIFO
    // rows before them: 12 + 56 = 68.
    const std::vector<Row> rows = {
        {1, 2, 14, 11, K::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for FIFO in streaming update: 12 < 11"},
        {0, 0, 14, 27, K::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for chunk in streaming update: 28 < 27"},
        {0, 0, 14, 55, K::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 56 < 55"},
        {1, 2, 14, 67, K::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 68 < 67"},
        // Fewer output frames than the two contexts.
        {0, 0, 7, 56, K::insufficientChunkLength,
         "Insufficient chunk length: Chunk of 7 frames is shorter than its context (left 1, right 7)"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        SortformerStreamingState state(SortformerConfig::defaultPreset());
        state.spkcache = embeddings(rows[i].cacheFrames, 0.0f);
        state.spkcacheLength = rows[i].cacheFrames;
        state.fifo = embeddings(rows[i].fifoFrames, 10.0f);
        state.fifoLength = rows[i].fifoFrames;
        state.fifoPreds = std::vector<float>(static_cast<std::size_t>(rows[i].fifoFrames * S), 0.5f);
        const auto before = state.fifoPreds;
        try {
            updater.streamingUpdate(state, embeddings(rows[i].chunkFrames, 100.0f),
                                    countingPreds(rows[i].predCount, 0.25f), 1, 7);
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.kind(), rows[i].kind);
            EXPECT_STREQ(error.what(), rows[i].message);
        }
        // A throwing call leaves the FIFO and cache lengths and the FIFO predictions as they were.
        EXPECT_EQ(state.fifoLength, rows[i].fifoFrames);
        EXPECT_EQ(state.fifoPreds, before);
        EXPECT_EQ(state.spkcacheLength, rows[i].cacheFrames);
    }
}

TEST(SortformerStateUpdaterTests, CleanupEmptiesTheState) {
    SortformerStreamingState state(SortformerConfig::defaultPreset());
    // The constructor reserves room for a full cache plus one update period (188 + 31 rows) and a
    // full FIFO plus one core (40 + 6), and starts the silence mean at D zeros.
    EXPECT_GE(state.spkcache.capacity(), static_cast<std::size_t>((188 + 31) * D));
    EXPECT_GE(state.fifo.capacity(), static_cast<std::size_t>((40 + 6) * D));
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(D, 0.0f));
    state.fifoPreds = std::vector<float>{1.0f};
    state.fifoLength = 3;
    // cleanup releases the buffers' memory, not just their contents, and resets the lengths and
    // FIFO predictions.
    state.cleanup();
    EXPECT_TRUE(state.meanSilenceEmbedding.empty());
    EXPECT_EQ(state.fifo.capacity(), 0u);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_FALSE(state.fifoPreds.has_value());
}

}  // namespace
}  // namespace sonvex
