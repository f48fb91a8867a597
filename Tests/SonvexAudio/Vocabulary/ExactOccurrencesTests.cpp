// Correct occurrences of terms in a transcript, the candidate checks against
// them, and the candidate predicates and scoring window of the CTC
// comparison.
#include "SonvexAudio/Vocabulary/CTCMatchCandidate.hpp"
#include "SonvexAudio/Vocabulary/ExactOccurrences.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

using Word = RescorerWordTiming;

// Words 0.5 s apart, each 0.375 s long (times exact in binary), all
// confident.
std::vector<Word> wordsOf(const std::vector<std::string>& texts, float confidence = 1.0f) {
    // Word i runs from 0.5 i to 0.5 i + 0.375 seconds, leaving 0.125 s between words. For example,
    // word 2 runs from 1.0 to 1.375.
    std::vector<Word> words;
    for (std::size_t i = 0; i < texts.size(); ++i)
        words.push_back(
            {texts[i], 0.5 * static_cast<double>(i), 0.5 * static_cast<double>(i) + 0.375, std::nullopt, confidence});
    return words;
}

// Each term carries only its text.
std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& text : texts) terms.emplace_back(text);
    return terms;
}

// The candidate covers words first to end - 1. Its phrase is those words joined by single spaces,
// and its times run from the first word's start to the last word's end. end must be greater than
// first.
CTCMatchCandidate candidateOver(const std::vector<Word>& words, int first, int end, std::string term,
                                float similarity = 0.6f) {
    CTCMatchCandidate candidate;
    candidate.vocabTerm = std::move(term);
    candidate.similarity = similarity;
    candidate.spanLength = end - first;
    for (int i = first; i < end; ++i) {
        candidate.spanIndices.push_back(i);
        candidate.originalPhrase += (i > first ? " " : "") + words[static_cast<std::size_t>(i)].word;
    }
    candidate.spanStartTime = words[static_cast<std::size_t>(first)].startTime;
    candidate.spanEndTime = words[static_cast<std::size_t>(end - 1)].endTime;
    return candidate;
}

// Matching ignores case and trailing punctuation, and a word with 's still matches the bare form.
// "daily use" is not found because the words come as "use daily".
TEST(ExactOccurrencesTest, FindsTermsAlsoWithPossessives) {
    {
        const auto found = findExactTermOccurrences(wordsOf({"I", "use", "Kubernetes's", "daily"}),
                                                    termsOf({"Kubernetes", "daily use"}));
        EXPECT_EQ(found.ranges, (std::vector<WordRange>{{2, 3}}));
        EXPECT_EQ(found.rangesByForm, (OccurrencesByForm{{"kubernetes", {{2, 3}}}}));
    }
    {
        // "York," and "york's" match "York" and also end "New York". "parks'" matches "parks" but
        // not "park", and "a" matches no word. Ranges are half-open word indices ordered by start,
        // and each lowercased form maps to its own ranges.
        const auto found = findExactTermOccurrences(wordsOf({"new", "York,", "and", "new", "york's", "parks'"}),
                                                    termsOf({"New York", "York", "park", "parks", "a"}));
        EXPECT_EQ(found.ranges, (std::vector<WordRange>{{0, 2}, {1, 2}, {3, 5}, {4, 5}, {5, 6}}));
        EXPECT_EQ(found.rangesByForm,
                  (OccurrencesByForm{{"new york", {{0, 2}, {3, 5}}}, {"york", {{1, 2}, {4, 5}}}, {"parks", {{5, 6}}}}));
    }
    // A term longer than the transcript, one that normalises to nothing, an
    // alias (never searched) and an empty word inside a run.
    const auto found =
        findExactTermOccurrences(wordsOf({"san", "...", "jose"}),
                                 {CustomVocabularyTerm("one two three four"), CustomVocabularyTerm("?!"),
                                  CustomVocabularyTerm("SJ", std::nullopt, std::vector<std::string>{"san jose"}),
                                  CustomVocabularyTerm("San Jose")});
    // Nothing is found. "one two three four" has more words than the transcript, "?!" normalises
    // to nothing and "san jose" is only an alias. The "..." between "san" and "jose" keeps "San
    // Jose" from matching.
    EXPECT_EQ(found.ranges, (std::vector<WordRange>{}));
    EXPECT_TRUE(found.rangesByForm.empty());
}

// A candidate replaces words first to end - 1 with its term. An exact occurrence that crosses the
// span's edge forbids the replacement, and one that only touches the span is free. One inside the
// span must reappear in the term at the same edge of the span, as the cases below show.
TEST(ExactOccurrencesTest, CandidatesRespectCorrectOccurrences) {
    const auto words = wordsOf({"we", "saw", "the", "new", "york", "city", "lights", "...", "x"});
    struct Case {
        const char* name;
        int first;
        int end;
        std::string term;
        std::vector<WordRange> ranges;
        bool respects;
    };
    const Case cases[] = {
        {"no occurrences", 3, 5, "Newark", {}, true},
        {"an occurrence sticking out", 3, 5, "Newark", {{4, 6}}, false},
        {"an occurrence only touching", 3, 5, "Newark", {{5, 6}, {1, 3}}, true},
        {"the replacement keeps the occurrence whole", 3, 6, "New York City", {{3, 5}}, true},
        {"the occurrence must end the replacement too", 3, 5, "New York City", {{3, 5}}, false},
        {"at the end of the span and of the replacement", 3, 6, "Newark City", {{5, 6}}, true},
        {"inside, but at the replacement's start", 2, 5, "York Times", {{4, 5}}, false},
        {"a punctuation-only occurrence imposes nothing", 6, 8, "Lightsaber", {{7, 8}}, true},
        {"a replacement without letters cannot hold one", 3, 5, "...", {{3, 5}}, false},
    };
    for (const auto& c : cases) {
        const auto candidate = candidateOver(words, c.first, c.end, c.term);
        EXPECT_EQ(candidate.respectsExactOccurrences(c.ranges, words), c.respects) << c.name;
    }
    // A candidate with no span never respects the occurrences, even when there are none.
    CTCMatchCandidate empty;
    EXPECT_FALSE(empty.respectsExactOccurrences({}, words));
    // Checking occurrence {4, 5} reads word 4, which the four-word list lacks, so the call throws.
    const std::vector<Word> fewer(words.begin(), words.begin() + 4);
    EXPECT_THROW(candidateOver(words, 3, 5, "x").respectsExactOccurrences({{4, 5}}, fewer), std::out_of_range);
}

// An alias match makes both predicates true whatever the similarity. Without one, isWithinOneEdit
// holds at similarity 1 and isHighSimilarity at 0.8.
TEST(CTCMatchCandidateTest, Predicates) {
    const auto words = wordsOf({"cube", "ernetes,", "...", "dock"});
    auto candidate = candidateOver(words, 0, 2, "Kubernetes", 0.6f);
    EXPECT_FALSE(candidate.isWithinOneEdit());
    EXPECT_FALSE(candidate.isHighSimilarity());
    candidate.matchedAlias = "cube ernetes";
    EXPECT_TRUE(candidate.isWithinOneEdit());
    EXPECT_TRUE(candidate.isHighSimilarity());
    candidate.matchedAlias.reset();
    candidate.similarity = 1.0f;
    EXPECT_TRUE(candidate.isWithinOneEdit());
    candidate.similarity = 0.8f;
    EXPECT_TRUE(candidate.isHighSimilarity());

    // Here the edit count comes from comparing the phrase "dock" with "Doc" without regard to
    // case, even though the similarity field is only 0.5.
    const auto doc = candidateOver(words, 3, 4, "Doc", 0.5f);
    EXPECT_TRUE(doc.isWithinOneEdit());                                      // one substitution
    EXPECT_FALSE(doc.isHighSimilarity());                                    // 0.75 < 0.8
    EXPECT_FALSE(candidateOver(words, 3, 4, "Do", 0.5f).isWithinOneEdit());  // two deletions

    // Confidence: punctuation-only words do not count; an index outside the
    // list, a missing or low confidence spoils it; no counted word is not
    // confident.
    auto confident = wordsOf({"cube", "ernetes,", "...", "dock"}, 0.995f);
    // Word 2 is "...", so its missing confidence is not counted and the whole span passes.
    confident[2].minConfidence.reset();
    EXPECT_TRUE(candidateOver(confident, 0, 4, "x").spanWordsAreConfident(confident));
    // The span holds only the punctuation word, so no word counts and the check fails.
    EXPECT_FALSE(candidateOver(confident, 2, 3, "x").spanWordsAreConfident(confident));
    auto outside = candidateOver(confident, 0, 2, "x");
    // Index 9 lies past the four words and fails the check without throwing.
    outside.spanIndices.push_back(9);
    EXPECT_FALSE(outside.spanWordsAreConfident(confident));
    // 0.98 fails where 0.995 passes, so the bound lies between them.
    confident[1].minConfidence = 0.98f;
    EXPECT_FALSE(candidateOver(confident, 0, 2, "x").spanWordsAreConfident(confident));
    confident[1].minConfidence.reset();
    EXPECT_FALSE(candidateOver(confident, 0, 2, "x").spanWordsAreConfident(confident));
}

// Pending replacements are ordered first by similarity bucket, which is the similarity times 20
// rounded, higher first. Ties go to the shorter span, then to the higher similarity. Equal keys
// give false, as a strict ordering needs.
TEST(CTCMatchCandidateTest, ApplicationOrderAndComparisonReasons) {
    const auto pending = [](float similarity, int span) {
        PendingReplacement p;
        p.similarity = similarity;
        p.candidate.spanLength = span;
        return p;
    };
    EXPECT_TRUE(pending(0.91f, 3).appliesBefore(pending(0.86f, 1)));  // bucket 18 over 17
    EXPECT_TRUE(pending(0.86f, 1).appliesBefore(pending(0.87f, 2)));  // same bucket, shorter span
    EXPECT_TRUE(pending(0.87f, 2).appliesBefore(pending(0.86f, 2)));
    EXPECT_FALSE(pending(0.86f, 2).appliesBefore(pending(0.86f, 2)));
    EXPECT_TRUE(pending(0.83f, 2).appliesBefore(pending(0.82f, 1)));  // 16.6 rounds to 17, 16.4 to 16

    // A reason that is not a CTC-vs-CTC comparison comes back unchanged. A CTC-vs-CTC reason
    // holding -inf, nan or inf is replaced by a fixed message. With the first flag false that
    // message says the comparison is unavailable; otherwise it says passed or rejected according
    // to the second flag.
    EXPECT_EQ(comparisonReason("No tokenizer available", false, false), "No tokenizer available");
    EXPECT_EQ(comparisonReason("CTC-vs-CTC: 'A'=-inf <= 'a'=-1.00", false, false),
              "CTC comparison unavailable: required finite score evidence was missing");
    EXPECT_EQ(comparisonReason("CTC-vs-CTC: 'A'=nan > 'a'=-1.00", true, true),
              "CTC comparison passed: one or more finite diagnostic scores were unavailable");
    EXPECT_EQ(comparisonReason("CTC-vs-CTC: 'A'=-2.00 <= 'a'=inf", true, false),
              "CTC comparison rejected: one or more finite diagnostic scores were unavailable");
}

TEST(CTCMatchCandidateTest, ScoringWindowStaysOutOfCorrectNeighbours) {
    // 0.125 s frames: word i spans frames 4 i .. 4 i + 3.
    const auto words = wordsOf({"go", "to", "new", "yolk", "city", "now", "city"});
    const double frame = 0.125;
    struct Case {
        const char* name;
        int first;
        int end;
        std::string term;
        OccurrencesByForm occurrences;
        double margin;
        ScoringWindow window;
    };
    // In "the term elsewhere", margin 0.75 alone would start at frame 2. The "yolk" occurrence
    // ending at 0.375 s moves the start to frame 3, and the one starting at 2.5 s ends the window
    // at frame 20 instead of 21.
    const Case cases[] = {
        {"margins only", 2, 4, "New York City", {}, 0.125, {7, 16, false}},
        {"cut at frame 0", 0, 1, "Go", {}, 0.375, {0, 6, false}},
        {"the term inside the span empties it", 2, 4, "New York", {{"new york", {{3, 4}}}}, 0.125, {7, 7, false}},
        {"the term elsewhere clips the side it is on",
         2,
         4,
         "Yolk",
         {{"yolk", {{0, 1}, {5, 6}}}},
         0.75,
         {3, 20, false}},
        {"the term's last word right after the span", 2, 4, "New York City", {{"city", {{4, 5}}}}, 0.25, {6, 16, true}},
        // The neighbour lies 0.125 s after the span: near within the margin
        // (and its 1 ms tolerance), not beyond it.
        {"a neighbour just within the margin", 2, 4, "New York City", {{"city", {{4, 5}}}}, 0.1245, {8, 15, true}},
        {"a neighbour just beyond the margin", 2, 4, "New York City", {{"city", {{4, 5}}}}, 0.1235, {8, 15, false}},
        {"its first word does not clip the end", 2, 4, "City York", {{"city", {{4, 5}}}}, 0.25, {6, 17, false}},
        {"a neighbour further off clips without being near",
         2,
         4,
         "New York City",
         {{"city", {{5, 6}}}},
         1.0,
         {0, 20, false}},
        {"a part the span already ends with", 3, 5, "York City", {{"city", {{6, 7}}}}, 0.25, {10, 21, false}},
        {"a form as long as the term is ignored", 2, 4, "Yolk City", {{"new yolk", {{5, 7}}}}, 0.25, {6, 17, false}},
    };
    for (const auto& c : cases) {
        const auto candidate = candidateOver(words, c.first, c.end, c.term);
        // Frames are clamped to 0 and to the 40 given. In "cut at frame 0", the start at -0.375 s
        // becomes frame 0 and the end at 0.75 s is frame 6.
        const auto window = scoringWindow(candidate, words, c.occurrences, 40, frame, c.margin);
        EXPECT_EQ(window.startFrame, c.window.startFrame) << c.name;
        EXPECT_EQ(window.endFrame, c.window.endFrame) << c.name;
        EXPECT_EQ(window.nearOccurrence, c.window.nearOccurrence) << c.name;
    }

    // Bad times and frame durations make an empty or clamped window, never a
    // wild frame number.
    auto wild = candidateOver(words, 2, 4, "x");
    // A span ending at 1e300 s has its end clamped to the 40 frames, and a NaN start gives frame
    // 0.
    wild.spanEndTime = 1e300;
    EXPECT_EQ(scoringWindow(wild, words, {}, 40, frame, 0.125).endFrame, 40);
    wild.spanStartTime = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(scoringWindow(wild, words, {}, 40, frame, 0.125).startFrame, 0);
    // A zero, negative, infinite or NaN frame duration gives an empty window.
    for (const double duration :
         {0.0, -0.1, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        const auto window = scoringWindow(candidateOver(words, 2, 4, "x"), words, {}, 40, duration, 0.1);
        EXPECT_EQ(window.startFrame, window.endFrame) << duration;
    }
    // The "york" occurrence reaches word 8 of only seven words, so reading it throws
    // std::out_of_range.
    EXPECT_THROW(scoringWindow(candidateOver(words, 2, 4, "New York"), words, {{"york", {{5, 9}}}}, 40, frame, 0.1),
                 std::out_of_range);
}

}  // namespace
}  // namespace sonvex
