#include <gtest/gtest.h>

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

}  // namespace
}  // namespace sonvex
