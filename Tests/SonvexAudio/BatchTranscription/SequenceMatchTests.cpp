#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "SonvexAudio/BatchTranscription/SequenceMatch.hpp"

namespace sonvex {
namespace {

std::vector<SequenceMatch> matchesOf(const std::string& left, const std::string& right) {
    return findSequenceMatches(std::vector<char>(left.begin(), left.end()),
                               std::vector<char>(right.begin(), right.end()), [](char a, char b) { return a == b; });
}

TEST(SequenceMatch, AlignsByLongestCommonSubsequenceOnePairPerMatch) {
    struct Case {
        std::string left;
        std::string right;
        std::vector<SequenceMatch> expected;
    };
    const Case cases[] = {
        {"abc", "bcd", {{1, 0, 1}, {2, 1, 1}}},
        // Both alignments have length 1; the tie at the corner steps along
        // the right list first, which leaves left b with right b.
        {"ab", "ba", {{1, 0, 1}}},
        {"abc", "xyz", {}},
        {"abcd", "abcd", {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}}},
        {"axbyc", "abc", {{0, 0, 1}, {2, 1, 1}, {4, 2, 1}}},
        {"", "abc", {}},
        {"abc", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(matchesOf(c.left, c.right), c.expected) << c.left << " / " << c.right;
}

TEST(SequenceMatch, AsksThePredicateOncePerCellAndOncePerStepBack) {
    int calls = 0;
    const std::vector<int> left = {1, 2, 3};
    const std::vector<int> right = {2, 3};
    const auto matches = findSequenceMatches(left, right, [&calls](int a, int b) {
        ++calls;
        return a == b;
    });
    EXPECT_EQ(matches, (std::vector<SequenceMatch>{{1, 0, 1}, {2, 1, 1}}));
    // Six cells, then the walk back: (3,2) match, (2,1) match.
    EXPECT_EQ(calls, 6 + 2);
}

// Frames of one token said every three frames, equal within 12 frames,
// close within 2. A right list that stamps a burst a frame early lies within
// 2 frames of the left copy before it too: the alignment shifted onto that
// copy holds as many close pairs, farther apart, and one more pair.
TEST(SequenceMatch, TheClosestAlignmentRanksCloserPairsBeforeMorePairs) {
    struct Case {
        std::vector<int> left;
        std::vector<int> right;
        std::vector<SequenceMatch> expected;
    };
    const Case cases[] = {
        {{437, 440, 443, 446, 449}, {448, 452, 455, 458}, {{4, 0, 1}}},
        {{446, 449}, {448, 452}, {{1, 0, 1}}},
        // The same burst stamped alike: every pair close.
        {{440, 443, 446}, {443, 446, 449}, {{1, 0, 1}, {2, 1, 1}}},
        // No close pair: the most pairs win, then the nearest.
        {{100, 110}, {105, 115, 120}, {{0, 0, 1}, {1, 1, 1}}},
    };
    for (const Case& c : cases) {
        const auto matches = findClosestSequenceMatches(
            c.left, c.right, [](int a, int b) { return std::abs(a - b) <= 12; },
            [](int a, int b) { return std::abs(a - b); }, 2);
        EXPECT_EQ(matches, c.expected) << ::testing::PrintToString(c.left) << " / "
                                       << ::testing::PrintToString(c.right);
    }
}

}  // namespace
}  // namespace sonvex
