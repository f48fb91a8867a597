// The rescorer's rescoring pass and its entry points on made-up speech: a
// tokenizer of one id per character and log-probabilities in which exactly
// the spoken characters stand out, each in its own frame, so that a test
// decides what the audio says and what the transcript says apart.
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonvex {
namespace {

using R = VocabularyRescorer;

// Columns: a to z, the word boundary (also a space), the apostrophe, the
// hyphen, any other byte, then the blank.
constexpr int boundaryId = 26;
constexpr int blankId = 30;
constexpr double frameDuration = 0.08;
constexpr float minSimilarity = 0.5f;
constexpr float cbw = 4.5f;
constexpr double margin = 0.5;

int idOf(char c) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c == ' ') return boundaryId;
    if (c == '\'') return 27;
    if (c == '-') return 28;
    return 29;
}

std::vector<int> encode(std::string_view text, bool withBoundary = true) {
    std::vector<int> ids;
    if (withBoundary) ids.push_back(boundaryId);
    for (const char c : text) ids.push_back(idOf(c));
    return ids;
}

CtcTokenizer characterTokenizer() { return CtcTokenizer::withEncoding(encode); }

CustomVocabularyTerm term(const std::string& text, std::optional<float> minSimilarityOfTerm = std::nullopt) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, encode(text), minSimilarityOfTerm);
}

CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms, int minTermLength = 3) {
    CustomVocabularyContext context;
    context.terms = std::move(terms);
    context.minTermLength = minTermLength;
    return context;
}

R::Config configWith(bool rescue, float oneWordFloor = 0.3f, float multiWordFloor = 0.5f) {
    return R::Config(true, 3, 1, 2.0f, oneWordFloor, multiWordFloor, rescue, true);
}

R rescorerFor(std::vector<CustomVocabularyTerm> terms, bool rescue = false, float oneWordFloor = 0.3f,
              float multiWordFloor = 0.5f) {
    return R(CtcKeywordSpotter(CtcModels{}, blankId), vocabularyOf(std::move(terms)), characterTokenizer(),
             configWith(rescue, oneWordFloor, multiWordFloor));
}

// The spoken text's ids (a boundary in front): two silent frames, then each
// id in a frame of its own followed by a silent one, then two silent frames.
// Sharp, like a confident acoustic model: an id read where it was not spoken
// costs 60, the blank read over a spoken id 20.
struct Speech {
    std::vector<int> ids;
    Matrix<float> logProbs;

    static int frameOf(std::size_t token) { return 2 + 2 * static_cast<int>(token); }
    double startOf(std::size_t token) const { return frameOf(token) * frameDuration; }
    double endOf(std::size_t token) const { return (frameOf(token) + 1) * frameDuration; }
};

Speech speak(std::string_view spoken) {
    Speech speech;
    speech.ids = encode(spoken);
    const std::size_t frames = 2 * speech.ids.size() + 4;
    Matrix<float> logits(frames, blankId + 1, 0.0f);
    for (std::size_t t = 0; t < frames; ++t) logits(t, blankId) = 60.0f;
    for (std::size_t k = 0; k < speech.ids.size(); ++k) {
        const auto t = static_cast<std::size_t>(Speech::frameOf(k));
        logits(t, static_cast<std::size_t>(speech.ids[k])) = 60.0f;
        logits(t, blankId) = 40.0f;
    }
    speech.logProbs = CtcKeywordSpotter::applyLogSoftmax(logits, blankId);
    return speech;
}

// One token per transcript word: word w is written `words[w]` over the
// spoken ids cuts[w] ..< cuts[w + 1]; without cuts the transcript has the
// spoken words' count and each word lies over its spoken word.
std::vector<TokenTiming> transcribe(const Speech& speech, const std::vector<std::string>& words,
                                    std::vector<std::size_t> cuts = {}) {
    if (cuts.empty()) {
        for (std::size_t k = 0; k < speech.ids.size(); ++k)
            if (speech.ids[k] == boundaryId) cuts.push_back(k);
        cuts.push_back(speech.ids.size());
    }
    EXPECT_EQ(cuts.size(), words.size() + 1);
    std::vector<TokenTiming> tokens;
    for (std::size_t w = 0; w + 1 < cuts.size() && w < words.size(); ++w)
        tokens.push_back({"\u2581" + words[w], 0, speech.startOf(cuts[w]), speech.endOf(cuts[w + 1] - 1), 0.9f});
    return tokens;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

struct Listed {
    std::string phrase;
    float similarity;
    CandidateOrigin origin;
    IndexRange words;
    LegacyApplicationOutcome outcome;
};

// Call through ASSERT_NO_FATAL_FAILURE: a count that differs ends the test
// before it reads a candidate that is not there.
void expectCandidates(const CandidateEvidenceOutput& output, const std::vector<Listed>& expected) {
    ASSERT_EQ(output.candidates.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& entry = output.candidates[i];
        EXPECT_EQ(entry.candidateID, static_cast<int>(i));
        EXPECT_EQ(entry.basePhrase, expected[i].phrase);
        EXPECT_NEAR(entry.similarity, expected[i].similarity, 0.005f) << expected[i].phrase;
        EXPECT_EQ(entry.origin, expected[i].origin) << expected[i].phrase;
        EXPECT_EQ(entry.wordRange, expected[i].words) << expected[i].phrase;
        EXPECT_EQ(entry.legacyOutcome, expected[i].outcome) << expected[i].phrase << ": " << entry.reason;
    }
}

using O = LegacyApplicationOutcome;
using C = CandidateOrigin;

TEST(RescoringPassTest, MultiWordWindowsAroundAMisspelledTerm) {
    const auto rescorer = rescorerFor({term("New York")});
    const Speech speech = speak("we flew to new york");
    const std::vector<std::string> words = {"we", "flew", "to", "new", "yorke"};
    const auto tokens = transcribe(speech, words);

    // "new yorke" (8/9) and "to new yorke" (8/12) read like the term; both
    // beat the words on the audio, and the closer one wins the words.
    const auto evaluated =
        rescorer.ctcTokenEvaluateCandidates(joined(words), tokens, speech.logProbs, frameDuration, cbw, margin, 0.5f);
    EXPECT_EQ(evaluated.baseText, "we flew to new yorke");
    EXPECT_EQ(evaluated.baseWords, words);
    ASSERT_NO_FATAL_FAILURE(expectCandidates(
        evaluated, {{"new yorke", 0.889f, C::termCentricMultiWord, {3, 5}, O::applied},
                    {"to new yorke", 0.667f, C::termCentricMultiWord, {2, 5}, O::supersededByOverlap}}));
    EXPECT_EQ(evaluated.candidates[0].tokenRange, (IndexRange{3, 5}));
    EXPECT_EQ(evaluated.candidates[0].baseTextUTF8Range, (IndexRange{11, 20}));
    EXPECT_EQ(evaluated.candidates[1].baseTextUTF8Range, (IndexRange{8, 20}));
    EXPECT_EQ(evaluated.candidates[0].startTime, speech.startOf(11));
    EXPECT_TRUE(evaluated.candidates[0].comparisonPassed);

    const auto rescored =
        rescorer.ctcTokenRescore(joined(words), tokens, speech.logProbs, frameDuration, cbw, margin, 0.5f);
    EXPECT_EQ(rescored.text, "we flew to New York");
    EXPECT_TRUE(rescored.wasModified);
    ASSERT_EQ(rescored.replacements.size(), 1u);
    EXPECT_EQ(rescored.replacements[0].originalWord, "new yorke");
    EXPECT_EQ(rescored.replacements[0].replacementWord, "New York");
    EXPECT_EQ(rescored.replacements[0].reason.rfind("CTC-vs-CTC (multi-word): 'New York'=", 0), 0u);
    EXPECT_TRUE(rescored.detectedTerms.empty());

    // Already right: "new york" is the term, and the longer windows would
    // cut through it; nothing reaches the comparison and nothing changes,
    // but the text is the words rejoined.
    const std::vector<std::string> right = {"we", "flew", "to", "new", "york"};
    const auto rightTokens = transcribe(speech, right);
    EXPECT_TRUE(rescorer
                    .ctcTokenEvaluateCandidates("we flew to new york", rightTokens, speech.logProbs, frameDuration, cbw,
                                                margin, 0.5f)
                    .candidates.empty());
    const auto unchanged = rescorer.ctcTokenRescore(" we  flew to new york", rightTokens, speech.logProbs,
                                                    frameDuration, cbw, margin, 0.5f);
    EXPECT_EQ(unchanged.text, "we flew to new york");
    EXPECT_FALSE(unchanged.wasModified);
    EXPECT_TRUE(unchanged.replacements.empty());
}

// One text on several lines: each line is its own term and brings its own
// candidates, in vocabulary order, even where another line found the same
// ones; a line with a higher threshold finds none, and one with other
// tokens (here a piece of the term) is compared with its own.
TEST(RescoringPassTest, LinesOfOneTextEachBringTheirCandidates) {
    const auto line = [](std::vector<std::string> aliases, std::optional<float> threshold = std::nullopt,
                         const std::string& spokenAs = "New York") {
        return CustomVocabularyTerm("New York", std::nullopt, std::move(aliases), std::nullopt, encode(spokenAs),
                                    threshold);
    };
    const auto rescorer =
        rescorerFor({line({"nu yok"}), line({}, 0.95f), line({"noo york"}, std::nullopt, "ew Yor"), line({"noo yok"})});
    const Speech speech = speak("we flew to new york");
    const std::vector<std::string> words = {"we", "flew", "to", "new", "yorke"};
    const auto tokens = transcribe(speech, words);
    const auto evaluated =
        rescorer.ctcTokenEvaluateCandidates(joined(words), tokens, speech.logProbs, frameDuration, cbw, margin, 0.5f);

    ASSERT_EQ(evaluated.candidates.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& entry = evaluated.candidates[i];
        EXPECT_EQ(entry.candidateID, static_cast<int>(i));
        EXPECT_EQ(entry.basePhrase, i % 2 == 0 ? "new yorke" : "to new yorke") << i;
        EXPECT_EQ(entry.canonicalTerm, "New York");
        ASSERT_TRUE(entry.rawVocabularyCTCScore) << i;
    }
    // Apart from its id and what became of it, an entry of the last line
    // is the first line's; the line with other tokens is scored with its
    // own (fewer tokens, a smaller boost).
    const auto withoutOutcome = [&](std::size_t i) {
        auto entry = evaluated.candidates[i];
        entry.candidateID = 0;
        entry.legacyOutcome = O::applied;
        return entry;
    };
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(withoutOutcome(4 + i), withoutOutcome(i)) << i;
        EXPECT_NE(evaluated.candidates[2 + i].reason, evaluated.candidates[i].reason) << i;
    }
    EXPECT_TRUE(evaluated.candidates[0].comparisonPassed);
    EXPECT_EQ(rescorer.ctcTokenRescore(joined(words), tokens, speech.logProbs, frameDuration, cbw, margin, 0.5f).text,
              "we flew to New York");
}

TEST(RescoringPassTest, WhatTheAudioSaysDecides) {
    const auto rescorer = rescorerFor({term("Kubernetes")});
    // Spoken as the term: "cube ernetes," glued (9/11) wins, the word
    // "ernetes," alone (7/10) is compared too and loses the words to it.
    const Speech spokenTerm = speak("kubernetes");
    const std::vector<std::string> written = {"cube", "ernetes,"};
    const auto tokens = transcribe(spokenTerm, written, {0, 4, 11});
    const auto evaluated = rescorer.ctcTokenEvaluateCandidates("Cube ernetes,", tokens, spokenTerm.logProbs,
                                                               frameDuration, cbw, margin, minSimilarity);
    ASSERT_NO_FATAL_FAILURE(
        expectCandidates(evaluated, {{"cube ernetes,", 0.818f, C::termCentricSingleWord, {0, 2}, O::applied},
                                     {"ernetes,", 0.7f, C::termCentricSingleWord, {1, 2}, O::supersededByOverlap}}));
    // The words cannot be placed in a text of other spelling.
    EXPECT_EQ(evaluated.candidates[0].baseTextUTF8Range, std::nullopt);
    const auto rescored = rescorer.ctcTokenRescore("Cube ernetes,", tokens, spokenTerm.logProbs, frameDuration, cbw,
                                                   margin, minSimilarity);
    EXPECT_EQ(rescored.text, "Kubernetes,");
    ASSERT_EQ(rescored.replacements.size(), 1u);
    EXPECT_EQ(rescored.replacements[0].replacementWord, "Kubernetes");

    // Spoken as written: the same candidates lose.
    const Speech spokenWords = speak("cube ernetes");
    const auto asWritten =
        rescorer.ctcTokenEvaluateCandidates("cube ernetes,", transcribe(spokenWords, written), spokenWords.logProbs,
                                            frameDuration, cbw, margin, minSimilarity);
    ASSERT_NO_FATAL_FAILURE(expectCandidates(
        asWritten, {{"cube ernetes,", 0.818f, C::termCentricSingleWord, {0, 2}, O::rejectedByComparison},
                    {"ernetes,", 0.7f, C::termCentricSingleWord, {1, 2}, O::rejectedByComparison}}));
    EXPECT_FALSE(asWritten.candidates[0].comparisonPassed);
    EXPECT_EQ(asWritten.candidates[0].baseTextUTF8Range, (IndexRange{0, 12}));

    // Times that are not numbers leave nothing to compare.
    auto broken = tokens;
    broken[0].startTime = std::numeric_limits<double>::quiet_NaN();
    const auto unavailable = rescorer.ctcTokenEvaluateCandidates("cube ernetes,", broken, spokenTerm.logProbs,
                                                                 frameDuration, cbw, margin, minSimilarity);
    ASSERT_FALSE(unavailable.candidates.empty());
    EXPECT_EQ(unavailable.candidates[0].legacyOutcome, O::unavailableEvidence);
    EXPECT_EQ(unavailable.candidates[0].startTime, std::nullopt);
}

TEST(RescoringPassTest, WhichWordsBecomeCandidates) {
    struct Case {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::vector<std::string> words;
        bool candidate;
        int minTermLength = 3;
    };
    const Case cases[] = {
        {"a misspelled multi-word term", {term("New York")}, {"we", "flew", "to", "new", "yorke"}, true},
        {"a multi-word term already right", {term("New York")}, {"we", "flew", "to", "new", "york"}, false},
        {"a hyphenated word against a two-word term", {term("New York")}, {"new-yorke"}, true},
        {"two words glued into the term", {term("PayPal")}, {"pay", "pal"}, true},
        {"a three-character term never glues", {term("SAP")}, {"s", "ap"}, false},
        {"a next word that is the term on its own", {term("Photoshop")}, {"foto", "photoshop"}, false},
        {"a word close to the term", {term("Anna")}, {"hannah"}, true},
        {"a word that is another term", {term("Anna"), term("Hannah")}, {"hannah"}, false},
        {"the term's possessive", {term("Anna")}, {"anna's"}, false},
        {"a stopword", {term("Thea")}, {"the"}, false},
        {"a short word needs a closer spelling", {term("Annabel")}, {"anna"}, false},
        {"a longer word does not", {term("Annabel")}, {"annabe"}, true},
        {"a term shorter than the minimum", {term("Ana")}, {"anna"}, false, 4},
        {"a term of the minimum length", {term("Ana")}, {"anna"}, true, 3},
        {"a term of its own higher threshold", {term("Anna", 0.7f)}, {"hannah"}, false},
        {"a term without tokens",
         {CustomVocabularyTerm("Anna", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{})},
         {"hannah"},
         false},
        {"a term of punctuation only", {term("...!")}, {"..."}, false},
        {"no vocabulary", {}, {"hannah"}, false},
    };
    for (const auto& c : cases) {
        const R rescorer(CtcKeywordSpotter(CtcModels{}, blankId), vocabularyOf(c.terms, c.minTermLength),
                         characterTokenizer(), configWith(false));
        std::vector<TokenTiming> tokens;
        for (std::size_t i = 0; i < c.words.size(); ++i)
            tokens.push_back(
                {"\u2581" + c.words[i], 0, 0.5 * static_cast<double>(i), 0.5 * static_cast<double>(i + 1), 0.9f});
        EXPECT_EQ(rescorer.hasCTCRescoringCandidates(joined(c.words), tokens, minSimilarity), c.candidate) << c.name;
    }
}

TEST(RescoringPassTest, TheCheapTestNeedsNoAudio) {
    const std::vector<TokenTiming> one = {{"\u2581x", 0, 0.0, 0.1, 0.9f}};
    std::vector<CustomVocabularyTerm> five;
    for (const char* text : {"Alpha", "Bravo", "Charlie", "Delta", "Echo"}) five.push_back(term(text));
    // The rescue needs no written candidate: any transcript may change.
    EXPECT_TRUE(rescorerFor(five, true).hasCTCRescoringCandidates("", one, minSimilarity));
    EXPECT_FALSE(rescorerFor(five, false).hasCTCRescoringCandidates("", one, minSimilarity));
    EXPECT_FALSE(rescorerFor(five, true).hasCTCRescoringCandidates("x", {}, minSimilarity));
    EXPECT_FALSE(rescorerFor({}, true).hasCTCRescoringCandidates("x", one, minSimilarity));
    // Eleven terms are too many for the rescue: the transcript decides.
    auto eleven = five;
    for (const char* text : {"Foxtrot", "Golf", "Hotel", "India", "Juliett", "Kilo"}) eleven.push_back(term(text));
    EXPECT_FALSE(rescorerFor(eleven, true).hasCTCRescoringCandidates("x", one, minSimilarity));
    const std::vector<TokenTiming> close = {{"\u2581hotell", 0, 0.0, 0.1, 0.9f}};
    EXPECT_TRUE(rescorerFor(eleven, true).hasCTCRescoringCandidates("hotell", close, minSimilarity));
}

TEST(RescoringPassTest, EarlyExitsReturnTheTranscriptItself) {
    const auto rescorer = rescorerFor({term("Kubernetes")}, true);
    const Speech speech = speak("kubernetes");
    const auto tokens = transcribe(speech, {"cuban"});
    for (const auto& output :
         {rescorer.ctcTokenRescore(" Cuban! ", tokens, {}, frameDuration, cbw, margin, minSimilarity),
          rescorer.ctcTokenRescore(" Cuban! ", {}, speech.logProbs, frameDuration, cbw, margin, minSimilarity)}) {
        EXPECT_EQ(output.text, " Cuban! ");
        EXPECT_FALSE(output.wasModified);
        EXPECT_TRUE(output.replacements.empty());
    }
    const auto none =
        rescorer.ctcTokenEvaluateCandidates(" Cuban! ", tokens, {}, frameDuration, cbw, margin, minSimilarity);
    EXPECT_EQ(none.baseText, " Cuban! ");
    EXPECT_EQ(none.baseWords, (std::vector<std::string>{"cuban"}));
    EXPECT_TRUE(none.candidates.empty());
}

TEST(RescoringPassTest, CallerTokensOfAnyKindAreTakenAsTheyCome) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const auto rescorer = rescorerFor({term("Kubernetes"), term("New York")}, true);
    const Speech speech = speak("kubernetes");
    // Skipped pieces, a word that is not UTF-8, times backwards, past the
    // audio and not numbers, confidences that are not numbers.
    const std::vector<TokenTiming> tokens = {{"", 0, 0.0, 0.1, 0.9f},
                                             {"<blank>", 0, 0.1, 0.2, 0.9f},
                                             {"\u2581cu\xFF"
                                              "ban",
                                              0, speech.startOf(0), speech.endOf(10), 0.9f},
                                             {"<pad>", 0, 0.2, 0.1, 0.9f},
                                             {"\u2581new", 0, 30.0, 20.0, std::numeric_limits<float>::quiet_NaN()},
                                             {"\u2581yorke", 0, nan, 1e300, 0.9f},
                                             {"\u2581", 0, -5.0, -6.0, 0.9f}};
    const std::string transcript =
        "cu\xFF"
        "ban new yorke";
    const auto output =
        rescorer.ctcTokenRescore(transcript, tokens, speech.logProbs, frameDuration, cbw, margin, minSimilarity);
    // The heard term replaces the word under it; "new yorke" has no audio
    // to be compared on.
    EXPECT_EQ(output.text, "Kubernetes new yorke");
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(output.replacements[0].originalWord, "cu\uFFFDban");
    const auto evidence = rescorer.ctcTokenEvaluateCandidates(transcript, tokens, speech.logProbs, frameDuration, cbw,
                                                              margin, minSimilarity);
    EXPECT_EQ(evidence.baseWords, (std::vector<std::string>{"cu\uFFFDban", "new", "yorke"}));
    for (const auto& candidate : evidence.candidates) EXPECT_EQ(candidate.baseTextUTF8Range, std::nullopt);
    EXPECT_TRUE(rescorer.hasCTCRescoringCandidates(transcript, tokens, minSimilarity));
}

TEST(SpotterRescueTest, ATermHeardUnderAWordWrittenQuiteDifferently) {
    // "cuban" is 3/10 like the term: far below the text passes' 0.5, exactly
    // the rescue's one-word floor.
    const Speech speech = speak("kubernetes");
    const auto tokens = transcribe(speech, {"cuban"});
    const auto evaluate = [&](const R& rescorer) {
        return rescorer.ctcTokenEvaluateCandidates("cuban", tokens, speech.logProbs, frameDuration, cbw, margin,
                                                   minSimilarity);
    };
    const auto rescued = evaluate(rescorerFor({term("Kubernetes")}, true));
    ASSERT_NO_FATAL_FAILURE(expectCandidates(rescued, {{"cuban", 0.3f, C::spotterRescue, {0, 1}, O::applied}}));
    EXPECT_EQ(rescorerFor({term("Kubernetes")}, true)
                  .ctcTokenRescore("cuban", tokens, speech.logProbs, frameDuration, cbw, margin, minSimilarity)
                  .text,
              "Kubernetes");

    EXPECT_TRUE(evaluate(rescorerFor({term("Kubernetes")}, false)).candidates.empty());
    EXPECT_TRUE(evaluate(rescorerFor({term("Kubernetes")}, true, 0.35f)).candidates.empty());
    EXPECT_TRUE(evaluate(rescorerFor({term("Kubernetes", 0.7f)}, true)).candidates.empty());
    std::vector<CustomVocabularyTerm> eleven = {term("Kubernetes")};
    for (const char* text : {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel", "India", "Kilo"})
        eleven.push_back(term(text));
    EXPECT_TRUE(evaluate(rescorerFor(eleven, true)).candidates.empty());

    // A stopword under the term is left alone.
    EXPECT_TRUE(rescorerFor({term("Kubernetes")}, true)
                    .ctcTokenEvaluateCandidates("the", transcribe(speech, {"the"}), speech.logProbs, frameDuration, cbw,
                                                margin, minSimilarity)
                    .candidates.empty());
}

TEST(SpotterRescueTest, SpansOfUpToFourWordsEachExaminedOnce) {
    // Any multi-word span is similar enough here; the term spoken twice under
    // one written word is one candidate.
    const auto rescorer = rescorerFor({term("Kubernetes")}, true, 0.3f, 0.0f);
    const Speech twice = speak("kubernetes kubernetes");
    const auto once = rescorer.ctcTokenEvaluateCandidates("cuban", transcribe(twice, {"cuban"}, {0, 22}),
                                                          twice.logProbs, frameDuration, cbw, margin, minSimilarity);
    ASSERT_NO_FATAL_FAILURE(expectCandidates(once, {{"cuban", 0.3f, C::spotterRescue, {0, 1}, O::applied}}));

    const Speech speech = speak("kubernetes");
    const auto four =
        rescorer.ctcTokenEvaluateCandidates("b c d f", transcribe(speech, {"b", "c", "d", "f"}, {0, 3, 5, 8, 11}),
                                            speech.logProbs, frameDuration, cbw, margin, minSimilarity);
    ASSERT_EQ(four.candidates.size(), 1u);
    EXPECT_EQ(four.candidates[0].origin, C::spotterRescue);
    EXPECT_EQ(four.candidates[0].wordRange, (IndexRange{0, 4}));
    const auto five = rescorer.ctcTokenEvaluateCandidates(
        "b c d f g", transcribe(speech, {"b", "c", "d", "f", "g"}, {0, 3, 5, 7, 9, 11}), speech.logProbs, frameDuration,
        cbw, margin, minSimilarity);
    EXPECT_TRUE(five.candidates.empty());
}

std::vector<RescorerWordTiming> timed(const std::vector<std::pair<double, double>>& spans) {
    std::vector<RescorerWordTiming> words;
    for (const auto& [start, end] : spans) words.push_back({"w", start, end, std::nullopt, std::nullopt});
    return words;
}

TEST(SpotterRescueTest, WordsUnderADetection) {
    const auto words = timed({{0.0, 0.2}, {0.2, 0.4}, {0.4, 0.6}, {2.0, 3.0}, {3.0, 3.2}});
    struct Case {
        const char* name;
        double start;
        double end;
        std::vector<int> span;
    };
    const Case cases[] = {
        {"the words it overlaps", 0.1, 0.3, {0, 1}},
        {"touching counts", 0.4, 0.4001, {1, 2}},
        {"words next in order, however far apart", 0.5, 3.1, {2, 3, 4}},
        {"between words, 0.4 s from the nearest middle", 0.7, 1.1, {2}},
        {"between words, 0.6 s from the nearest middle", 0.9, 1.3, {}},
        {"an empty detection", 0.1, 0.1, {}},
        {"a reversed detection", 0.3, 0.1, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(R::wordSpan(c.start, c.end, words, 0.5), c.span) << c.name;
    EXPECT_EQ(R::wordSpan(0.0, 1.0, {}, 0.5), std::vector<int>{});

    // A word out of time order ends the walk when it starts after the span:
    // the word after it is not looked at, nor taken as the nearest.
    const auto disordered = timed({{0.0, 0.2}, {5.0, 5.2}, {0.2, 0.4}});
    EXPECT_EQ(R::wordSpan(0.25, 0.3, disordered, 0.01), std::vector<int>{});
    EXPECT_EQ(R::wordSpan(0.25, 0.3, disordered, 0.05), std::vector<int>{2});

    EXPECT_EQ(R::nearestWord(1.0, {}), std::nullopt);
    const auto nearest = R::nearestWord(1.5, timed({{0.0, 1.0}, {2.0, 2.0}, {1.0, 2.0}}));
    ASSERT_TRUE(nearest.has_value());
    EXPECT_EQ(nearest->index, 2);
    EXPECT_DOUBLE_EQ(nearest->distance, 0.0);
    const auto tie = R::nearestWord(1.0, timed({{0.0, 1.0}, {1.0, 2.0}}));
    EXPECT_EQ(tie->index, 0);
}

}  // namespace
}  // namespace sonvex
