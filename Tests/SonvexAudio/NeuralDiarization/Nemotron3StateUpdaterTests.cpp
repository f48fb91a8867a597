// The Nemotron 3 FIFO and speaker-cache update on hand-made model outputs.

#include "SonvexAudio/NeuralDiarization/Nemotron3Error.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3StateUpdater.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sonvex {
namespace {

// Each encoder prediction row expands to U rows of 10 ms predictions; highRes arrays below have
// rows × U × S values.
constexpr std::int64_t S = Nemotron3Config::numSpeakers;
constexpr std::int64_t D = Nemotron3Config::preEncoderDims;
constexpr std::int64_t U = Nemotron3Config::upsampleFactor;
// The silence embedding is filled with this value, so silence rows that the update inserts into
// the cache can be told apart from frame rows by dimension 0.
constexpr float silenceMark = -1.0f;

// A model output whose embedding row i carries `firstFrame + i` in
// dimension 0, and whose prediction rows come from `speakerOf` (the slot at
// 0.9, the rest 0; -1 for none).
struct Output {
    // chunkEncFrames rows of D values; only dimension 0, the frame tag, is non-zero.
    std::vector<float> embeddings;
    // packedFrames rows of S values.
    std::vector<float> predictions;
    // packedFrames × U rows of S values, each encoder row's slot repeated over its U rows.
    std::vector<float> highRes;
};

// The prediction arrays cover every packedFrames row while the embeddings cover only the chunk's
// rows. Row r is indexed by position in the packed sequence (cache, FIFO, then chunk), not by
// chunk row.
template <class SpeakerOf>
Output output(const Nemotron3Config& config, std::int64_t firstFrame, SpeakerOf speakerOf) {
    const std::int64_t rows = config.packedFrames();
    Output out;
    out.embeddings.assign(static_cast<std::size_t>(config.chunkEncFrames() * D), 0.0f);
    for (std::int64_t i = 0; i < config.chunkEncFrames(); ++i) {
        out.embeddings[static_cast<std::size_t>(i * D)] = static_cast<float>(firstFrame + i);
    }
    out.predictions.assign(static_cast<std::size_t>(rows * S), 0.0f);
    out.highRes.assign(static_cast<std::size_t>(rows * U * S), 0.0f);
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t speaker = speakerOf(r);
        if (speaker < 0) continue;
        out.predictions[static_cast<std::size_t>(r * S + speaker)] = 0.9f;
        for (std::int64_t u = 0; u < U; ++u) out.highRes[static_cast<std::size_t>((r * U + u) * S + speaker)] = 0.9f;
    }
    return out;
}

// All D values of the silence embedding are silenceMark.
Nemotron3StateUpdater updater(const Nemotron3Config& config) {
    return Nemotron3StateUpdater(config, std::vector<float>(static_cast<std::size_t>(D), silenceMark));
}

// Reads dimension 0 of a row, which output() and the tests use as a frame tag.
float frameOf(const std::vector<float>& embeddings, std::int64_t row) {
    return embeddings[static_cast<std::size_t>(row * D)];
}

// With a chunk of 380 rows and a right context of 40, 340 frames are core. The FIFO keeps the last
// 40 (frames 300-339), so 300 frames are popped and the cache is compressed in the same call.
TEST(Nemotron3StateUpdaterTest, OfflineFirstChunkPopsThreeHundredAndCompressesAtOnce) {
    const auto& config = Nemotron3Config::offline();
    Nemotron3StreamingState state(config);
    // Frames 0-149 speaker 0, 150-339 speaker 1.
    const auto out = output(config, 0, [](std::int64_t r) { return r < 150 ? 0 : (r < 340 ? 1 : -1); });
    const auto result = updater(config).update(state, out.embeddings, 380, out.predictions, out.highRes, 0, 40);

    // (380 - 0 - 40) × U high-resolution frames are reported.
    EXPECT_EQ(result.frameCount, 340 * U);
    EXPECT_EQ(result.probabilities.size(), static_cast<std::size_t>(340 * U * S));
    EXPECT_EQ(state.fifoLength, 40);
    for (std::int64_t i = 0; i < 40; ++i) EXPECT_EQ(frameOf(state.fifo, i), 300 + i);
    // FIFO row 39 is frame 339, which output() assigned to speaker 1.
    EXPECT_EQ(state.fifoPreds[static_cast<std::size_t>(39 * S + 1)], 0.9f);
    ASSERT_TRUE(state.spkcacheCompressed);
    ASSERT_EQ(state.spkcacheLength, 264);

    // Speaker 0 keeps all its frames; speaker 1 its boosted newest frames
    // (264-299, beyond the capacity) and, among its equal scores, the
    // earliest ones; each block ends with its silence row, and speakers 2-7
    // contribute only theirs.
    std::vector<float> expected;
    for (int f = 0; f < 150; ++f) expected.push_back(static_cast<float>(f));
    expected.push_back(silenceMark);
    for (int f = 150; f < 220; ++f) expected.push_back(static_cast<float>(f));
    for (int f = 264; f < 300; ++f) expected.push_back(static_cast<float>(f));
    expected.push_back(silenceMark);
    for (int k = 2; k < S; ++k) expected.push_back(silenceMark);
    // 150 + 1 + 70 + 36 + 1 + 6 = 264, the compressed cache length.
    ASSERT_EQ(expected.size(), 264u);
    for (std::int64_t row = 0; row < 264; ++row) {
        EXPECT_EQ(frameOf(state.spkcache, row), expected[static_cast<std::size_t>(row)]) << row;
        const bool silent = expected[static_cast<std::size_t>(row)] == silenceMark;
        float sum = 0;
        for (std::int64_t k = 0; k < S; ++k) sum += state.spkcachePreds[static_cast<std::size_t>(row * S + k)];
        // Frame rows carry their one 0.9 slot and silence rows carry no probability.
        EXPECT_FLOAT_EQ(sum, silent ? 0.0f : 0.9f) << row;
    }
}

TEST(Nemotron3StateUpdaterTest, FastPopsTheUpdatePeriodWhenTheFifoOverflows) {
    const auto& config = Nemotron3Config::fast();
    Nemotron3StreamingState state(config);
    // The FIFO holds 36 rows tagged 1000 + i, so they can be followed into the cache.
    state.fifoLength = 36;
    for (std::int64_t i = 0; i < 36; ++i) state.fifo[static_cast<std::size_t>(i * D)] = 1000.0f + static_cast<float>(i);
    const auto out = output(config, 0, [](std::int64_t r) { return r < 36 ? 2 : 3; });
    // 13 rows minus a right context of 4 give 9 new frames; 36 + 9 = 45 exceed the 40-row FIFO.
    const auto result = updater(config).update(state, out.embeddings, 13, out.predictions, out.highRes, 0, 4);

    EXPECT_EQ(result.frameCount, 9 * U);
    // Forty rows move: the 36 old FIFO rows and new frames 0-3. That leaves frames 4-8, five rows,
    // in the FIFO.
    EXPECT_EQ(state.spkcacheLength, 40);
    EXPECT_FALSE(state.spkcacheCompressed);
    for (std::int64_t i = 0; i < 36; ++i) EXPECT_EQ(frameOf(state.spkcache, i), 1000 + i);
    for (std::int64_t i = 36; i < 40; ++i) EXPECT_EQ(frameOf(state.spkcache, i), i - 36);
    // The model's fresh view of the FIFO frames travels with them.
    EXPECT_EQ(state.spkcachePreds[static_cast<std::size_t>(0 * S + 2)], 0.9f);
    EXPECT_EQ(state.spkcachePreds[static_cast<std::size_t>(39 * S + 3)], 0.9f);
    ASSERT_EQ(state.fifoLength, 5);
    for (std::int64_t i = 0; i < 5; ++i) EXPECT_EQ(frameOf(state.fifo, i), 4 + i);
    // Row 5 is cleared after the shift, so no data from before the shift remains past the FIFO
    // length.
    EXPECT_EQ(frameOf(state.fifo, 5), 0.0f);
}

TEST(Nemotron3StateUpdaterTest, AFifoFilledExactlyMovesNothing) {
    const auto& config = Nemotron3Config::fast();
    Nemotron3StreamingState state(config);
    state.fifoLength = 31;
    for (std::int64_t i = 0; i < 31; ++i) state.fifo[static_cast<std::size_t>(i * D)] = 1000.0f + static_cast<float>(i);
    const auto out = output(config, 0, [](std::int64_t) { return 1; });
    updater(config).update(state, out.embeddings, 13, out.predictions, out.highRes, 0, 4);
    // 31 old frames and 9 new make 40, the FIFO's size: nothing moves on.
    EXPECT_EQ(state.spkcacheLength, 0);
    ASSERT_EQ(state.fifoLength, 40);
    EXPECT_EQ(frameOf(state.fifo, 0), 1000.0f);
    // The last row is new frame 8, the ninth core frame.
    EXPECT_EQ(frameOf(state.fifo, 39), 8.0f);
}

TEST(Nemotron3StateUpdaterTest, AChunkWithoutValidFramesMovesTheWholeFifo) {
    const auto& config = Nemotron3Config::fast();
    Nemotron3StreamingState state(config);
    state.fifoLength = 7;
    for (std::int64_t i = 0; i < 7; ++i) state.fifo[static_cast<std::size_t>(i * D)] = 500.0f + static_cast<float>(i);
    const auto out = output(config, 0, [](std::int64_t) { return 0; });
    // A chunk length of 0 with no contexts adds no frames and yields no probabilities, yet the
    // whole 7-row FIFO is moved into the cache.
    const auto result = updater(config).update(state, out.embeddings, 0, out.predictions, out.highRes, 0, 0);
    EXPECT_EQ(result.frameCount, 0);
    EXPECT_TRUE(result.probabilities.empty());
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_EQ(state.spkcacheLength, 7);
    EXPECT_EQ(frameOf(state.spkcache, 6), 506.0f);
    EXPECT_EQ(frameOf(state.fifo, 0), 0.0f);
}

TEST(Nemotron3StateUpdaterTest, OutputsShorterThanTheContractAreRefusedBeforeTheStateChanges) {
    const auto& config = Nemotron3Config::fast();
    Nemotron3StreamingState state(config);
    state.fifoLength = 20;
    const auto out = output(config, 0, [](std::int64_t) { return 0; });
    const auto before = state.fifo;
    // Keeps the first `count` values, or none when `count` is not below the size.
    const auto shortBy = [](std::vector<float> values, std::size_t count) {
        values.resize(values.size() > count ? count : 0);
        return values;
    };
    const auto u = updater(config);
    struct Case {
        const char* what;
        std::vector<float> embeddings, predictions, highRes;
        std::int64_t lc, rc;
    };
    // With 20 FIFO rows and 9 core frames, 29 rows are in use: predictions stop one row short, and
    // 10 ms predictions one value short. Embeddings have 8 of 13 rows, contexts total 14 > 13, and
    // one context is negative.
    const std::vector<Case> cases = {
        {"predictions", out.embeddings, shortBy(out.predictions, 28 * S), out.highRes, 0, 4},
        {"10 ms predictions", out.embeddings, out.predictions, shortBy(out.highRes, 29 * U * S - 1), 0, 4},
        {"embeddings", shortBy(out.embeddings, 8 * D), out.predictions, out.highRes, 0, 4},
        {"contexts", out.embeddings, out.predictions, out.highRes, 10, 4},
        {"negative context", out.embeddings, out.predictions, out.highRes, -1, 4},
    };
    for (const auto& c : cases) {
        try {
            u.update(state, c.embeddings, 13, c.predictions, c.highRes, c.lc, c.rc);
            ADD_FAILURE() << c.what << " accepted";
        } catch (const Nemotron3Error& error) {
            EXPECT_EQ(error.kind(), Nemotron3Error::Kind::inferenceFailed) << c.what;
        }
        EXPECT_EQ(state.fifoLength, 20) << c.what;
        EXPECT_EQ(state.spkcacheLength, 0) << c.what;
        // Each refusal must leave the FIFO length, cache length and FIFO contents exactly as
        // before.
        EXPECT_EQ(state.fifo, before) << c.what;
    }
}

TEST(Nemotron3StateUpdaterTest, ScoresFollowTheClippedLogRule) {
    auto config = Nemotron3Config::fast();
    const auto u = updater(config);
    std::vector<float> preds(static_cast<std::size_t>(S), 0.0f);
    preds[0] = 0.9f;
    preds[1] = 0.1f;
    // One row of S predictions. Per the expectations, each score is ln p - ln(1 - p) plus the
    // row's sum of ln(1 - p) plus ln 2, with both logs floored at ln 0.25.
    const auto scores = u.scores(preds, 1);
    // lq of slot 0 is ln 0.25 (clipped), the others ln 0.9 and ln 1.
    const float sum = std::log(0.25f) + std::log(0.9f);
    EXPECT_FLOAT_EQ(scores[0], std::log(0.9f) - std::log(0.25f) + sum + 0.6931472f);
    EXPECT_FLOAT_EQ(scores[1], std::log(0.25f) - std::log(0.9f) + sum + 0.6931472f);
    EXPECT_FLOAT_EQ(scores[2], std::log(0.25f) + sum + 0.6931472f);
}

}  // namespace
}  // namespace sonvex
