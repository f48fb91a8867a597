// Token times rebuilt from CIF weights and audio energy, on hand-made data.
#include <gtest/gtest.h>

#include <cmath>

#include "SonvexAudio/OtherRecognition/ParaformerTimestamps.hpp"

namespace sonvex {
namespace {

using namespace ParaformerTimestamps;

TEST(ParaformerTimestampsTest, SupportingFunctions) {
    EXPECT_EQ(cifFirePositions(std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.45f}, 0.9999f),
              (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(cifFirePositions(std::vector<float>{2.5f, 0.0f, 0.0f}, 1.0f), (std::vector<int>{0, 1}));
    EXPECT_EQ(cifFirePositions(std::vector<float>{std::nanf(""), 1.0f}, 1.0f), std::vector<int>{});

    EXPECT_TRUE(frameRms(std::vector<float>(160, 1.0f), 16000, 0.01).empty());
    std::vector<float> audio(400, 0.5f);
    std::fill(audio.begin() + 160, audio.begin() + 320, -2.0f);
    EXPECT_EQ(frameRms(audio, 16000, 0.01), (std::vector<float>{0.5f, 2.0f}));  // the partial frame is ignored
    EXPECT_EQ(frameRms(std::vector<float>{3.0f, 4.0f}, 1, 0.5), (std::vector<float>{3.0f, 4.0f}));  // at least one

    EXPECT_EQ(movingAverage(std::vector<float>{3.0f, 6.0f, 9.0f, 0.0f}, 3),
              (std::vector<float>{4.5f, 6.0f, 5.0f, 4.5f}));
    EXPECT_EQ(movingAverage(std::vector<float>{3.0f, 6.0f, 9.0f}, 3), (std::vector<float>{3.0f, 6.0f, 9.0f}));
    EXPECT_EQ(movingAverage(std::vector<float>{3.0f, 6.0f}, 1), (std::vector<float>{3.0f, 6.0f}));

    EXPECT_EQ(percentile(std::vector<float>{}, 0.5f), 0.0f);
    EXPECT_EQ(percentile(std::vector<float>{4.0f, 1.0f, 3.0f, 2.0f}, 0.5f), 2.0f);
    EXPECT_EQ(percentile(std::vector<float>{4.0f, 1.0f, 3.0f, 2.0f}, 1.0f), 4.0f);
    EXPECT_EQ(percentile(std::vector<float>{4.0f, std::nanf(""), 1.0f}, 0.5f), 4.0f);
}

// `seconds` of a steady 0.1 with stretches of 0.4 over the given 10 ms
// frames (first, last inclusive): the threshold is then 2.5 x 0.1, above a
// smoothed frame with one loud neighbour (0.2) and below one with two (0.3),
// so two loud frames smooth into a run of two and three into three.
std::vector<float> loudFrames(double seconds, const std::vector<std::pair<int, int>>& runs) {
    std::vector<float> audio(static_cast<std::size_t>(seconds * 16000), 0.1f);
    for (const auto& [first, last] : runs) {
        for (int sample = first * 160; sample < (last + 1) * 160; ++sample)
            audio[static_cast<std::size_t>(sample)] = 0.4f;
    }
    return audio;
}

TEST(ParaformerTimestampsTest, SegmentsTable) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::vector<float> alphas;
        std::vector<float> audio;
        std::vector<TimestampedSegment> expected;
    };
    const std::vector<float> tenthOfSilence(1600, 0.0f);
    const std::vector<float> halfOfSilence(8000, 0.0f);
    const double typical = 0.6000000238418579;  // twice the 32-bit 0.3
    const std::vector<Case> cases = {
        // Fires at 1, 3, 5 (0.02, 0.06, 0.10 s) without a rescale; silence, so
        // each piece falls back to the cursor and at least 0.1 s, cut at the end.
        {"fallback", {"\u2581a", "\u2581b"}, {0.5f, 0.5f}, tenthOfSilence, {{0.0, 0.1, "a"}, {0.1, 0.1, "b"}}},
        // 0.3 x 3 and the tail fire at 3, 6, 9 for two pieces; 160 samples
        // make no energy frame.
        {"three fires",
         {"a", "b"},
         {0.3f, 0.3f, 0.3f},
         std::vector<float>(160, 0.0f),
         {{0.0, 0.01, "a"}, {0.01, 0.01, "b"}}},
        // 0.2, 0.2 and one piece fire once; rescaled by 2 / 1.65 they fire at
        // 4 and 6, and the piece is timed from 0.08 s onto its loud run.
        {"rescaled", {"x"}, {0.2f, 0.2f}, loudFrames(1.0, {{5, 20}}), {{0.05, 0.2, "x"}}},
        {"two loud frames", {"x"}, {0.2f, 0.2f}, loudFrames(1.0, {{8, 9}}), {{0.0, typical, "x"}}},
        {"three loud frames", {"x"}, {0.2f, 0.2f}, loudFrames(1.0, {{8, 10}}), {{0.08, 0.1, "x"}}},
        // Runs centred four frames either side of the fire frame 8: the earlier.
        {"tie", {"x"}, {0.2f, 0.2f}, loudFrames(1.0, {{3, 5}, {11, 13}}), {{0.03, 0.05, "x"}}},
        // Fires at 2, 4, 7, 12 after a rescale; "@@" joins the first two.
        {"merged",
         {"\u2581hel@@", "lo", "\u2581world"},
         {1.0f, 1.0f, 1.0f, 0.0f},
         halfOfSilence,
         {{0.0, 0.2, "hello"}, {0.2, 0.5, "world"}}},
        {"trailing mark", {"ab@@"}, {0.2f, 0.2f}, halfOfSilence, {{0.0, 0.42, "ab"}}},
        // A lone "\u2581" gives no segment but still moves the cursor.
        {"marker only", {"\u2581", "\u2581b"}, {0.5f, 0.5f}, tenthOfSilence, {{0.1, 0.1, "b"}}},
        {"no pieces", {}, {1.0f, 1.0f}, tenthOfSilence, {}},
        {"one fire", {"a", "b"}, {0.0f}, tenthOfSilence, {}},
        {"nan weights", {"a"}, {std::nanf(""), 1.0f}, tenthOfSilence, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto segments = ParaformerTimestamps::segments(c.pieces, c.alphas, c.audio);
        ASSERT_EQ(segments.size(), c.expected.size());
        for (std::size_t index = 0; index < segments.size(); ++index) {
            EXPECT_EQ(segments[index].text, c.expected[index].text);
            EXPECT_NEAR(segments[index].startTime, c.expected[index].startTime, 1e-9);
            EXPECT_NEAR(segments[index].endTime, c.expected[index].endTime, 1e-9);
        }
    }
}

}  // namespace
}  // namespace sonvex
