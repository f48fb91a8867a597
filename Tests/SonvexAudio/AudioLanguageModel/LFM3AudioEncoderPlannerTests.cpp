/*
 * Tests LFM3AudioEncoderPlanner, which cuts band-major log-mel blocks into encoder calls of at
 * most T rows (8 frames each). Each call carries 8 context frames, the mel columns, half- and
 * quarter-resolution validity masks, and an attention mask over 31 cache slots plus its own rows.
 * Non-final blocks yield only full calls and keep leftovers. Final planning flushes the rest and
 * ends the planner. Also tests LFM3AudioEmbeddingTable.writeRows, which expands token ids into
 * half-float rows and splices in audio rows at placeholder ids, with a cursor carried across
 * calls.
 */
#include "Platform/ML/Float16.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioEmbeddingTable.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioEncoderPlanner.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"

#include <gtest/gtest.h>

#include <random>

namespace sonvex {
namespace {

// Frames whose value names them: band b of frame t is t + b / 1000.
LFM3AudioMelBuffer numbered(std::int64_t first, std::int64_t frames) {
    // Band-major layout: all frames of band 0, then of band 1, so band b of frame t sits at b *
    // frames + t.
    LFM3AudioMelBuffer block;
    block.frames = frames;
    block.data.resize(static_cast<std::size_t>(128 * frames));
    for (std::int64_t b = 0; b < 128; ++b) {
        for (std::int64_t t = 0; t < frames; ++t)
            block.data[b * frames + t] = static_cast<float>(first + t) + b / 1000.0f;
    }
    return block;
}

std::vector<std::int64_t> rowsOf(const std::vector<LFM3AudioEncoderCall>& calls) {
    std::vector<std::int64_t> rows;
    for (const auto& call : calls) rows.push_back(call.outputRows);
    return rows;
}

// Positions where a mask row is 0.
std::vector<std::int64_t> allowed(const LFM3AudioEncoderCall& call, std::int64_t t, std::int64_t row) {
    std::vector<std::int64_t> columns;
    for (std::int64_t j = 0; j < 31 + t; ++j) {
        const float value = call.mask[row * (31 + t) + j];
        EXPECT_TRUE(value == 0.0f || value == -30000.0f);
        if (value == 0.0f) columns.push_back(j);
    }
    return columns;
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> values;
    for (std::int64_t i = from; i < to; ++i) values.push_back(i);
    return values;
}

TEST(LFM3AudioEncoderPlanner, CutsBlocksIntoCalls) {
    struct Step {
        std::int64_t frames;
        bool final;
        std::vector<std::int64_t> rows;
    };
    struct Case {
        const char* name;
        std::int64_t t;
        std::vector<Step> steps;
    };
    // Non-final plans give only full calls of 8T frames; final plans give ceil(pending / 8) rows.
    // In "leftovers", 100 frames give 12 rows with 4 frames waiting, 104 then give 12 with 8
    // waiting, and the final 17 give 3. In T 375, 4000 frames give 500 rows, split 375 + 125. A
    // final with nothing pending still yields one empty call, but only the first time.
    const std::vector<Case> cases = {
        {"8 frames make a row", 12, {{8, true, {1}}}},
        {"9 frames make two", 12, {{9, true, {2}}}},
        {"96 frames non-final are one full call", 12, {{96, false, {12}}, {0, true, {0}}}},
        {"exactly 8T pending at the end is one final call", 12, {{50, false, {}}, {46, true, {12}}}},
        {"nothing left and no call: one empty call", 12, {{0, true, {0}}}},
        {"leftovers wait for the next block", 12, {{100, false, {12}}, {100, false, {12}}, {9, true, {3}}}},
        {"after the final step nothing more", 12, {{8, true, {1}}, {96, true, {}}, {96, false, {}}}},
        {"offline 4000 frames with T 375", 375, {{4000, true, {375, 125}}}},
        {"one row per call", 1, {{20, true, {1, 1, 1}}}},
    };
    for (const auto& [name, t, steps] : cases) {
        LFM3AudioEncoderPlanner planner(t);
        std::int64_t next = 0;
        std::int64_t rows = 0;
        for (const auto& [frames, final, expected] : steps) {
            const auto calls = planner.plan(numbered(next, frames), final);
            next += frames;
            EXPECT_EQ(rowsOf(calls), expected) << name;
            for (const auto& call : calls) rows += call.outputRows;
        }
        // tokens() must equal the sum of rows over every call the planner returned.
        EXPECT_EQ(planner.tokens(), rows) << name;
    }
    // A row count of zero is rejected when the planner is built.
    EXPECT_THROW(LFM3AudioEncoderPlanner(0), std::invalid_argument);
}

TEST(LFM3AudioEncoderPlanner, CallInputsCarryContextMasksAndFrames) {
    const std::int64_t t = 12;
    // 104 columns per call: 8 context frames, then 96 frames of the call itself.
    const std::int64_t columns = 8 * t + 8;
    LFM3AudioEncoderPlanner planner(t);
    // 404 frames: four full calls of 96 frames, then 20 frames giving ceil(20 / 8) = 3 rows.
    const auto calls = planner.plan(numbered(0, 96 * 4 + 20), true);
    ASSERT_EQ(rowsOf(calls), (std::vector<std::int64_t>{12, 12, 12, 12, 3}));
    for (std::size_t c = 0; c < calls.size(); ++c) {
        const auto& call = calls[c];
        ASSERT_EQ(call.mel.size(), static_cast<std::size_t>(128 * columns));
        ASSERT_EQ(call.m1.size(), static_cast<std::size_t>(4 * t + 4));
        ASSERT_EQ(call.m2.size(), static_cast<std::size_t>(2 * t + 2));
        ASSERT_EQ(call.mask.size(), static_cast<std::size_t>(t * (31 + t)));
        const std::int64_t firstFrame = static_cast<std::int64_t>(c) * 96;
        const std::int64_t frames = c == 4 ? 20 : 96;
        for (const std::int64_t b : {0, 77, 127}) {
            for (std::int64_t col = 0; col < columns; ++col) {
                const std::int64_t frame = firstFrame - 8 + col;  // context columns come first
                // The first call's context columns are zero, since nothing came before; a short
                // call is zero-padded past its frames.
                const bool real = (c > 0 || col >= 8) && col < 8 + frames;
                const float expected = real ? static_cast<float>(frame) + b / 1000.0f : 0.0f;
                EXPECT_EQ(call.mel[b * columns + col], expected) << c << " " << b << " " << col;
            }
        }
        // The first call's masks start after the empty context.
        const std::int64_t real = c == 0 ? frames : frames + 8;
        const std::int64_t start = c == 0 ? 8 : 0;
        for (std::int64_t i = 0; i < 4 * t + 4; ++i) {
            // m1 is at half resolution: ceil(real / 2) ones starting at start / 2. For the first
            // call that is 48 ones from entry 4; for a later full call, 52 from 0.
            EXPECT_EQ(call.m1[i], i >= start / 2 && i < start / 2 + (real + 1) / 2 ? 1.0f : 0.0f) << c << " m1 " << i;
        }
        for (std::int64_t i = 0; i < 2 * t + 2; ++i) {
            // m2 is at quarter resolution: ceil(real / 4) ones starting at start / 4, so the first
            // call's run starts at entry 2.
            EXPECT_EQ(call.m2[i], i >= start / 4 && i < start / 4 + (real + 3) / 4 ? 1.0f : 0.0f) << c << " m2 " << i;
        }
    }
    EXPECT_EQ(calls[0].m1[3], 0.0f);
    EXPECT_EQ(calls[0].m1[4], 1.0f);
    EXPECT_EQ(calls[0].m2[1], 0.0f);
    EXPECT_EQ(calls[0].m2[2], 1.0f);

    // Attention: the first call sees only its own rows; from 31 rows on,
    // row i sees cache slots i..30 and its own rows up to itself.
    for (std::int64_t i = 0; i < t; ++i) EXPECT_EQ(allowed(calls[0], t, i), range(31, 31 + i + 1)) << i;
    for (std::int64_t i = 0; i < t; ++i) {
        // Second call: 12 rows held, in slots 19..30.
        std::vector<std::int64_t> expected = range(19, 31);
        for (std::int64_t j = 31; j <= 31 + i; ++j) expected.push_back(j);
        EXPECT_EQ(allowed(calls[1], t, i), expected) << i;
    }
    // By the fourth call 36 rows are held, more than the 31 slots, so row i sees slots i through
    // 30 plus own rows 31 through 31 + i: 32 rows for every i.
    for (const std::size_t c : {std::size_t{3}, std::size_t{4}}) {
        for (std::int64_t i = 0; i < t; ++i) {
            std::vector<std::int64_t> expected = range(i, 31);
            for (std::int64_t j = 31; j <= 31 + i; ++j) expected.push_back(j);
            EXPECT_EQ(allowed(calls[c], t, i), expected) << c << " " << i;
        }
    }
}

TEST(LFM3AudioEncoderPlanner, WideCallsSeeAWindowOf32Rows) {
    LFM3AudioEncoderPlanner planner(96);
    const auto calls = planner.plan(numbered(0, 768), true);
    ASSERT_EQ(calls.size(), 1u);
    for (const std::int64_t i : {0, 31, 32, 95}) {
        // One call of 96 rows with no cache: row i sees own rows from i - 31 (but not below 0)
        // through i, so row 95 sees rows 64 to 95, 32 in all.
        EXPECT_EQ(allowed(calls[0], 96, i), range(31 + std::max<std::int64_t>(0, i - 31), 31 + i + 1)) << i;
    }
}

TEST(LFM3AudioEncoderPlanner, ContextOfAShortFinalCall) {
    // A final call of 3 frames after a full one: the next context holds the
    // frames after its one row, here zeros past the end.
    LFM3AudioEncoderPlanner planner(1);
    // T 1: 8 frames fill one call, and the context kept afterwards starts with band 0 of frames 0
    // to 7.
    planner.plan(numbered(0, 8), false);
    ASSERT_TRUE(planner.context());
    EXPECT_EQ((*planner.context())[0], 0.0f);
    EXPECT_EQ((*planner.context())[7], 7.0f);
    const auto calls = planner.plan(numbered(8, 3), true);
    ASSERT_EQ(rowsOf(calls), (std::vector<std::int64_t>{1}));
    const std::vector<float> next(planner.context()->begin(), planner.context()->begin() + 8);
    // The final 3 frames make one row; band 0 of the next context holds frames 8 to 10, then
    // zeros.
    EXPECT_EQ(next, (std::vector<float>{8, 9, 10, 0, 0, 0, 0, 0}));
}

// Row r, hidden h holds base + r + h / 8, which half precision holds exactly for these small
// values, so rows can be compared bit for bit.
std::vector<std::uint16_t> halfRows(std::int64_t rows, std::int64_t hidden, float base) {
    std::vector<std::uint16_t> values(static_cast<std::size_t>(rows * hidden));
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t h = 0; h < hidden; ++h)
            values[r * hidden + h] = platform::ml::floatToHalfBits(base + r + h / 8.0f);
    }
    return values;
}

TEST(LFM3AudioEmbeddingTable, WritesTableRowsAndAudioRows) {
    const std::int64_t hidden = 4;
    const LFM3AudioEmbeddingTable table(10, hidden, halfRows(10, hidden, 0));
    const auto audio = halfRows(2, hidden, 100);
    // Each 125031 is replaced by the next audio row in order; the other ids index the 10-row
    // table.
    const auto feed = LFM3AudioFeed::idsWithAudio({3, 125031, 9, 125031, 0}, audio, 125031);
    std::vector<std::uint16_t> destination(5 * hidden);
    std::int64_t cursor = 0;
    // The rows are written in two calls, 2 then 3. The shared cursor carries the count of audio
    // rows used, so the second placeholder takes audio row 1.
    table.writeRows(feed, 0, 2, std::span(destination).first(2 * hidden), cursor);
    table.writeRows(feed, 2, 3, std::span(destination).subspan(2 * hidden), cursor);
    EXPECT_EQ(cursor, 2);
    const auto tableRows = halfRows(10, hidden, 0);
    const auto row = [&](const std::vector<std::uint16_t>& source, std::int64_t r) {
        return std::vector<std::uint16_t>(source.begin() + r * hidden, source.begin() + (r + 1) * hidden);
    };
    const auto written = [&](std::int64_t r) { return row(destination, r); };
    EXPECT_EQ(written(0), row(tableRows, 3));
    EXPECT_EQ(written(1), row(audio, 0));
    EXPECT_EQ(written(2), row(tableRows, 9));
    EXPECT_EQ(written(3), row(audio, 1));
    EXPECT_EQ(written(4), row(tableRows, 0));

    // Without audio the placeholder is an ordinary id, here out of range.
    struct Case {
        LFM3AudioFeed feed;
        std::string message;
    };
    // Too few audio rows for the placeholders is refused, as is any id outside 0 to 9, including
    // the placeholder when the feed has no audio.
    const std::vector<Case> failures = {
        {LFM3AudioFeed::idsWithAudio({125031, 125031}, halfRows(1, hidden, 0), 125031),
         "LFM3-Audio processing failed: more placeholders than audio rows"},
        {LFM3AudioFeed::ids({-1}), "LFM3-Audio processing failed: token id -1 out of range"},
        {LFM3AudioFeed::ids({10}), "LFM3-Audio processing failed: token id 10 out of range"},
        {LFM3AudioFeed::ids({125031}), "LFM3-Audio processing failed: token id 125031 out of range"},
    };
    for (const auto& [bad, message] : failures) {
        std::int64_t at = 0;
        std::vector<std::uint16_t> out(2 * hidden);
        try {
            table.writeRows(bad, 0, bad.rowCount(), out, at);
            ADD_FAILURE() << message;
        } catch (const LFM3AudioError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    std::int64_t at = 0;
    std::vector<std::uint16_t> small(hidden);
    // Two rows cannot be written into a one-row destination.
    EXPECT_THROW(table.writeRows(LFM3AudioFeed::ids({1, 2}), 0, 2, small, at), LFM3AudioError);
    // Table data for 9 rows where 10 are declared is refused.
    EXPECT_THROW(LFM3AudioEmbeddingTable(10, hidden, halfRows(9, hidden, 0)), LFM3AudioError);
}

}  // namespace
}  // namespace sonvex
