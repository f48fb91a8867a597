// Keyword alignment, spotting, constrained scores and the per-frame
// normalisation on hand-made log-probabilities, where every score can be
// worked out by hand.
#include "SonvexAudio/Vocabulary/CtcDPAlgorithm.hpp"
#include "SonvexAudio/Vocabulary/CtcKeywordSpotter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonvex {
namespace {

using CtcDPAlgorithm::Occurrence;
constexpr float infinity = std::numeric_limits<float>::infinity();

// `count` frames of `columns` values, every one `fill`.
Matrix<float> frames(std::size_t count, std::size_t columns, float fill) { return Matrix<float>(count, columns, fill); }

CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
    CustomVocabularyContext context;
    context.terms = std::move(terms);
    return context;
}

CustomVocabularyTerm termWithCtcIds(const std::string& text, std::vector<int> ids) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::move(ids));
}

// Column 0 is the token, column 1 the blank. The token has -0.5 in frames 10
// to 12 and -20 elsewhere; the blank -20 in frames 10 to 12, -0.01 elsewhere.
Matrix<float> onePeak() {
    Matrix<float> logProbs = frames(20, 2, -20.0f);
    for (std::size_t t = 0; t < 20; ++t) {
        const bool spoken = t >= 10 && t <= 12;
        logProbs(t, 0) = spoken ? -0.5f : -20.0f;
        logProbs(t, 1) = spoken ? -20.0f : -0.01f;
    }
    return logProbs;
}

// Columns a = 0, b = 1, blank = 2: "a b" spoken at the given frame pairs
// (a at the frame, b at the next, with b's log-probability given), the blank
// near-certain everywhere else.
Matrix<float> spokenPairs(std::size_t count, const std::vector<std::pair<std::size_t, float>>& pairs) {
    Matrix<float> logProbs = frames(count, 3, -20.0f);
    for (std::size_t t = 0; t < count; ++t) logProbs(t, 2) = -0.01f;
    for (const auto& [at, b] : pairs) {
        logProbs(at, 2) = -20.0f;
        logProbs(at + 1, 2) = -20.0f;
        logProbs(at, 0) = -0.5f;
        logProbs(at + 1, 1) = b;
    }
    return logProbs;
}

TEST(CtcDPAlgorithmTest, ExpandsKeywordsWithBlanksAndWildcards) {
    using namespace CtcDPAlgorithm;
    const std::vector<int> tokens = {5, -1, 5};
    EXPECT_EQ(expandKeyword(tokens),
              (std::vector<ExpandedSymbol>{BlankSymbol{}, TokenSymbol{5}, BlankSymbol{}, WildcardSymbol{},
                                           BlankSymbol{}, TokenSymbol{5}, BlankSymbol{}}));
    EXPECT_EQ(scoringTokenCount(tokens), 2);
    EXPECT_EQ(expandKeyword({}), (std::vector<ExpandedSymbol>{BlankSymbol{}}));
}

TEST(CtcDPAlgorithmTest, AlignsAOneTokenTermAtItsLatestEntry) {
    const auto alignment = CtcDPAlgorithm::alignKeyword(onePeak(), std::vector<int>{0}, 1);
    ASSERT_EQ(alignment.best.size(), 21u);
    EXPECT_EQ(alignment.best[0], CtcDPAlgorithm::impossibleScore);
    // The frame that now emits the token starts it; a tie with the trailing
    // blank goes to the token.
    EXPECT_FLOAT_EQ(alignment.best[13], -0.5f);
    EXPECT_EQ(alignment.start[13], 12);
    EXPECT_EQ(alignment.end[13], 13);
    // Afterwards the trailing blank carries it, 0.01 lower per frame.
    EXPECT_FLOAT_EQ(alignment.best[15], -0.52f);
    EXPECT_EQ(alignment.start[15], 12);
    EXPECT_EQ(alignment.end[15], 13);
    // Without tokens every entry is 0.
    EXPECT_EQ(CtcDPAlgorithm::alignKeyword(onePeak(), std::vector<int>{}, 1).best, std::vector<float>(21, 0.0f));
}

TEST(CtcDPAlgorithmTest, FindsPeaksAndMergesTouchingOccurrences) {
    const std::vector<int> ab = {0, 1};
    struct Case {
        const char* name;
        Matrix<float> logProbs;
        std::vector<Occurrence> expected;
    };
    const std::vector<Case> cases = {
        {"one pair", spokenPairs(12, {{2, -0.5f}}), {{-0.5f, 2, 4}}},
        {"far apart, in order", spokenPairs(20, {{12, -0.5f}, {2, -0.5f}}), {{-0.5f, 2, 4}, {-0.5f, 12, 14}}},
        // The first ends at frame 4, where the second starts: one occurrence
        // spanning both, with the start of the better one (the earlier on a tie).
        {"touching, equal", spokenPairs(10, {{2, -0.5f}, {4, -0.5f}}), {{-0.5f, 2, 6}}},
        {"touching, second better", spokenPairs(10, {{2, -0.5f}, {4, -0.3f}}), {{-0.4f, 4, 6}}},
        {"too few frames", frames(1, 3, 0.0f), {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto found = CtcDPAlgorithm::findKeywordOccurrences(test.logProbs, ab, 2, -6.5f);
        ASSERT_EQ(found.size(), test.expected.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_FLOAT_EQ(found[i].score, test.expected[i].score);
            EXPECT_EQ(found[i].startFrame, test.expected[i].startFrame);
            EXPECT_EQ(found[i].endFrame, test.expected[i].endFrame);
        }
    }
}

TEST(CtcKeywordSpotterTest, SpotsTheOneTokenTermAtItsPeak) {
    const CtcKeywordSpotter spotter(CtcModels{}, 1);
    EXPECT_EQ(spotter.blankId(), 1);
    const double d = 0.0798;
    const auto result =
        spotter.spotKeywordsFromLogProbs(onePeak(), d, vocabularyOf({termWithCtcIds("peak", {0})}), -6.5f);
    EXPECT_EQ(result.totalFrames, 20);
    EXPECT_EQ(result.frameDuration, d);
    EXPECT_EQ(result.logProbs, onePeak());
    ASSERT_EQ(result.detections.size(), 1u);
    const auto& detection = result.detections[0];
    EXPECT_EQ(detection.term.text(), "peak");
    EXPECT_FLOAT_EQ(detection.score, -0.5f);
    EXPECT_EQ(detection.totalFrames, 20);
    EXPECT_EQ(detection.startFrame, 12);
    EXPECT_EQ(detection.endFrame, 13);
    EXPECT_EQ(detection.startTime, 12 * d);
    EXPECT_EQ(detection.endTime, 13 * d);
}

TEST(CtcKeywordSpotterTest, ThresholdsFollowTheTermsLengthAndMinScore) {
    // Token a (column 0) at -8 in every frame, blank (column 1) free: a term
    // of a and wildcards scores exactly -8 per scoring token, whatever its
    // length, while the threshold counts the wildcards as tokens.
    const CtcKeywordSpotter spotter(CtcModels{}, 1);
    Matrix<float> logProbs = frames(12, 2, 0.0f);
    for (std::size_t t = 0; t < 12; ++t) logProbs(t, 0) = -8.0f;
    struct Case {
        const char* name;
        CustomVocabularyTerm term;
        std::optional<float> minScore;
        std::size_t detections;
    };
    const std::vector<Case> cases = {
        {"five tokens search -6.5 with -8.5", termWithCtcIds("five", {0, -1, -1, -1, -1}), -6.5f, 1},
        {"five tokens, -5.5 gives -7.5", termWithCtcIds("five", {0, -1, -1, -1, -1}), -5.5f, 0},
        {"three tokens keep -6.5", termWithCtcIds("three", {0, -1, -1}), -6.5f, 0},
        {"one token keeps -6.5", termWithCtcIds("one", {0}), -6.5f, 0},
        {"no minScore is -15 for any length", termWithCtcIds("one", {0}), std::nullopt, 1},
        {"recogniser ids when no CTC ids", CustomVocabularyTerm("ids", std::nullopt, std::nullopt, std::vector<int>{0}),
         std::nullopt, 1},
        {"shorter than minTermLength", termWithCtcIds("ab", {0}), std::nullopt, 0},
        {"no ids", CustomVocabularyTerm("none"), std::nullopt, 0},
        {"empty ids", termWithCtcIds("empty", {}), std::nullopt, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto result = spotter.spotKeywordsFromLogProbs(logProbs, 0.08, vocabularyOf({test.term}), test.minScore);
        ASSERT_EQ(result.detections.size(), test.detections);
        if (test.detections == 1) {
            EXPECT_FLOAT_EQ(result.detections[0].score, -8.0f);
        }
    }
}

TEST(CtcKeywordSpotterTest, AWildcardOnlyTermSpansEveryFrameWithScoreZero) {
    const CtcKeywordSpotter spotter(CtcModels{}, 1);
    const auto result = spotter.spotKeywordsFromLogProbs(onePeak(), 0.08, vocabularyOf({termWithCtcIds("any", {-1})}));
    ASSERT_EQ(result.detections.size(), 1u);
    EXPECT_EQ(result.detections[0].score, 0.0f);
    EXPECT_EQ(result.detections[0].startFrame, 0);
    EXPECT_EQ(result.detections[0].endFrame, 20);
}

TEST(CtcKeywordSpotterTest, KeepsTermsIndependentAndInVocabularyOrder) {
    const CtcKeywordSpotter spotter(CtcModels{}, 2);
    const auto logProbs = spokenPairs(20, {{2, -0.5f}, {12, -0.5f}});
    const auto result = spotter.spotKeywordsFromLogProbs(
        logProbs, 0.08, vocabularyOf({termWithCtcIds("bee", {1}), termWithCtcIds("aay bee", {0, 1})}), -6.5f);
    ASSERT_EQ(result.detections.size(), 4u);
    EXPECT_EQ(result.detections[0].term.text(), "bee");
    EXPECT_EQ(result.detections[0].startFrame, 3);
    EXPECT_EQ(result.detections[1].startFrame, 13);
    EXPECT_EQ(result.detections[2].term.text(), "aay bee");
    EXPECT_EQ(result.detections[2].startFrame, 2);
    EXPECT_EQ(result.detections[3].startFrame, 12);

    // No terms still hands back the rows; no rows keep the frame duration.
    const auto none = spotter.spotKeywordsFromLogProbs(logProbs, 0.08, CustomVocabularyContext{});
    EXPECT_TRUE(none.detections.empty());
    EXPECT_EQ(none.totalFrames, 20);
    EXPECT_EQ(none.logProbs, logProbs);
    const auto empty = spotter.spotKeywordsFromLogProbs({}, 0.08, vocabularyOf({termWithCtcIds("any", {-1})}));
    EXPECT_TRUE(empty.detections.empty());
    EXPECT_EQ(empty.totalFrames, 0);
    EXPECT_EQ(empty.frameDuration, 0.08);
}

TEST(CtcKeywordSpotterTest, ConstrainedScoresStayInsideTheirWindow) {
    const CtcKeywordSpotter spotter(CtcModels{}, 1);
    const auto logProbs = onePeak();
    const std::vector<int> one = {0};
    struct Case {
        const char* name;
        std::vector<int> tokens;
        int start, end;
        int expectedStart, expectedEnd;
        float score;
    };
    const std::vector<Case> cases = {
        // Frames 10 to 12 tie; the first best frame wins.
        {"whole peak", one, 5, 100, 10, 11, -0.5f},
        {"window from frame 11", one, 11, 20, 11, 12, -0.5f},
        {"negative start", one, -4, 11, 10, 11, -0.5f},
        {"wholly outside", one, 30, 40, 30, 30, -infinity},
        {"empty window", one, 12, 12, 12, 12, -infinity},
        {"narrower than the tokens", {0, 0, 0}, 10, 12, 10, 10, -infinity},
        {"no tokens", {}, 0, 20, 0, 0, -infinity},
        // The wildcard-only term is not divided; its first frame already
        // scores the best.
        {"wildcard only", {-1}, 3, 8, 3, 4, 0.0f},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto result = spotter.constrainedCtcScore(logProbs, test.tokens, test.start, test.end);
        EXPECT_EQ(result.startFrame, test.expectedStart);
        EXPECT_EQ(result.endFrame, test.expectedEnd);
        EXPECT_FLOAT_EQ(result.score, test.score);
    }
}

TEST(CtcKeywordSpotterTest, RepeatedTokensNeedABlankBetweenThem) {
    // Token a = column 0 at -0.1, the blank (column 1) at -20 unless a frame
    // is a blank frame.
    const auto rows = [](const std::string& pattern) {
        Matrix<float> logProbs = frames(pattern.size(), 2, -20.0f);
        for (std::size_t t = 0; t < pattern.size(); ++t) logProbs(t, pattern[t] == 'a' ? 0 : 1) = -0.1f;
        return logProbs;
    };
    const CtcKeywordSpotter spotter(CtcModels{}, 1);
    const std::vector<int> aa = {0, 0};
    const auto withBlank = spotter.constrainedCtcScore(rows("a_a"), aa, 0, 3);
    EXPECT_FLOAT_EQ(withBlank.score, -0.15f);
    EXPECT_EQ(withBlank.startFrame, 0);
    EXPECT_EQ(withBlank.endFrame, 3);
    // Without a blank frame the path must pay for one.
    EXPECT_FLOAT_EQ(spotter.constrainedCtcScore(rows("aaa"), aa, 0, 3).score, -10.1f);
    // Two frames cannot hold a, blank, a at all.
    const auto tooShort = spotter.constrainedCtcScore(rows("aa"), aa, 0, 2);
    EXPECT_GE(tooShort.startFrame, tooShort.endFrame);
    // A different second token may follow at once.
    Matrix<float> ab = frames(2, 3, -20.0f);
    ab(0, 0) = -0.1f;
    ab(1, 1) = -0.1f;
    EXPECT_FLOAT_EQ(CtcKeywordSpotter(CtcModels{}, 2).constrainedCtcScore(ab, std::vector<int>{0, 1}, 0, 2).score,
                    -0.1f);
}

TEST(CtcKeywordSpotterTest, TokensAndBlanksOutsideTheRows) {
    const auto logProbs = onePeak();
    // A token id outside the row can never be emitted: no alignment.
    const auto outside = CtcKeywordSpotter(CtcModels{}, 1).constrainedCtcScore(logProbs, std::vector<int>{7}, 0, 20);
    EXPECT_EQ(outside.startFrame, outside.endFrame);
    EXPECT_LE(outside.score, CtcDPAlgorithm::unreachableScore);
    // A blank outside the row is free: the trailing blank keeps the token's
    // -0.5 where the real blank would cost 0.01 per frame.
    const auto freeBlanks = CtcDPAlgorithm::alignKeyword(logProbs, std::vector<int>{0}, 2);
    EXPECT_FLOAT_EQ(freeBlanks.best[20], -0.5f);
    EXPECT_FLOAT_EQ(CtcDPAlgorithm::alignKeyword(logProbs, std::vector<int>{0}, 1).best[20], -0.57f);
}

TEST(CtcKeywordSpotterTest, LogSoftmaxWithTemperatureAndBlankBias) {
    const Matrix<float> logits = {{1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f}};
    const float lse = std::log(std::exp(1.0f) + std::exp(2.0f) + std::exp(3.0f));
    const auto plain = CtcKeywordSpotter::applyLogSoftmax(logits, 2, 1.0f, 0.0f);
    EXPECT_NEAR(plain(0, 0), 1.0f - lse, 1e-6f);
    EXPECT_NEAR(plain(0, 2), 3.0f - lse, 1e-6f);
    EXPECT_NEAR(plain(1, 1), -std::log(3.0f), 1e-6f);

    // A blank bias of 2 lowers only the blank column, without renormalising.
    const auto biased = CtcKeywordSpotter::applyLogSoftmax(logits, 2, 1.0f, 2.0f);
    EXPECT_EQ(biased(0, 0), plain(0, 0));
    EXPECT_NEAR(biased(0, 2), plain(0, 2) - 2.0f, 1e-6f);
    EXPECT_LT(std::exp(biased(1, 0)) + std::exp(biased(1, 1)) + std::exp(biased(1, 2)), 0.8f);
    // A blank id past the row subtracts nothing.
    EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax(logits, 3, 1.0f, 2.0f), plain);

    // The temperature divides first.
    const auto warm = CtcKeywordSpotter::applyLogSoftmax(logits, 2, 2.0f, 0.0f);
    const float warmLse = std::log(std::exp(0.5f) + std::exp(1.0f) + std::exp(1.5f));
    EXPECT_NEAR(warm(0, 0), 0.5f - warmLse, 1e-6f);

    // Rows without values stay empty.
    const auto empty = CtcKeywordSpotter::applyLogSoftmax(Matrix<float>(2, 0), 0);
    EXPECT_EQ(empty.rows(), 2u);
    EXPECT_EQ(empty.columns(), 0u);
}

}  // namespace
}  // namespace sonvex
