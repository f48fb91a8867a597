// The host rules of Canary decoding: the window planner, the seam merge,
// speech segments to packed windows, and the arg-max of the logits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/OtherRecognition/CanaryConfig.hpp"
#include "SonvexAudio/OtherRecognition/CanaryDecoding.hpp"
#include "StackedFeatureTestSupport.hpp"

namespace sonvex {
namespace {

using CanaryDecoding::SampleRange;
using Ranges = std::vector<SampleRange>;
using Tokens = std::vector<std::int32_t>;

Ranges windowsOf(std::int64_t samples) {
    return CanaryDecoding::overlappingWindows(samples, CanaryConfig::maxSamples, CanaryConfig::chunkOverlapSamples);
}

TEST(CanaryDecodingTest, OverlappingWindowPlans) {
    const std::vector<std::pair<std::int64_t, Ranges>> table = {
        {0, {{0, 0}}},
        {1, {{0, 1}}},
        {240000, {{0, 240000}}},
        {240001, {{0, 240000}, {192000, 240001}}},
        {432000, {{0, 240000}, {192000, 432000}}},
        {432001, {{0, 240000}, {192000, 432000}, {384000, 432001}}},
        {624000, {{0, 240000}, {192000, 432000}, {384000, 624000}}},
    };
    for (const auto& [samples, windows] : table) EXPECT_EQ(windowsOf(samples), windows) << samples;
    // Every plan covers the audio with 48000 samples shared at each seam.
    for (const std::int64_t samples : {240001LL, 500000LL, 1000000LL, 1234567LL}) {
        const auto windows = windowsOf(samples);
        EXPECT_EQ(windows.front().start, 0);
        EXPECT_EQ(windows.back().end, samples);
        for (std::size_t index = 1; index < windows.size(); ++index) {
            EXPECT_EQ(windows[index].start, windows[index - 1].end - 48000);
            EXPECT_LE(windows[index].length(), 240000);
        }
    }
}

// A plan that would never advance is refused instead of growing forever.
TEST(CanaryDecodingTest, WindowsThatCannotAdvanceAreRefused) {
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> table = {
        {240000, 240000, "Canary windows of 240000 samples cannot overlap by 240000"},
        {240000, 250000, "Canary windows of 240000 samples cannot overlap by 250000"},
        {0, 0, "Canary windows of 0 samples cannot overlap by 0"},
        {240000, -1, "Canary windows of 240000 samples cannot overlap by -1"},
    };
    for (const auto& row : table) {
        const std::int64_t window = std::get<0>(row);
        const std::int64_t overlap = std::get<1>(row);
        for (const std::int64_t samples : {std::int64_t{0}, std::int64_t{1000000}}) {
            stacked_test::expectProcessingFailed([&] { CanaryDecoding::overlappingWindows(samples, window, overlap); },
                                                 std::get<2>(row));
        }
    }
    EXPECT_EQ(CanaryDecoding::overlappingWindows(5, 2, 1), (Ranges{{0, 2}, {1, 3}, {2, 4}, {3, 5}}));
    EXPECT_EQ(CanaryDecoding::overlappingWindows(5, 1, 0), (Ranges{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}));
}

TEST(CanaryDecodingTest, SeamMerges) {
    struct Case {
        const char* what;
        Tokens running;
        Tokens next;
        Tokens merged;
    };
    Tokens longRunning;
    for (std::int32_t token = 0; token < 40; ++token) longRunning.push_back(100 + token);
    Tokens longNext(longRunning.begin() + 30, longRunning.end());
    longNext.push_back(999);
    Tokens longMerged = longRunning;
    longMerged.push_back(999);
    const std::vector<Case> table = {
        {"empty running", {}, {1, 2}, {1, 2}},
        {"empty next", {1, 2}, {}, {1, 2}},
        {"run of four", {1, 5, 6, 7, 8}, {5, 6, 7, 8, 9}, {1, 5, 6, 7, 8, 9}},
        {"run of three joins whole", {1, 5, 6, 7}, {5, 6, 7, 9}, {1, 5, 6, 7, 5, 6, 7, 9}},
        {"run inside both", {9, 1, 2, 3, 4, 8}, {7, 1, 2, 3, 4, 5}, {9, 1, 2, 3, 4, 8, 5}},
        {"longest run wins",
         {1, 2, 3, 4, 0, 5, 6, 7, 8, 9},
         {5, 6, 7, 8, 9, 1, 2, 3, 4, 10},
         {1, 2, 3, 4, 0, 5, 6, 7, 8, 9, 1, 2, 3, 4, 10}},
        // Two runs of four: only the one at the seam can be the overlap; the
        // other is the phrase said again.
        {"a run away from the seam is no overlap",
         {1, 2, 3, 4, 0, 5, 6, 7, 8},
         {5, 6, 7, 8, 0, 1, 2, 3, 4, 11},
         {1, 2, 3, 4, 0, 5, 6, 7, 8, 0, 1, 2, 3, 4, 11}},
        // A word the window edge cuts, heard by one window only.
        {"two tokens past each end", {1, 5, 6, 7, 8, 9, 9}, {3, 3, 5, 6, 7, 8, 2}, {1, 5, 6, 7, 8, 9, 9, 2}},
        {"three tokens past the running end",
         {5, 6, 7, 8, 9, 9, 9},
         {5, 6, 7, 8, 2},
         {5, 6, 7, 8, 9, 9, 9, 5, 6, 7, 8, 2}},
        {"three tokens before the run in next",
         {1, 5, 6, 7, 8},
         {3, 3, 3, 5, 6, 7, 8, 2},
         {1, 5, 6, 7, 8, 3, 3, 3, 5, 6, 7, 8, 2}},
        // Repeats leave the overlap's length open: one comes back twice
        // rather than one lost.
        {"repeats", {4, 4, 4, 4, 4}, {4, 4, 4, 4, 4, 2}, {4, 4, 4, 4, 4, 4, 2}},
        // A phrase said in both windows, with two words heard by both.
        {"a phrase said again",
         {1000, 1001, 1002, 1010, 1012, 1013, 1003, 1004},
         {1003, 1004, 1007, 1008, 1002, 1010, 1012, 1013, 1009},
         {1000, 1001, 1002, 1010, 1012, 1013, 1003, 1004, 1003, 1004, 1007, 1008, 1002, 1010, 1012, 1013, 1009}},
        {"only the last 32 are searched", longRunning, longNext, longMerged},
    };
    for (const auto& test : table)
        EXPECT_EQ(CanaryDecoding::mergeAtSeam(test.running, test.next), test.merged) << test.what;
    // What the new window heard in the shared audio tells the overlap, however
    // short, where both lists agree with it; else the run decides.
    struct Heard {
        const char* what;
        Tokens running;
        Tokens next;
        Tokens heard;
        Tokens merged;
    };
    const std::vector<Heard> heardTable = {
        {"two tokens heard",
         {1000, 1001, 1002, 1010, 1012, 1013, 1003, 1004},
         {1003, 1004, 1007, 1008, 1002, 1010, 1012, 1013, 1009},
         {1003, 1004},
         {1000, 1001, 1002, 1010, 1012, 1013, 1003, 1004, 1007, 1008, 1002, 1010, 1012, 1013, 1009}},
        {"one repeat heard", {7, 7, 7}, {7, 7}, {7}, {7, 7, 7, 7}},
        {"a silent overlap", {1, 2, 3, 4}, {1, 2, 3, 4, 5}, {}, {1, 2, 3, 4, 1, 2, 3, 4, 5}},
        {"disagreeing, the run decides", {1, 5, 6, 7, 8}, {5, 6, 7, 8, 9}, {5, 6}, {1, 5, 6, 7, 8, 9}},
    };
    for (const auto& test : heardTable)
        EXPECT_EQ(CanaryDecoding::mergeAtSeam(test.running, test.next, test.heard), test.merged) << test.what;
    // A run that starts past the first 32 of the next window is not found.
    Tokens late(32, 7);
    late.insert(late.end(), {1, 2, 3, 4});
    EXPECT_EQ(CanaryDecoding::mergeAtSeam({1, 2, 3, 4}, late).size(), 4u + late.size());
}

TEST(CanaryDecodingTest, SpeechSegmentsToPackedWindows) {
    struct Case {
        std::vector<VadSegment> segments;
        std::int64_t samples;
        Ranges ranges;
        Ranges windows;
    };
    const std::vector<Case> table = {
        // Too wide for one window: the second segment alone is longer than 15 s.
        {{{0.5, 3.0}, {4.0, 20.0}}, 400000, {{8000, 48000}, {64000, 320000}}, {{8000, 48000}, {64000, 320000}}},
        // One window with the second of silence between.
        {{{0.5, 3.0}, {4.0, 12.0}}, 400000, {{8000, 48000}, {64000, 192000}}, {{8000, 192000}}},
        // Clamped to the audio; a reversed segment is dropped; a window spans
        // exactly 240000 samples, one more opens the next.
        {{{-1.0, 2.0}, {5.0, 4.0}, {10.0, 15.0}, {15.0, 15.0625}, {18.0, 99.0}},
         320000,
         {{0, 32000}, {160000, 240000}, {240000, 241000}, {288000, 320000}},
         {{0, 240000}, {240000, 320000}}},
        // Overlapping segments share their audio once.
        {{{0.5, 3.0}, {2.0, 4.0}, {2.5, 4.0}}, 400000, {{8000, 48000}, {48000, 64000}}, {{8000, 64000}}},
        {{{1.0, 16.0}, {2.0, 16.0}, {3.0, 17.0}},
         400000,
         {{16000, 256000}, {256000, 272000}},
         {{16000, 256000}, {256000, 272000}}},
        {{}, 1000, {}, {}},
        {{{3.0, 4.0}}, 16000, {}, {}},
    };
    for (std::size_t index = 0; index < table.size(); ++index) {
        SCOPED_TRACE(index);
        const auto ranges = CanaryDecoding::speechRanges(table[index].segments, table[index].samples);
        EXPECT_EQ(ranges, table[index].ranges);
        EXPECT_EQ(CanaryDecoding::packRanges(ranges, CanaryConfig::maxSamples), table[index].windows);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::vector<VadSegment>, std::string>> refused = {
        {{{0.0, 1.0}, {nan, 2.0}},
         "Canary speech segment 1 (nan s to 2 s) has a time that is not a finite sample "
         "position"},
        {{{0.0, infinity}}, "Canary speech segment 0 (0 s to inf s) has a time that is not a finite sample position"},
        {{{-1e300, 1.0}},
         "Canary speech segment 0 (-1e+300 s to 1 s) has a time that is not a finite sample "
         "position"},
        {{{0.0, 10.0}, {2.0, 5.0}},
         "Canary speech segment 1 (2 s to 5 s) comes before segment 0; segments must be in ascending order"},
        {{{2.0, 3.0}, {1.0, 4.0}},
         "Canary speech segment 1 (1 s to 4 s) comes before segment 0; segments must be in ascending order"},
    };
    for (const auto& refusal : refused)
        stacked_test::expectProcessingFailed([&] { CanaryDecoding::speechRanges(refusal.first, 1000000); },
                                             refusal.second);
}

TEST(CanaryDecodingTest, ArgmaxOverEveryElement) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<std::vector<float>, std::int32_t>> table = {
        {{0.0f, 3.0f, 1.0f, 3.0f}, 1},    {{nan, nan, nan}, 0},          {{-infinity, -infinity}, 0},
        {{nan, -infinity, 2.0f, nan}, 2}, {{-5.0f, -4.0f, infinity}, 2}, {{-3.4028235e38f, -3.4028235e38f}, 0},
    };
    for (const auto& [values, best] : table) {
        auto logits = platform::ml::MLMultiArray::make({1, static_cast<std::int64_t>(values.size())},
                                                       platform::ml::MLMultiArrayDataType::float32);
        logits->copyFromFloat32(values.data());
        EXPECT_EQ(CanaryDecoding::argmax(*logits), best);
    }
    // Half floats widen; a strided layout is read in index order.
    std::vector<std::uint16_t> halves = {platform::ml::floatToHalfBits(1.0f), platform::ml::floatToHalfBits(-2.0f),
                                         platform::ml::floatToHalfBits(7.5f), platform::ml::floatToHalfBits(7.0f)};
    platform::ml::MLMultiArray half(halves.data(), {1, 4}, platform::ml::MLMultiArrayDataType::float16, {4, 1}, {});
    EXPECT_EQ(CanaryDecoding::argmax(half), 2);
    std::vector<float> storage = {0.0f, 9.0f, 1.0f, 9.0f, 5.0f, 9.0f};
    platform::ml::MLMultiArray strided(storage.data(), {1, 3}, platform::ml::MLMultiArrayDataType::float32, {6, 2}, {});
    EXPECT_EQ(CanaryDecoding::argmax(strided), 2);
}

}  // namespace
}  // namespace sonvex
