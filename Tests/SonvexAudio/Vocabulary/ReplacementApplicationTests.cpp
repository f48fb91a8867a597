// What happens to the candidates a rescoring pass compared: their evidence
// records, the choice of a non-conflicting set of accepted replacements, and
// writing that set into the words with their punctuation.
#include "SonvexAudio/Vocabulary/CandidateEvidenceRecorder.hpp"
#include "SonvexAudio/Vocabulary/ReplacementApplication.hpp"
#include "SonvexAudio/Vocabulary/ReplacementSelection.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sonvex {
namespace {

using R = VocabularyRescorer;

// Each case checks the words the replacement takes over against what transferPunctuation gives
// back. The replacement gains only the leading and trailing marks it lacks: "X." over x." gains
// just the quotation mark, and "Kubernetes." keeps one full stop. Em dashes and full stops do not
// count as leading marks, so they are not carried. Words made only of punctuation give nothing,
// and empty words are passed over.
TEST(ReplacementApplicationTest, PunctuationIsCarriedOverOnce) {
    struct Case {
        const char* name;
        std::string replacement;
        std::vector<std::string> replaced;
        std::string expected;
    };
    const Case cases[] = {
        {"a comma after the last word", "Kubernetes", {"cube", "ernetes,"}, "Kubernetes,"},
        {"no doubled full stop", "Kubernetes.", {"kubernetes."}, "Kubernetes."},
        {"only the quotation mark is missing", "X.", {"x.\""}, "X.\""},
        {"parentheses", "Anna", {"(anna)"}, "(Anna)"},
        {"inverted marks", "Anna", {"\u00BFana?"}, "\u00BFAnna?"},
        {"an em dash is no leading mark", "Anna", {"\u2014", "ana"}, "Anna"},
        {"a full stop is no leading mark", "Anna", {"...", "ana"}, "Anna"},
        {"a last word of punctuation only", "Anna", {"ana", "..."}, "Anna"},
        {"a first word of leading marks only", "Anna", {"(", "ana)"}, "Anna"},
        {"empty words are passed over", "Anna", {"", "ana!", ""}, "Anna!"},
        {"no words", "Anna", {}, "Anna"},
        {"an empty replacement", "", {"ana,"}, ""},
        {"a leading mark the replacement has", "\u00ABAnna", {"\"\u00ABana"}, "\"\u00ABAnna"},
        {"guillemets", "Anna", {"\u00ABana\u00BB"}, "\u00ABAnna\u00BB"},
    };
    // The case name is streamed into the failure message, so a failing row can be told apart from
    // the others in the table.
    for (const auto& c : cases) EXPECT_EQ(R::transferPunctuation(c.replacement, c.replaced), c.expected) << c.name;
}

// spanLength is read from span.size() before span is moved into spanIndices on the last
// assignment; swapping those two lines would read a moved-from vector.
CTCMatchCandidate candidateOver(std::vector<int> span, std::string term, float similarity) {
    CTCMatchCandidate candidate;
    candidate.vocabTerm = std::move(term);
    candidate.similarity = similarity;
    candidate.spanLength = static_cast<int>(span.size());
    candidate.spanIndices = std::move(span);
    return candidate;
}

// An accepted replacement of `term` over the words `span`, with the term
// aligned on `acoustic` frames and the words covering `source` frames.
PendingReplacement pending(std::optional<int> id, std::vector<int> span, std::string term, float similarity,
                           std::optional<IndexRange> acoustic = std::nullopt,
                           std::optional<IndexRange> source = std::nullopt) {
    PendingReplacement p;
    p.candidateID = id;
    // The candidate's similarity and the pending entry's own similarity get the same value. The
    // result is marked as compared and accepted, with the bare term as its replacement, so
    // selection treats every entry built here as a win that still has to be placed.
    p.candidate = candidateOver(std::move(span), term, similarity);
    p.result.shouldReplace = true;
    p.result.comparisonWasPerformed = true;
    p.result.replacement = term;
    p.result.acousticFrameRange = acoustic;
    p.result.sourceFrameRange = source;
    p.similarity = similarity;
    return p;
}

// The ids are kept in the order selectReplacements returns them, so these tests check both which
// replacements were chosen and their order.
std::vector<std::optional<int>> idsOf(const std::vector<PendingReplacement>& replacements) {
    std::vector<std::optional<int>> ids;
    for (const auto& p : replacements) ids.push_back(p.candidateID);
    return ids;
}

TEST(ReplacementSelectionTest, OrderIsBucketThenShorterSpanThenSimilarity) {
    // 0.87 is bucket 17 and 0.93 bucket 19; 0.91 and 0.92 share bucket 18.
    EXPECT_EQ(idsOf(selectReplacements({pending(0, {0}, "A", 0.87f), pending(1, {1}, "B", 0.93f)}, {})),
              (std::vector<std::optional<int>>{1, 0}));
    // All three fall in bucket 18. The two one-word spans come before the two-word span 0, and of
    // those, 0.92 (id 2) comes before 0.91 (id 1): {2, 1, 0}.
    EXPECT_EQ(idsOf(selectReplacements(
                  {pending(0, {0, 1}, "A", 0.92f), pending(1, {2}, "B", 0.91f), pending(2, {3}, "C", 0.92f)}, {})),
              (std::vector<std::optional<int>>{2, 1, 0}));
    // No pending replacements give an empty selection rather than an error.
    EXPECT_TRUE(selectReplacements({}, {}).empty());
}

TEST(ReplacementSelectionTest, WordsAreNeverReplacedTwice) {
    // The single word sorts first in the shared bucket; the pair over it
    // loses, and so does anything over a word replaced already.
    EXPECT_EQ(idsOf(selectReplacements({pending(0, {4, 5}, "Anna", 0.9f), pending(1, {4}, "Anna", 0.9f)}, {})),
              (std::vector<std::optional<int>>{1}));
    // The second argument holds the word indices replaced already. Word 4 is in it, so candidate 0
    // is dropped, while candidate 1 on word 6 is kept.
    EXPECT_EQ(idsOf(selectReplacements({pending(0, {4}, "Anna", 0.9f), pending(1, {6}, "Bob", 0.9f)}, {4})),
              (std::vector<std::optional<int>>{1}));
}

TEST(ReplacementSelectionTest, ATermIsNotPlacedTwiceOnTheSameAudio) {
    // Loosely anchored (the term's frames reach outside its words'): dropped
    // next to a selected replacement of the same term on overlapping audio,
    // even on other words; a different term, or audio apart, is no conflict.
    const auto first = pending(0, {4}, "Anna", 0.95f, IndexRange{10, 20}, IndexRange{10, 20});
    // The second Anna's frames 15–30 reach past its words' 20–25, so it is loose. They overlap the
    // first Anna's 10–20 on frames 15–20, so it is dropped.
    EXPECT_EQ(
        idsOf(selectReplacements({first, pending(1, {5}, "Anna", 0.9f, IndexRange{15, 30}, IndexRange{20, 25})}, {})),
        (std::vector<std::optional<int>>{0}));
    // Same audio overlap, but a different term, so both stay. 0.95 still sorts ahead of 0.9.
    EXPECT_EQ(
        idsOf(selectReplacements({first, pending(1, {5}, "Bob", 0.9f, IndexRange{15, 30}, IndexRange{20, 25})}, {})),
        (std::vector<std::optional<int>>{0, 1}));
    // Frames 20–30 against 10–20 count as apart, so ranges that only touch at a bound are no
    // conflict.
    EXPECT_EQ(
        idsOf(selectReplacements({first, pending(1, {5}, "Anna", 0.9f, IndexRange{20, 30}, IndexRange{22, 25})}, {})),
        (std::vector<std::optional<int>>{0, 1}));
    // The term key folds case and the typographic apostrophe.
    EXPECT_EQ(idsOf(selectReplacements({pending(0, {4}, "O'Neil", 0.95f, IndexRange{10, 20}, IndexRange{10, 20}),
                                        pending(1, {5}, "o\u2019neil", 0.9f, IndexRange{15, 30}, std::nullopt)},
                                       {})),
              (std::vector<std::optional<int>>{0}));
}

TEST(ReplacementSelectionTest, AWellAnchoredReplacementDisplacesALooseOne) {
    // Word 4 took the term with frames reaching into words 5 and 6; the
    // replacement over 5 and 6, aligned inside them, takes its place and
    // frees word 4, which a third replacement then gets.
    const auto loose = pending(0, {4}, "Kubernetes", 0.95f, IndexRange{10, 30}, IndexRange{10, 15});
    // Anchored: frames 16–30 lie within its words' 15–30, and it shares no word with the loose
    // one.
    const auto anchored = pending(1, {5, 6}, "Kubernetes", 0.9f, IndexRange{16, 30}, IndexRange{15, 30});
    // No frame ranges, so this one competes only for word 4, which it gets once the loose
    // replacement is displaced.
    const auto other = pending(2, {4}, "Cube", 0.8f);
    // Traced: loose (0.95) is placed first. The anchored one (0.9, same term, overlapping audio)
    // then displaces it and frees word 4. Cube (0.8) takes word 4. The result lists the anchored
    // one before Cube: {1, 2}.
    EXPECT_EQ(idsOf(selectReplacements({loose, anchored, other}, {})), (std::vector<std::optional<int>>{1, 2}));
    // Aligned from the words' first frame on is inside them; one frame
    // earlier is not, and the loose one stays.
    const auto fromTheFirstFrame = pending(1, {5, 6}, "Kubernetes", 0.9f, IndexRange{15, 30}, IndexRange{15, 30});
    // A lower bound equal to the words' first frame (15 and 15) still counts as inside.
    EXPECT_EQ(idsOf(selectReplacements({loose, fromTheFirstFrame, other}, {})),
              (std::vector<std::optional<int>>{1, 2}));
    const auto oneFrameEarly = pending(1, {5, 6}, "Kubernetes", 0.9f, IndexRange{14, 30}, IndexRange{15, 30});
    // A lower bound of 14 falls below the words' 15, so this one is loose too and is dropped
    // beside the loose one. Word 4 stays taken, so Cube is dropped as well, leaving {0}.
    EXPECT_EQ(idsOf(selectReplacements({loose, oneFrameEarly, other}, {})), (std::vector<std::optional<int>>{0}));
    // Sharing a word, it cannot: the loose one stays.
    const auto sharing = pending(1, {4, 5}, "Kubernetes", 0.9f, IndexRange{16, 30}, IndexRange{10, 30});
    // Displacing needs disjoint words. Word 4 is shared, so the loose replacement keeps its place.
    EXPECT_EQ(idsOf(selectReplacements({loose, sharing}, {})), (std::vector<std::optional<int>>{0}));
    // Unanchored replacements displace nothing and are never dropped for
    // audio.
    EXPECT_EQ(idsOf(selectReplacements({loose, pending(1, {5}, "Kubernetes", 0.9f)}, {})),
              (std::vector<std::optional<int>>{0, 1}));
}

// Only the id, the pass flag and the outcome are set; every other evidence field keeps its
// default.
CandidateEvidence evidence(int id, bool passed, LegacyApplicationOutcome outcome) {
    CandidateEvidence entry;
    entry.candidateID = id;
    entry.comparisonPassed = passed;
    entry.legacyOutcome = outcome;
    return entry;
}

TEST(ReplacementSelectionTest, OutcomesOfPassedComparisons) {
    using O = LegacyApplicationOutcome;
    std::vector<CandidateEvidence> entries = {evidence(0, true, O::applied), evidence(1, true, O::applied),
                                              evidence(2, false, O::rejectedByComparison),
                                              evidence(3, false, O::unavailableEvidence)};
    // The set holds the ids that were selected. A passed comparison outside it becomes
    // supersededByOverlap, and entries whose comparison failed or never ran keep their outcome.
    markLegacyOutcomes(entries, {1});
    EXPECT_EQ(entries[0].legacyOutcome, O::supersededByOverlap);
    EXPECT_EQ(entries[1].legacyOutcome, O::applied);
    EXPECT_EQ(entries[2].legacyOutcome, O::rejectedByComparison);
    EXPECT_EQ(entries[3].legacyOutcome, O::unavailableEvidence);
    markLegacyOutcomes(entries, {});
    // With nothing selected, entry 1 is demoted too, so an earlier applied outcome does not
    // protect an entry.
    EXPECT_EQ(entries[1].legacyOutcome, O::supersededByOverlap);
}

std::vector<RescorerWorkingWord> working(const std::vector<std::string>& texts) {
    std::vector<RescorerWorkingWord> list;
    for (std::size_t i = 0; i < texts.size(); ++i)
        list.push_back({texts[i], static_cast<double>(i), static_cast<double>(i) + 1});
    return list;
}

TEST(ReplacementApplicationTest, ReplacementsAreWrittenInPlace) {
    auto words = working({"we", "use", "cube", "er", "netes,", "daily"});
    std::set<int> replaced;
    std::vector<RescoringResult> replacements;
    auto kubernetes = pending(7, {2, 3, 4}, "Kubernetes", 0.8f);
    kubernetes.candidate.originalPhrase = "cube er netes,";
    kubernetes.result.originalScore = -4.0f;
    kubernetes.result.boostedVocabScore = -1.5f;
    kubernetes.result.reason = "CTC-vs-CTC (multi-word): 'Kubernetes'=-1.50 > 'cube er netes,'=-4.00";
    // The first span word gets the term plus the comma carried from "netes,". The other span words
    // are blanked but keep their timings. The span indices go into `replaced`, one result is
    // appended, and the non-empty words are joined into the text.
    const auto output = R::applyReplacements({kubernetes}, words, replaced, replacements, nullptr);

    EXPECT_EQ(output.text, "we use Kubernetes, daily");
    EXPECT_TRUE(output.wasModified);
    EXPECT_TRUE(output.detectedTerms.empty());
    EXPECT_EQ(words[2].word, "Kubernetes,");
    EXPECT_EQ(words[3].word, "");
    EXPECT_EQ(words[4].word, "");
    EXPECT_EQ(words[4].startTime, 4.0);
    EXPECT_EQ(replaced, (std::set<int>{2, 3, 4}));
    ASSERT_EQ(replacements.size(), 1u);
    // The recorded replacement is the bare term without the comma the word received, next to the
    // candidate's original phrase and both scores.
    EXPECT_EQ(replacements[0],
              (RescoringResult{"cube er netes,", -4.0f, "Kubernetes", -1.5f, true, kubernetes.result.reason}));
    // The output carries the whole caller list after the append, not only this call's entries.
    EXPECT_EQ(output.replacements, replacements);

    // Nothing pending, nothing before: the words rejoined, unmodified; an
    // entry already in the list counts as a modification.
    auto plain = working({"a", "", "b"});
    std::set<int> none;
    std::vector<RescoringResult> noReplacements;
    const auto rejoined = R::applyReplacements({}, plain, none, noReplacements, nullptr);
    // The empty word 1 is skipped when joining, so no double space appears.
    EXPECT_EQ(rejoined.text, "a b");
    EXPECT_FALSE(rejoined.wasModified);
    const auto earlier = R::applyReplacements({}, plain, none, replacements, nullptr);
    // The same empty call reports a modification once the list passed in already holds an entry,
    // so wasModified reflects the list rather than this call alone.
    EXPECT_TRUE(earlier.wasModified);

    // A span outside the words is the caller's fault, raised as such.
    auto few = working({"a"});
    std::set<int> indices;
    // The span reaches word 1, but only word 0 exists.
    EXPECT_THROW(R::applyReplacements({pending(0, {0, 1}, "Ab", 0.9f)}, few, indices, noReplacements, nullptr),
                 std::out_of_range);
    // The throw leaves word 0 as it was.
    EXPECT_EQ(few[0].word, "a");
    // The words helper raises out_of_range for an index past the end in the same way.
    EXPECT_THROW(sonvex::words({3}, few), std::out_of_range);
}

TEST(ReplacementApplicationTest, TheEvidenceOfTheLosingReplacementIsSuperseded) {
    CandidateEvidenceRecorder recorder;
    recorder.candidates = {evidence(0, true, LegacyApplicationOutcome::applied),
                           evidence(1, true, LegacyApplicationOutcome::applied)};
    auto list = working({"pay", "pal"});
    std::set<int> replaced;
    std::vector<RescoringResult> replacements;
    // The pair at 1.0 sorts in a higher bucket than the single word at 0.5, so the longer span
    // wins word 0 and candidate 1 loses on a shared word.
    const auto output = R::applyReplacements({pending(0, {0, 1}, "PayPal", 1.0f), pending(1, {0}, "PayPal", 0.5f)},
                                             list, replaced, replacements, &recorder);
    // Word 0 holds "PayPal" and word 1 is blanked, so the join yields one word.
    EXPECT_EQ(output.text, "PayPal");
    EXPECT_EQ(replacements.size(), 1u);
    EXPECT_EQ(recorder.candidates[0].legacyOutcome, LegacyApplicationOutcome::applied);
    EXPECT_EQ(recorder.candidates[1].legacyOutcome, LegacyApplicationOutcome::supersededByOverlap);
}

std::vector<RescorerWordTiming> timedWords(const std::vector<std::optional<IndexRange>>& tokenRanges) {
    std::vector<RescorerWordTiming> list;
    // Each word gets the token range given, or none, with placeholder text and zero times.
    for (const auto& range : tokenRanges) list.push_back({"w", 0, 0, range, std::nullopt});
    return list;
}

TEST(CandidateEvidenceTest, TokenRangesOfWordRuns) {
    const auto contiguous = timedWords({IndexRange{0, 2}, IndexRange{2, 4}, IndexRange{4, 6}, IndexRange{6, 8}});
    const auto gap = timedWords({IndexRange{0, 2}, IndexRange{2, 4}, IndexRange{4, 6}, IndexRange{7, 8}});
    const auto interrupted = timedWords({IndexRange{0, 2}, IndexRange{2, 4}, IndexRange{4, 6}, std::nullopt});
    // Words 2 and 3 have the abutting ranges 4–6 and 6–8, so their union 4–8 is returned.
    EXPECT_EQ(spanTokenRange({2, 3}, contiguous), (IndexRange{4, 8}));
    EXPECT_EQ(spanTokenRange({2}, contiguous), (IndexRange{4, 6}));
    // A one-token gap (6 to 7) between neighbours gives no range.
    EXPECT_EQ(spanTokenRange({2, 3}, gap), std::nullopt);
    // Indices 1 and 3 are not adjacent words, so there is no range.
    EXPECT_EQ(spanTokenRange({1, 3}, contiguous), std::nullopt);
    EXPECT_EQ(spanTokenRange({2, 3}, interrupted), std::nullopt);
    EXPECT_EQ(spanTokenRange({3}, interrupted), std::nullopt);
    // An empty span, an index past the end and a negative index all give nullopt rather than
    // throwing.
    EXPECT_EQ(spanTokenRange({}, contiguous), std::nullopt);
    EXPECT_EQ(spanTokenRange({3, 4}, contiguous), std::nullopt);
    EXPECT_EQ(spanTokenRange({-1}, contiguous), std::nullopt);
}

TEST(CandidateEvidenceTest, EntriesRecordWhatWasCompared) {
    constexpr float infinity = std::numeric_limits<float>::infinity();
    CandidateEvidenceRecorder recorder;
    recorder.baseText = "We use \"cube ernetes,\" daily.";
    recorder.baseWords = {"We", "use", "\"cube", "ernetes,\"", "daily."};
    // Each base word is mapped to its UTF-8 byte range in baseText; the recorder later uses these
    // ranges to find a candidate's bytes.
    recorder.baseWordUTF8Ranges = R::alignWords(recorder.baseWords, recorder.baseText);

    CTCMatchCandidate candidate = candidateOver({2, 3}, "Kubernetes", 0.8f);
    candidate.origin = CandidateOrigin::termCentricSingleWord;
    candidate.originalPhrase = "\"cube ernetes,\"";
    candidate.matchedAlias = "kube";
    candidate.tokenRange = IndexRange{2, 5};
    candidate.spanStartTime = 0.5;
    candidate.spanEndTime = 1.25;
    CTCMatchResult passed;
    passed.shouldReplace = true;
    passed.comparisonWasPerformed = true;
    passed.rawVocabularyCTCScore = -1.0f;
    passed.rawOriginalCTCScore = -3.0f;
    passed.effectiveBoost = 4.5f;
    passed.reason = "CTC-vs-CTC (multi-word): 'Kubernetes'=3.50 > '\"cube ernetes,\"'=-3.00";

    // Without a recorder nothing is stored, and no index is returned.
    EXPECT_EQ(recordCandidateEvidence(candidate, passed, nullptr), std::nullopt);
    // The return value is the new entry's index in recorder.candidates.
    EXPECT_EQ(recordCandidateEvidence(candidate, passed, &recorder), 0);
    const CandidateEvidence expected{0,
                                     CandidateOrigin::termCentricSingleWord,
                                     "\"cube ernetes,\"",
                                     "Kubernetes",
                                     "kube",
                                     0.8f,
                                     -1.0f,
                                     -3.0f,
                                     4.5f,
                                     IndexRange{2, 4},
                                     IndexRange{2, 5},
                                     IndexRange{8, 20},
                                     0.5,
                                     1.25,
                                     true,
                                     LegacyApplicationOutcome::applied,
                                     passed.reason};
    // Span {2, 3} gives the word range 2–4. The byte range 8–20 skips the 8 bytes of `We use "`
    // and covers the 12 bytes of cube ernetes, leaving out the quote and comma around the phrase.
    // A passed comparison records the outcome applied.
    EXPECT_EQ(recorder.candidates[0], expected);
    EXPECT_EQ(recorder.baseText.substr(8, 12), "cube ernetes");

    // Words not in a row: no word range and no bytes. Infinite scores and
    // times are absent, and the reason says scores were missing.
    CTCMatchCandidate apart = candidate;
    // Words 3 and 5 are not in a row, so the word range falls back to 0–0 and no byte range is
    // given.
    apart.spanIndices = {3, 5};
    // A NaN start time is recorded as absent, while the finite end time 1.25 is kept.
    apart.spanStartTime = std::numeric_limits<double>::quiet_NaN();
    CTCMatchResult rejected = passed;
    rejected.shouldReplace = false;
    // An infinite score is recorded as absent. The rejection's reason is then replaced with the
    // fixed missing-score message.
    rejected.rawOriginalCTCScore = -infinity;
    EXPECT_EQ(recordCandidateEvidence(apart, rejected, &recorder), 1);
    const CandidateEvidence& second = recorder.candidates[1];
    EXPECT_EQ(second.wordRange, (IndexRange{0, 0}));
    EXPECT_EQ(second.baseTextUTF8Range, std::nullopt);
    EXPECT_EQ(second.rawOriginalCTCScore, std::nullopt);
    EXPECT_EQ(second.startTime, std::nullopt);
    EXPECT_EQ(second.endTime, 1.25);
    EXPECT_FALSE(second.comparisonPassed);
    EXPECT_EQ(second.legacyOutcome, LegacyApplicationOutcome::rejectedByComparison);
    EXPECT_EQ(second.reason, "CTC comparison rejected: one or more finite diagnostic scores were unavailable");

    // No comparison at all.
    CTCMatchResult unavailable;
    // No comparison was performed, so the outcome is unavailableEvidence and the result's own
    // reason is kept as written.
    unavailable.reason = "Empty tokens for original phrase";
    EXPECT_EQ(recordCandidateEvidence(candidate, unavailable, &recorder), 2);
    EXPECT_FALSE(recorder.candidates[2].comparisonPassed);
    EXPECT_EQ(recorder.candidates[2].legacyOutcome, LegacyApplicationOutcome::unavailableEvidence);
    EXPECT_EQ(recorder.candidates[2].reason, "Empty tokens for original phrase");

    // Bytes that do not read back as the phrase are not given.
    CTCMatchCandidate elsewhere = candidate;
    // Words 2 and 3 do not read back as this phrase, so the byte range is withheld rather than
    // pointing at the wrong text.
    elsewhere.originalPhrase = "cube ernetes daily";
    recordCandidateEvidence(elsewhere, passed, &recorder);
    EXPECT_EQ(recorder.candidates[3].baseTextUTF8Range, std::nullopt);
}

}  // namespace
}  // namespace sonvex
