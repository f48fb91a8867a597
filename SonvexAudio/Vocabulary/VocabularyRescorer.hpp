#pragma once

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Results/RescoringResult.hpp"
#include "SonvexAudio/Core/Results/TokenTiming.hpp"
#include "SonvexAudio/Vocabulary/CTCMatchCandidate.hpp"
#include "SonvexAudio/Vocabulary/CtcKeywordSpotter.hpp"
#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"
#include "SonvexAudio/Vocabulary/CustomVocabularyContext.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorerConfig.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorerRecords.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonvex {

struct CandidateEvidenceRecorder;
struct ExactOccurrences;

// Rescores finished transcripts against a custom vocabulary and replaces words
// that match a term better than what the recogniser wrote. A rescorer is made
// once per vocabulary and never changes afterwards; any number of threads may
// use it at once.
//
// Text is compared in one normalised form (normalize) and by an edit-distance
// similarity (stringSimilarity); lengths and positions count user-perceived
// characters. The text operations throw platform::unicode::UnicodeError for
// malformed UTF-8 unless they say otherwise.
class VocabularyRescorer {
public:
    // One replacement decision; recognisers carry a list of these in
    // ASRResult::ctcReplacements, which is why the record itself sits in the
    // core.
    using RescoringResult = sonvex::RescoringResult;
    using Config = VocabularyRescorerConfig;
    using WordTiming = RescorerWordTiming;
    using RescoreOutput = sonvex::RescoreOutput;
    using CandidateOrigin = sonvex::CandidateOrigin;
    using LegacyApplicationOutcome = sonvex::LegacyApplicationOutcome;
    using CandidateEvidence = sonvex::CandidateEvidence;
    using CandidateEvidenceOutput = sonvex::CandidateEvidenceOutput;
    using TermFormKey = sonvex::TermFormKey;
    using WorkingWord = RescorerWorkingWord;
    // Terms of one text share one list of forms: many terms of one text,
    // each with aliases of its own, cost the forms once, not once per term.
    using TermForms =
        std::unordered_map<TermFormKey, std::shared_ptr<const std::vector<NormalizedForm>>, TermFormKey::Hash>;

    // A rescorer for the vocabulary, with the CTC tokenizer of
    // `ctcModelDirectory` (or of CtcTokenizer::defaultTokenizerDirectory()),
    // loaded even when every term has CTC token ids. Throws the tokenizer's
    // CtcTokenizer::Error (no Application Support folder, no
    // "tokenizer.json", a file that does not load) unchanged. Logs nothing.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    // The parts as they are; `normalizedTermForms` and
    // `vocabularyNormalizedSet` are built from the vocabulary. Without a
    // tokenizer no comparison can be made.
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::optional<CtcTokenizer> ctcTokenizer, Config config);

    const AppLogger& logger() const noexcept { return logger_; }
    const CtcKeywordSpotter& spotter() const noexcept { return spotter_; }
    const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
    const std::optional<CtcTokenizer>& ctcTokenizer() const noexcept { return ctcTokenizer_; }
    const TermForms& normalizedTermForms() const noexcept { return normalizedTermForms_; }
    // Every normalised text of every term's forms.
    const std::unordered_set<std::string>& vocabularyNormalizedSet() const noexcept { return vocabularyNormalizedSet_; }
    const Config& config() const noexcept { return config_; }

    // The transcript's words from its token timings. Tokens that are empty,
    // "<blank>" or "<pad>" are skipped (a word they interrupt has no token
    // range); a piece that starts with "▁" or a space starts a word; a word's
    // minimum confidence comes from its tokens that hold a letter, mark or
    // digit. Words are trimmed of blanks and empty ones dropped.
    static std::vector<WordTiming> makeWordTimings(std::span<const TokenTiming> tokens);

    // -- Normalisation and similarity

    // Lower-cased; letters, marks, numbers, "'" and "-" kept; each run of
    // tabs, line feeds and spaces becomes one space; everything else (other
    // punctuation, symbols, carriage return, other white space) is dropped
    // without separating words ("a.b" gives "ab"); trimmed.
    static std::string normalize(std::string_view text);
    // normalize() after every right single quotation mark (U+2019) became
    // an apostrophe: the form in which words and terms are compared as
    // spellings of the same thing.
    static std::string normalizeFolded(std::string_view text);
    // 1 − Levenshtein distance ÷ the longer length, over the lower-cased
    // characters; 1 for two empty texts.
    static float stringSimilarity(std::string_view a, std::string_view b);
    // The replacement with its first character upper-cased when the replaced
    // word starts with an upper-case character and the replacement with a
    // lower-case one.
    static std::string matchLeadingCapitalization(std::string_view source, std::string_view replacement);
    // The canonical text's form first, then each alias's, skipping empty and
    // repeated normalised texts.
    static std::vector<NormalizedForm> buildNormalizedForms(std::string_view canonical,
                                                            const std::vector<std::string>& aliases);
    // Every term's forms under its key; terms whose lower-cased texts are
    // equal share each other's aliases.
    static TermForms buildNormalizedTermForms(const std::vector<CustomVocabularyTerm>& terms);
    // The term's forms from the precomputed map, or built on the fly for a
    // term outside the vocabulary.
    std::vector<NormalizedForm> normalizedForms(const CustomVocabularyTerm& term) const;

    // -- Word spans in the transcript text

    // Places the words in the text, each exactly (byte for byte, case
    // included), in order, without overlap and with no letter or number
    // outside them; when there is exactly one such placement, each word's
    // core range (coreUTF8Range) in bytes, else none for every word. Never
    // throws: malformed text places nothing.
    static std::vector<std::optional<IndexRange>> alignWords(const std::vector<std::string>& words,
                                                             std::string_view text);
    // The text between two byte offsets, or none when they are out of order,
    // outside the text or not on character boundaries. Never throws.
    static std::optional<std::string> substring(std::string_view text, IndexRange utf8Range);
    // The bytes of the word between offsets `from` and `to` without opening
    // quotes in front and closing quotes and clause punctuation at the end;
    // none when nothing is left, an offset is not a character boundary, or
    // either end is not a word-edge character. Never throws.
    static std::optional<IndexRange> coreUTF8Range(std::string_view text, std::size_t from, std::size_t to);
    // A letter, a number, one of # . @ % & * / \ _ - ` ' ’ ^, or a character
    // made only of marks and math or currency symbols with at least one
    // symbol.
    static bool isWordEdgeCharacter(std::string_view character);

    // -- Replacement guards

    struct GuardDecision {
        bool skip = false;
        float threshold = 0;
    };
    // A single word that is a common English word (and not a form of the
    // term) is skipped; a span of two or more words with one raises the
    // similarity threshold to at least 0.85.
    static GuardDecision stopwordGuard(std::string_view word, int spanLength, const std::vector<std::string>& spanWords,
                                       std::string_view replacement, const std::unordered_set<std::string>& termForms,
                                       float threshold);
    // A short word (4 characters or fewer) much shorter than the term needs a
    // similarity of at least 0.8.
    static float shortWordThreshold(std::string_view word, std::string_view term, float similarity, float threshold);

    // -- The decision

    // Scores the term's CTC tokens (with and without the word-boundary
    // marker; the replacement's own tokens when a possessive was carried
    // over) in the scoring window of the candidate, and the transcript
    // words' tokens (also without their punctuation) in the span's frames
    // widened by the margin; replaces when the term's score plus the
    // length-adaptive weight beats the words' score strictly. The boost is
    // capped at 0 next to a correct occurrence of a part of the term unless
    // the words are one edit from it, and (with the confident-word gate) for
    // confidently heard words not spelled close to the term. Without a
    // tokenizer, without tokens for the words, or with a frame duration that
    // is not positive and finite or span times that are not finite, nothing
    // is compared and nothing replaced; the reason says which.
    CTCMatchResult compareCTCScores(const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
                                    const OccurrencesByForm& occurrences, MatrixView<const float> logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;

    // -- Rescoring a transcript
    //
    // The entry points take the transcript, its token timings (caller input:
    // any pieces, times and confidences; text that is not UTF-8 is read with
    // U+FFFD in place of the bad bytes) and the CTC log-probabilities of its
    // audio with their frame duration. They never throw.

    // The transcript with the vocabulary terms the audio supports written in
    // place of the words the recogniser wrote. Without word timings, or
    // without log-probabilities, the transcript comes back as it is; once
    // the pass has run, the text is the words rejoined with single spaces
    // (also when nothing was replaced).
    RescoreOutput ctcTokenRescore(std::string_view transcript, std::span<const TokenTiming> tokenTimings,
                                  MatrixView<const float> logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;
    // The same rescoring, reporting every candidate that reached the
    // comparison: its words, tokens, bytes in the transcript (when the words
    // can be placed there), scores and outcome.
    CandidateEvidenceOutput ctcTokenEvaluateCandidates(std::string_view transcript,
                                                       std::span<const TokenTiming> tokenTimings,
                                                       MatrixView<const float> logProbs, double frameDuration,
                                                       float cbw, double marginSeconds, float minSimilarity) const;
    // Whether rescoring could change the transcript, without audio: true as
    // soon as some candidate passes the textual guards; always true (for a
    // non-empty vocabulary and timings) when the spotter rescue may run.
    bool hasCTCRescoringCandidates(std::string_view transcript, std::span<const TokenTiming> tokenTimings,
                                   float minSimilarity) const;

    // The rescoring pass: term by term, runs of up to four words that read
    // like a multi-word form of the term and single words (alone or glued
    // to the next one or two) that read like a one-word form become
    // candidates; each that keeps correct occurrences whole is compared on
    // the audio; then the spotter rescue (for at most ten terms, when
    // enabled), the selection and the application. With `probe` given the
    // pass only looks: it sets *probe at the first candidate and returns.
    // The evidence recorder, when given, receives every compared candidate.
    RescoreOutput rescoreTermCentric(std::string_view transcript, const std::vector<WordTiming>& wordTimings,
                                     MatrixView<const float> logProbs, CandidateEvidenceRecorder* evidence, bool* probe,
                                     double frameDuration, float cbw, double marginSeconds, float minSimilarity) const;

    // Terms heard in the audio (spotted again in the log-probabilities at
    // -10) under words written quite differently: the words under each
    // detection become a candidate at a low similarity floor, compared like
    // every other; accepted ones are appended to `pending`.
    void rescueSpottedTerms(const std::vector<WordTiming>& wordTimings, MatrixView<const float> logProbs,
                            const ExactOccurrences& exactOccurrences, std::vector<PendingReplacement>& pending,
                            CandidateEvidenceRecorder* evidence, double frameDuration, float cbw,
                            double marginSeconds) const;

    // The first run of consecutive words that overlap the time span; when
    // none does, the word whose middle is nearest the span's middle if it is
    // at most `maxNearestDistance` away; else none.
    static std::vector<int> wordSpan(double start, double end, const std::vector<WordTiming>& words,
                                     double maxNearestDistance);
    struct NearestWord {
        int index = 0;
        double distance = 0;
    };
    // The word whose middle is nearest the time (the earliest on ties).
    static std::optional<NearestWord> nearestWord(double time, const std::vector<WordTiming>& words);

    // -- Applying replacements

    // Selects a non-conflicting set of the pending replacements, writes them
    // into the words (the replaced words' punctuation carried over), appends
    // one decision per applied replacement, and marks the evidence outcomes.
    // The text is the non-empty words joined with single spaces. A span index
    // outside the words is a fault of the caller: std::out_of_range.
    static RescoreOutput applyReplacements(const std::vector<PendingReplacement>& pending,
                                           std::vector<WorkingWord>& words, std::set<int>& replacedIndices,
                                           std::vector<RescoringResult>& replacements,
                                           CandidateEvidenceRecorder* evidence);
    // The replacement with the punctuation that surrounded the replaced
    // words: the trailing marks of the last word (. , ! ? ; : … ) ] } " ” »)
    // and the leading marks of the first (( [ { " “ « ¿ ¡), without doubling
    // marks the replacement already has; unchanged when an end word is only
    // punctuation.
    static std::string transferPunctuation(std::string_view replacement, const std::vector<std::string>& replacedWords);

private:
    AppLogger logger_;
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::optional<CtcTokenizer> ctcTokenizer_;
    TermForms normalizedTermForms_;
    std::unordered_set<std::string> vocabularyNormalizedSet_;
    Config config_;
};

}  // namespace sonvex
