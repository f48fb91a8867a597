// SenseVoice tag candidates from a vocabulary and the softmax over one kind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SonvexAudio/OtherRecognition/SenseVoiceTagScoring.hpp"

namespace sonvex {
namespace {

using SenseVoiceTagScoring::Candidate;
using SenseVoiceTagScoring::Candidates;

TEST(SenseVoiceTagScoringTest, CandidatesFollowTheNamingRules) {
    struct Case {
        TokenVocabulary vocabulary;
        Candidates expected;
    };
    const std::vector<Case> cases = {
        {{{3, "<|zh|>"}, {4, "<|en|>"}, {10, "<|HAPPY|>"}, {20, "<|Speech|>"}, {21, "hello"}},
         {{{3, "zh"}, {4, "en"}}, {{10, "HAPPY"}}, {{20, "Speech"}}}},
        // Four characters or fewer are no tag; one letter is.
        {{{1, "<||>"}, {2, "<|a|>"}, {3, "<|"}, {4, "|>"}}, {{{2, "a"}}, {}, {}}},
        // "itn" names and any capital keep a tag out of the languages.
        {{{1, "<|abitn|>"}, {2, "<|Zh|>"}, {3, "<|woitn|>"}, {4, "<|\u00c9t|>"}}, {}},
        // Languages by id, the fixed kinds in list order.
        {{{9, "<|ko|>"}, {2, "<|ja|>"}, {30, "<|SAD|>"}, {5, "<|HAPPY|>"}, {7, "<|Cough|>"}, {8, "<|BGM|>"}},
         {{{2, "ja"}, {9, "ko"}}, {{5, "HAPPY"}, {30, "SAD"}}, {{8, "BGM"}, {7, "Cough"}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(SenseVoiceTagScoring::candidates(c.vocabulary), c.expected);
}

TEST(SenseVoiceTagScoringTest, ScoresAreASoftmaxOverTheUsableCandidates) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::nanf("");
    const std::vector<Candidate> two = {{0, "a"}, {1, "b"}};
    struct Case {
        std::vector<float> logits;
        std::vector<Candidate> candidates;
        std::vector<SenseVoiceTagScore> expected;
    };
    const std::vector<Case> cases = {
        {{2.0f, 0.0f}, two, {{"a", 0.880797f}, {"b", 0.119203f}}},
        {{0.0f, 2.0f}, two, {{"b", 0.880797f}, {"a", 0.119203f}}},
        {{1.0f, 1.0f}, two, {{"a", 0.5f}, {"b", 0.5f}}},
        // Ids outside the row and non-finite logits are left out.
        {{3.0f, inf, nan, 3.0f},
         {{-1, "x"}, {1, "i"}, {2, "n"}, {0, "a"}, {3, "b"}, {4, "past"}},
         {{"a", 0.5f}, {"b", 0.5f}}},
        {{-inf, nan}, two, {}},
        {{1.0f}, {}, {}},
        {{}, two, {}},
        // Very negative logits still sum to one.
        {{-1e30f, -1e30f}, two, {{"a", 0.5f}, {"b", 0.5f}}},
    };
    for (const auto& c : cases) {
        const auto scores = SenseVoiceTagScoring::scores(c.logits, c.candidates);
        ASSERT_EQ(scores.size(), c.expected.size());
        for (std::size_t index = 0; index < scores.size(); ++index) {
            EXPECT_EQ(scores[index].tag, c.expected[index].tag);
            EXPECT_NEAR(scores[index].probability, c.expected[index].probability, 1e-6);
        }
    }
    EXPECT_EQ(SenseVoiceTagScores::empty(), SenseVoiceTagScores{});
}

}  // namespace
}  // namespace sonvex
