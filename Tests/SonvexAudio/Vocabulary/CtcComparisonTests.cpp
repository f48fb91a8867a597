// The CTC-vs-CTC comparison on hand-made log-probabilities, where every
// score can be worked out by hand, with a tokenizer stand-in whose ids the
// test chooses.
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace sonvex {
namespace {

// The expected score of a comparison that produced none.
constexpr float infinity = std::numeric_limits<float>::infinity();
// Columns: term 0, words 1, second word 2, blank 3.
constexpr int blank = 3;

// The stand-in's ids by text, the same with and without the marker; texts
// it does not know have no tokens.
CtcTokenizer standIn(std::map<std::string, std::vector<int>> ids) {
    return CtcTokenizer::withEncoding([ids = std::move(ids)](std::string_view text, bool) {
        const auto found = ids.find(std::string(text));
        return found == ids.end() ? std::vector<int>{} : found->second;
    });
}

// "Anna" and "Anna's" use the term column 0, while "ana" and "anna's" use word column 1. "ana
// ana," lists the two word columns in reverse order, so it aligns worse with frames 5 and 6 than
// "ana ana" does.
const std::map<std::string, std::vector<int>> knownIds = {{"Anna", {0}},   {"Anna's", {0}},     {"ana", {1}},
                                                          {"anna's", {1}}, {"ana ana", {1, 2}}, {"ana ana,", {2, 1}}};

// The last argument turns on the confident-word gate tried in ReplacementTextLabelsAndBoostCaps;
// every other value is the same in all tests.
VocabularyRescorer::Config config(bool gate = false) {
    // No length adaptation: the boost is the given weight.
    return VocabularyRescorer::Config(false, 3, 1, 2.0f, 0.3f, 0.5f, true, gate);
}

VocabularyRescorer rescorer(std::optional<CtcTokenizer> tokenizer, bool gate = false) {
    // The spotter gets no models and blank column 3, matching the layout of logProbs.
    return VocabularyRescorer(CtcKeywordSpotter(CtcModels{}, blank), CustomVocabularyContext{}, std::move(tokenizer),
                              config(gate));
}

// Ten 0.125 s frames, blank free everywhere, every token -50 but the term's
// column at `term` in frame 4 and the words' at `words` in frame 5 (and the
// second word's in frame 6).
Matrix<float> logProbs(float term, float words) {
    Matrix<float> matrix(10, 4, -50.0f);
    // With blank at log 0 in every frame, a single-token path can sit on blank everywhere else, so
    // its score is the one value set below, for example -3.2 for the term.
    for (std::size_t t = 0; t < 10; ++t) matrix(t, blank) = 0.0f;
    matrix(4, 0) = term;
    matrix(5, 1) = words;
    matrix(6, 2) = words;
    return matrix;
}

// Word i runs from 0.5 + 0.125 i to 0.625 + 0.125 i seconds, one 0.125 s frame each, so word 0
// starts at frame 4 and word 1 at frame 5.
std::vector<RescorerWordTiming> words(const std::vector<std::string>& texts, float confidence = 0.5f) {
    std::vector<RescorerWordTiming> timings;
    for (std::size_t i = 0; i < texts.size(); ++i)
        timings.push_back({texts[i], 0.5 + 0.125 * static_cast<double>(i), 0.625 + 0.125 * static_cast<double>(i),
                           std::nullopt, confidence});
    return timings;
}

CTCMatchCandidate candidate(const std::vector<RescorerWordTiming>& timings, std::string term = "Anna",
                            float similarity = 0.75f) {
    CTCMatchCandidate c;
    c.vocabTerm = std::move(term);
    // Token 0 is the term's column, so scoring these tokens gives the value placed at frame 4.
    c.vocabTokens = {0};
    c.similarity = similarity;
    c.spanLength = static_cast<int>(timings.size());
    for (std::size_t i = 0; i < timings.size(); ++i) {
        c.spanIndices.push_back(static_cast<int>(i));
        // Words are joined by single spaces, so the words "ana" and "ana," make "ana ana,".
        c.originalPhrase += (i ? " " : "") + timings[i].word;
    }
    // Two words span 0.5 to 0.75 s, which is frames 4 to 6 at 0.125 s each.
    c.spanStartTime = timings.front().startTime;
    c.spanEndTime = timings.back().endTime;
    return c;
}

TEST(CtcComparisonTest, BoostedTermMustBeatTheWordsStrictly) {
    const auto r = rescorer(standIn(knownIds));
    const auto timings = words({"ana"});
    // Worked: the term scores -3.2 and gains the boost 2.5, giving -0.7. That beats the words'
    // -1.0 from frame 5, so the term replaces them.
    const auto result = r.compareCTCScores(candidate(timings), timings, {}, logProbs(-3.2f, -1.0f), 0.125, 2.5f, 0.5);
    EXPECT_TRUE(result.shouldReplace);
    EXPECT_TRUE(result.comparisonWasPerformed);
    EXPECT_FLOAT_EQ(result.boostedVocabScore, -0.7f);
    EXPECT_FLOAT_EQ(result.originalScore, -1.0f);
    EXPECT_EQ(result.rawVocabularyCTCScore, -3.2f);
    EXPECT_EQ(result.rawOriginalCTCScore, -1.0f);
    EXPECT_EQ(result.effectiveBoost, 2.5f);
    EXPECT_EQ(result.replacement, "Anna");
    EXPECT_EQ(result.reason, "CTC-vs-CTC: 'Anna'=-0.70 > 'ana'=-1.00");
    // 0.5 s and 0.625 s divided by the 0.125 s frame give frames 4 and 5.
    EXPECT_EQ(result.acousticFrameRange, (IndexRange{4, 5}));
    EXPECT_EQ(result.sourceFrameRange, (IndexRange{4, 5}));
    EXPECT_EQ(comparisonReason(result.reason, true, true),
              "CTC comparison passed: one or more finite diagnostic scores were unavailable");

    // -3.5 + 2.5 = -1.0 ties the words, and a tie keeps them: the term must win strictly.
    const auto equal = r.compareCTCScores(candidate(timings), timings, {}, logProbs(-3.5f, -1.0f), 0.125, 2.5f, 0.5);
    EXPECT_FALSE(equal.shouldReplace);
    EXPECT_TRUE(equal.comparisonWasPerformed);
    EXPECT_EQ(equal.reason, "CTC-vs-CTC: 'Anna'=-1.00 <= 'ana'=-1.00");
}

TEST(CtcComparisonTest, WithoutTokenizerOrTranscriptTokensNothingIsCompared) {
    const auto timings = words({"ana"});
    const auto withoutTokenizer =
        rescorer(std::nullopt)
            .compareCTCScores(candidate(timings), timings, {}, logProbs(-3.2f, -1.0f), 0.125, 2.5f, 0.5);
    EXPECT_FALSE(withoutTokenizer.shouldReplace);
    EXPECT_FALSE(withoutTokenizer.comparisonWasPerformed);
    EXPECT_EQ(withoutTokenizer.originalScore, -infinity);
    // Without a tokenizer the term is still scored from its own tokens, but unboosted: -3.2, not
    // -0.7.
    EXPECT_FLOAT_EQ(withoutTokenizer.boostedVocabScore, -3.2f);
    EXPECT_EQ(withoutTokenizer.rawVocabularyCTCScore, -3.2f);
    EXPECT_EQ(withoutTokenizer.rawOriginalCTCScore, std::nullopt);
    EXPECT_EQ(withoutTokenizer.effectiveBoost, std::nullopt);
    EXPECT_EQ(withoutTokenizer.acousticFrameRange, std::nullopt);
    EXPECT_EQ(withoutTokenizer.sourceFrameRange, std::nullopt);
    EXPECT_EQ(withoutTokenizer.replacement, "Anna");
    EXPECT_EQ(withoutTokenizer.reason, "No tokenizer available");
    EXPECT_EQ(comparisonReason(withoutTokenizer.reason, false, false), "No tokenizer available");

    const auto unknown = words({"zzz"});
    const auto withoutTokens =
        rescorer(standIn(knownIds))
            .compareCTCScores(candidate(unknown), unknown, {}, logProbs(-3.2f, -1.0f), 0.125, 2.5f, 0.5);
    EXPECT_FALSE(withoutTokens.shouldReplace);
    EXPECT_FALSE(withoutTokens.comparisonWasPerformed);
    EXPECT_EQ(withoutTokens.originalScore, -infinity);
    EXPECT_FLOAT_EQ(withoutTokens.boostedVocabScore, -3.2f);
    EXPECT_EQ(withoutTokens.reason, "Empty tokens for original phrase");

    // Frame numbers of bad times are not made up.
    for (const double duration :
         {0.0, -0.125, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        // Zero, negative, infinite and NaN frame durations are all refused with the same reason
        // prefix, and no comparison is made.
        const auto bad =
            rescorer(standIn(knownIds))
                .compareCTCScores(candidate(timings), timings, {}, logProbs(-3.2f, -1.0f), duration, 2.5f, 0.5);
        EXPECT_FALSE(bad.shouldReplace) << duration;
        EXPECT_FALSE(bad.comparisonWasPerformed) << duration;
        EXPECT_TRUE(bad.reason.starts_with("Invalid frame timing")) << bad.reason;
    }
    auto wild = candidate(timings);
    // An infinite span end is refused like a bad duration.
    wild.spanEndTime = std::numeric_limits<double>::infinity();
    const auto bad =
        rescorer(standIn(knownIds)).compareCTCScores(wild, timings, {}, logProbs(-3.2f, -1.0f), 0.125, 2.5f, 0.5);
    EXPECT_FALSE(bad.comparisonWasPerformed);
    // A huge but finite time is clamped to the frames.
    wild.spanEndTime = 1e300;
    const auto huge =
        rescorer(standIn(knownIds)).compareCTCScores(wild, timings, {}, logProbs(-3.2f, -1.0f), 0.125, 2.5f, 0.5);
    // The clamped span still holds frames 4 and 5, so the boosted term still wins.
    EXPECT_TRUE(huge.comparisonWasPerformed);
    EXPECT_TRUE(huge.shouldReplace);
}

TEST(CtcComparisonTest, ReplacementTextLabelsAndBoostCaps) {
    const auto r = rescorer(standIn(knownIds));
    {
        // The possessive travels: "Anna's" is tokenised afresh.
        const auto timings = words({"anna's"});
        auto c = candidate(timings);
        c.vocabTokens = {2};  // would score -50 if it were used
        const auto result = r.compareCTCScores(c, timings, {}, logProbs(-3.2f, -1.0f), 0.125, 2.5f, 0.5);
        EXPECT_EQ(result.replacement, "Anna's");
        EXPECT_EQ(result.rawVocabularyCTCScore, -3.2f);
        EXPECT_TRUE(result.reason.starts_with("CTC-vs-CTC: 'Anna's'=-0.70 > 'anna's'=")) << result.reason;
    }
    {
        // Two words, with punctuation scored without it too.
        auto timings = words({"ana", "ana,"});
        // The span covers frames 4 to 6, where "ana ana" finds columns 1 and 2 in order.
        const auto result =
            r.compareCTCScores(candidate(timings), timings, {}, logProbs(-3.2f, -1.0f), 0.125, 2.5f, 0.5);
        EXPECT_TRUE(result.reason.starts_with("CTC-vs-CTC (multi-word): 'Anna'=-0.70 > 'ana ana,'=")) << result.reason;
        EXPECT_EQ(result.sourceFrameRange, (IndexRange{4, 6}));
    }
    {
        // The confident-word gate: words heard surely and spelled far from
        // the term get no boost.
        const auto timings = words({"ana"}, 0.995f);
        // Confidence 0.995 with similarity 0.6 closes the gate: the boost is 0, so the raw -3.2
        // loses to -1.0.
        const auto gated = rescorer(standIn(knownIds), true)
                               .compareCTCScores(candidate(timings, "Anna", 0.6f), timings, {}, logProbs(-3.2f, -1.0f),
                                                 0.125, 2.5f, 0.5);
        EXPECT_EQ(gated.effectiveBoost, 0.0f);
        EXPECT_FALSE(gated.shouldReplace);
        EXPECT_EQ(gated.reason, "CTC-vs-CTC: 'Anna'=-3.20 <= 'ana'=-1.00");
        // Spelled close enough, the gate stays open.
        const auto open = rescorer(standIn(knownIds), true)
                              .compareCTCScores(candidate(timings, "Anna", 0.8f), timings, {}, logProbs(-3.2f, -1.0f),
                                                0.125, 2.5f, 0.5);
        // At similarity 0.8 the same confident word keeps the full 2.5 boost, and -0.7 wins.
        EXPECT_EQ(open.effectiveBoost, 2.5f);
        EXPECT_TRUE(open.shouldReplace);
    }
    {
        // The term itself inside the span empties the window.
        const auto timings = words({"ana"});
        const auto result = r.compareCTCScores(candidate(timings), timings, {{"anna", {{0, 1}}}},
                                               logProbs(-3.2f, -1.0f), 0.125, 2.5f, 0.5);
        // With the window empty, no term score exists: boosted -infinity, no raw score and no
        // acoustic frames. The comparison still counts as performed.
        EXPECT_FALSE(result.shouldReplace);
        EXPECT_TRUE(result.comparisonWasPerformed);
        EXPECT_EQ(result.boostedVocabScore, -infinity);
        EXPECT_EQ(result.rawVocabularyCTCScore, std::nullopt);
        EXPECT_EQ(result.acousticFrameRange, std::nullopt);
        EXPECT_EQ(comparisonReason(result.reason, true, false),
                  "CTC comparison rejected: one or more finite diagnostic scores were unavailable");
    }
    {
        // A correct occurrence of the term's last word right after the span,
        // words more than one edit away: no boost.
        const auto timings = words({"ana", "smith"});
        // The candidate spans only "ana", while the map places "smith" at word range {1, 2}, just
        // after it.
        auto c = candidate({timings[0]}, "Anna Smith");
        const auto result =
            r.compareCTCScores(c, timings, {{"smith", {{1, 2}}}}, logProbs(-3.2f, -1.0f), 0.125, 2.5f, 0.5);
        EXPECT_EQ(result.effectiveBoost, 0.0f);
        EXPECT_FALSE(result.shouldReplace);
    }
}

}  // namespace
}  // namespace sonvex
