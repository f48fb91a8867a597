#include "SonvexAudio/StreamingDiarization/DiarizationDER.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace sonvex;
using Map = std::map<std::string, std::string>;

TEST(DiarizationDER, WorkedCases) {
    const std::vector<DERSpeakerSegment> ref = {{"A", 0, 4}, {"B", 4, 8}, {"A", 8, 10}};
    const std::vector<DERSpeakerSegment> hyp = {{"X", 0, 5}, {"Y", 5, 7}, {"X", 8, 9}, {"Z", 9, 11}};
    struct Case {
        const char* name;
        std::vector<DERSpeakerSegment> ref, hyp;
        double step, collar;
        DERResult expected;
    };
    const std::vector<Case> cases = {
        // 12 frames: confusion at frames 4 and 9, false alarm at 10, miss at 7.
        {"mixed errors", ref, hyp, 1.0, 0, {0.4, 2.0, 1.0, 1.0, 10.0, {{"X", "A"}, {"Y", "B"}}}},
        // Frames 0, 3, 4, 7, 8, 9, 10 unscored.
        {"mixed errors with collar", ref, hyp, 1.0, 1.0, {0, 0, 0, 0, 4.0, {{"X", "A"}, {"Y", "B"}}}},
        {"both empty", {}, {}, 0.01, 0.25, {}},
        {"perfect", {{"A", 0, 2}}, {{"X", 0, 2}}, 0.5, 0, {0, 0, 0, 0, 2.0, {{"X", "A"}}}},
        {"perfect with collar", {{"A", 0, 2}}, {{"X", 0, 2}}, 0.5, 1.0, {0, 0, 0, 0, 1.0, {{"X", "A"}}}},
        {"only a hypothesis", {}, {{"X", 0, 1}}, 0.5, 0, {0, 0, 1.0, 0, 0, {}}},
        {"only a reference", {{"A", 0, 1.5}}, {}, 0.5, 0, {1.0, 0, 0, 1.5, 1.5, {}}},
        // X overlaps A for 4 frames, Y for 2: X takes A, Y's frames are
        // confusion where A speaks and false alarm where nobody does.
        {"two claimants", {{"A", 0, 4}}, {{"X", 0, 4}, {"Y", 2, 5}}, 1.0, 0, {0.75, 0, 3.0, 0, 4.0, {{"X", "A"}}}},
        // Z never overlaps B; the assignment pairs them but no mapping results.
        {"no overlap, no mapping",
         {{"A", 0, 2}, {"B", 5, 6}},
         {{"X", 0, 2}, {"Z", 3, 4}},
         1.0,
         0,
         {2.0 / 3.0, 0, 1.0, 1.0, 3.0, {{"X", "A"}}}},
        // The empty segment marks nothing and sets no collar, but its end
        // still sizes the grid.
        {"empty segment", {{"A", 0, 1}, {"A", 20, 20}}, {{"X", 0, 1}}, 1.0, 0.5, {0, 0, 0, 0, 0.0, {{"X", "A"}}}},
        // Overlapped reference speech counts once per speaker.
        {"overlapped reference",
         {{"A", 0, 2}, {"B", 0, 2}},
         {{"X", 0, 2}},
         1.0,
         0,
         {0.5, 0, 0, 2.0, 4.0, {{"X", "A"}}}},
        // Boundaries off the grid go to the nearest frame boundary, an exact
        // half down: A holds frame 0 only, X frames 0 and 1.
        {"off the grid", {{"A", 0.25, 0.75}}, {{"X", 0.24, 0.76}}, 0.5, 0, {1.0, 0, 0.5, 0, 0.5, {{"X", "A"}}}},
        // A negative collar scores every frame.
        {"negative collar", {{"A", 0, 2}}, {{"X", 0, 2}}, 0.5, -1.0, {0, 0, 0, 0, 2.0, {{"X", "A"}}}},
        // Repeated speaker segments mark the same frames once.
        {"repeated segments", {{"A", 0, 2}, {"A", 1, 2}}, {{"X", 0, 2}}, 1.0, 0, {0, 0, 0, 0, 2.0, {{"X", "A"}}}},
    };
    for (const auto& c : cases) {
        const auto result = DiarizationDER::compute(c.ref, c.hyp, c.step, c.collar);
        EXPECT_DOUBLE_EQ(result.der, c.expected.der) << c.name;
        EXPECT_DOUBLE_EQ(result.confusion, c.expected.confusion) << c.name;
        EXPECT_DOUBLE_EQ(result.falseAlarm, c.expected.falseAlarm) << c.name;
        EXPECT_DOUBLE_EQ(result.miss, c.expected.miss) << c.name;
        EXPECT_DOUBLE_EQ(result.totalRefSpeech, c.expected.totalRefSpeech) << c.name;
        EXPECT_EQ(result.mapping, c.expected.mapping) << c.name;
    }
}

TEST(DiarizationDER, RefusesWhatItCannotScore) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<DERSpeakerSegment> ref = {{"A", 0, 1}};
    struct Case {
        const char* name;
        std::vector<DERSpeakerSegment> ref;
        double step, collar;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"zero step", ref, 0, 0, "Invalid frame step: 0"},
        {"negative step", ref, -0.5, 0, "Invalid frame step: -0.5"},
        {"NaN step", ref, nan, 0, "Invalid frame step: nan"},
        {"infinite step", ref, inf, 0, "Invalid frame step: inf"},
        {"NaN collar", ref, 0.1, nan, "Invalid collar: nan"},
        {"infinite end", {{"A", 0, inf}}, 0.1, 0, "Invalid segment time for A: [0, inf)"},
        {"NaN start", {{"A", nan, 1}}, 0.1, 0, "Invalid segment time for A: [nan, 1)"},
        {"grid too large", {{"A", 0, 1e12}}, 0.01, 0, "Too many frames to score: 1e+14 frames of 1 speakers"},
    };
    for (const auto& c : cases) {
        try {
            DiarizationDER::compute(c.ref, {}, c.step, c.collar);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const DiarizationDERError& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
    }
}

}  // namespace
