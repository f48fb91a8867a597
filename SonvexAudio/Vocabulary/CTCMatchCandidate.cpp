/*
 * Decides whether a vocabulary term should replace transcript words by comparing constrained CTC
 * scores of the term and of the original phrase. compareCTCScores first asks scoringWindow for the
 * term's frames, which are cut away from correct neighbouring occurrences. It then scores the
 * term, with and without its word-boundary marker, against the transcript words, with and without
 * punctuation, and adds the adaptive boost. The boost drops to zero or below when the candidate
 * fails its spelling or confidence gates. The CTCMatchResult carries scores, frame ranges and a
 * reason text that comparisonReason later rewrites for the evidence record.
 */
#include "SonvexAudio/Vocabulary/CTCMatchCandidate.hpp"

#include "SonvexAudio/Core/System/StringUtils.hpp"
#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"
#include "SonvexAudio/Vocabulary/ReplacementGuards.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"
#include "SonvexAudio/Vocabulary/WordPunctuation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace sonvex {

using namespace vocabularytext;

namespace {

// Every spelling comparison here puts phrase and form through the same two steps, so both sides
// are compared on equal terms.
std::string normalizedUnified(std::string_view text) {
    return VocabularyRescorer::normalize(unifyingApostrophes(text));
}

// Gives one or two forms: the canonical term first, then the alias if any. The views point into
// the candidate, which must outlive the vector.
std::vector<std::string_view> formsOf(const CTCMatchCandidate& candidate) {
    std::vector<std::string_view> forms{candidate.vocabTerm};
    if (candidate.matchedAlias) forms.push_back(*candidate.matchedAlias);
    return forms;
}

// A frame number from a quotient of seconds by the frame duration, rounded
// as asked, clamped far outside any frame count first so that huge or
// non-finite times cannot overflow the conversion (NaN reads as 0).
enum class Rounding { towardZero, down, up };
std::int64_t frameNumber(double quotient, Rounding rounding) {
    // NaN is caught before the clamp, because std::clamp passes NaN through and the cast below
    // would then be undefined.
    if (std::isnan(quotient)) return 0;
    // The bound is far below the int64 limit of about 9.2e18, so every cast fits. Infinities clamp
    // to plus or minus 1e15. Example: 2.7 gives 2, 2 and 3, and -2.7 gives -2, -3 and -2, for
    // towardZero, down and up.
    constexpr double bound = 1e15;
    quotient = std::clamp(quotient, -bound, bound);
    switch (rounding) {
        case Rounding::down:
            return static_cast<std::int64_t>(std::floor(quotient));
        case Rounding::up:
            return static_cast<std::int64_t>(std::ceil(quotient));
        case Rounding::towardZero:
            break;
    }
    return static_cast<std::int64_t>(quotient);
}

// A span or occurrence index outside the words throws here rather than reading past the vector, so
// scoringWindow and compareCTCScores can throw std::out_of_range.
const RescorerWordTiming& wordAt(const std::vector<RescorerWordTiming>& words, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= words.size())
        throw std::out_of_range("occurrence word index " + std::to_string(index) + " outside " +
                                std::to_string(words.size()) + " words");
    return words[static_cast<std::size_t>(index)];
}

std::optional<float> finite(float value) { return std::isfinite(value) ? std::optional<float>(value) : std::nullopt; }

// Example: 3.14159 gives "3.14"; a negative infinity prints as "-inf".
std::string twoDecimals(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
    return text;
}

// The size test comes first so std::equal never runs past words. An empty prefix always matches.
bool beginsWith(const std::vector<std::string>& words, const std::vector<std::string>& prefix) {
    return prefix.size() <= words.size() && std::equal(prefix.begin(), prefix.end(), words.begin());
}

bool endsWith(const std::vector<std::string>& words, const std::vector<std::string>& suffix) {
    return suffix.size() <= words.size() && std::equal(suffix.rbegin(), suffix.rend(), words.rbegin());
}

}  // namespace

// A stored similarity of exactly 1 short-circuits. Otherwise any form at Levenshtein distance 0 or
// 1 passes, e.g. "kubernetis" against "kubernetes".
bool CTCMatchCandidate::isWithinOneEdit() const {
    if (similarity == 1.0f) return true;
    const std::string phrase = normalizedUnified(originalPhrase);
    for (const auto form : formsOf(*this))
        if (StringUtils::levenshteinDistance(phrase, normalizedUnified(form)) <= 1) return true;
    return false;
}

// The recomputed similarity lets an alias pass the threshold even when the stored similarity,
// taken from another form, falls short.
bool CTCMatchCandidate::isHighSimilarity() const {
    const float needed = ContextBiasingConstants::closeSpellingSimilarity;
    if (similarity >= needed) return true;
    const std::string phrase = normalizedUnified(originalPhrase);
    for (const auto form : formsOf(*this))
        if (VocabularyRescorer::stringSimilarity(phrase, normalizedUnified(form)) >= needed) return true;
    return false;
}

// Words that are empty or hold no letter or digit, such as a lone ",", are skipped. A word without
// a minConfidence counts as not confident. With no span indices, or only skipped words, the result
// is false.
bool CTCMatchCandidate::spanWordsAreConfident(const std::vector<RescorerWordTiming>& words) const {
    bool anyCollected = false;
    for (const int index : spanIndices) {
        const bool inside = index >= 0 && static_cast<std::size_t>(index) < words.size();
        if (inside) {
            const auto& word = words[static_cast<std::size_t>(index)];
            if (word.word.empty() || !containsAlphanumeric(word.word)) continue;
            anyCollected = true;
            if (!word.minConfidence || *word.minConfidence < ContextBiasingConstants::confidentWordMinConfidence)
                return false;
        } else {
            return false;
        }
    }
    return anyCollected;
}

bool PendingReplacement::appliesBefore(const PendingReplacement& other) const {
    // Similarities are grouped into buckets of 0.05: 0.93 gives 18.6, rounded to 19, and 0.91
    // gives 18, so 0.93 applies first whatever the spans. 0.94 and 0.96 both round to 19, so the
    // shorter span decides, then the higher similarity. Equal entries compare false both ways.
    const float bucket = std::round(similarity / 0.05f);
    const float otherBucket = std::round(other.similarity / 0.05f);
    if (bucket != otherBucket) return bucket > otherBucket;
    if (candidate.spanLength != other.candidate.spanLength) return candidate.spanLength < other.candidate.spanLength;
    return similarity > other.similarity;
}

ScoringWindow scoringWindow(const CTCMatchCandidate& candidate, const std::vector<RescorerWordTiming>& words,
                            const OccurrencesByForm& occurrences, int frameCount, double frameDuration,
                            double marginSeconds) {
    // A bad frame duration returns the empty window {0, 0, false} before any division.
    if (!(frameDuration > 0) || !std::isfinite(frameDuration)) return {0, 0, false};
    const std::int64_t frames = std::max(frameCount, 0);
    // Times become frames by truncation. Example: frame duration 0.25 s, margin 0.5 s and span 1.0
    // to 2.6 s give margin 2, start 4 - 2 = 2 and end 10 + 2 = 12.
    const std::int64_t margin = frameNumber(marginSeconds / frameDuration, Rounding::towardZero);
    const double spanStart = candidate.spanStartTime;
    const double spanEnd = candidate.spanEndTime;
    std::int64_t start =
        std::max<std::int64_t>(frameNumber(spanStart / frameDuration, Rounding::towardZero) - margin, 0);
    std::int64_t end =
        std::min<std::int64_t>(frameNumber(spanEnd / frameDuration, Rounding::towardZero) + margin, frames);
    // Caps start at the frame count and keeps end at or after start. A window that trimming has
    // crossed becomes empty at start rather than reversed.
    const auto result = [&](bool near) {
        start = std::min(start, frames);
        return ScoringWindow{static_cast<int>(start), static_cast<int>(std::max(start, end)), near};
    };
    // Without span indices the window is just the widened times, with no occurrence checks.
    if (candidate.spanIndices.empty()) return result(false);

    // The span is taken as the half-open word range from the first to the last index, so it relies
    // on the indices being ascending.
    const int first = candidate.spanIndices.front();
    const int stop = candidate.spanIndices.back() + 1;
    const std::string termKey = normalizedUnified(candidate.vocabTerm);
    const std::vector<std::string> termWords = splitting(termKey, ' ');
    std::vector<std::string> spanWords;
    for (int index = first; index < stop; ++index)
        for (auto& piece : splitting(normalizedUnified(wordAt(words, index).word), ' '))
            spanWords.push_back(std::move(piece));

    // Half-open ranges intersect and are non-empty. With span words 3 to 5 (first 3, stop 6), [5,
    // 7) overlaps but the adjacent [6, 8) does not.
    const auto overlapsSpan = [&](const WordRange& range) {
        return range.start < stop && first < range.end && range.start != range.end;
    };
    std::vector<WordRange> neighbours;
    for (const auto& [form, ranges] : occurrences) {
        // A correct occurrence of the whole term inside the span collapses the window to nothing.
        // The term then has no frames to win.
        if (form == termKey) {
            if (std::any_of(ranges.begin(), ranges.end(), overlapsSpan)) {
                end = start;
                return result(false);
            }
            neighbours.insert(neighbours.end(), ranges.begin(), ranges.end());
            continue;
        }
        // Only forms with fewer words than the term count as parts of it.
        const std::vector<std::string> formWords = splitting(form, ' ');
        if (formWords.size() >= termWords.size()) continue;
        // A right-hand neighbour must be the term's last words not already ending the span, and a
        // left-hand one the term's first words not already starting it. Example: term "new york
        // city" and span "new york" make a following "city" a neighbour.
        const bool leftOK = beginsWith(termWords, formWords) && !beginsWith(spanWords, formWords);
        const bool rightOK = endsWith(termWords, formWords) && !endsWith(spanWords, formWords);
        for (const auto& range : ranges) {
            if (overlapsSpan(range)) continue;
            // A range that doesn't overlap and ends after first lies to the right of the span.
            if (first < range.end ? rightOK : leftOK) neighbours.push_back(range);
        }
    }

    bool near = false;
    for (const auto& neighbour : neighbours) {
        const double neighbourStart = wordAt(words, neighbour.start).startTime;
        const double neighbourEnd = wordAt(words, neighbour.end - 1).endTime;
        // Neighbours whose times overlap the span by more than 1 ms don't trim the window at all.
        if (std::min(spanEnd, neighbourEnd) - std::max(neighbourStart, spanStart) > 0.001) continue;
        // "Near" needs both index adjacency and a time gap within the margin, with 1 ms of slack.
        if ((neighbour.end == first || neighbour.start == stop) &&
            std::max(neighbourStart - spanEnd, spanStart - neighbourEnd) <= marginSeconds + 0.001)
            near = true;
        // The 1 ms nudges keep a boundary lying exactly on a frame edge from losing a frame. With
        // frame duration 0.25 s, a right neighbour starting at 2.75 s gives floor(11.004) = 11 as
        // the end. A left neighbour ending at 0.75 s gives ceil(2.996) = 3 as the start.
        if (first < neighbour.end)
            end = std::min(end, frameNumber((neighbourStart + 0.001) / frameDuration, Rounding::down));
        else
            start = std::max(start, frameNumber((neighbourEnd - 0.001) / frameDuration, Rounding::up));
    }
    return result(near);
}

CTCMatchResult VocabularyRescorer::compareCTCScores(const CTCMatchCandidate& candidate,
                                                    const std::vector<WordTiming>& wordTimings,
                                                    const OccurrencesByForm& occurrences,
                                                    MatrixView<const float> logProbs, double frameDuration, float cbw,
                                                    double marginSeconds) const {
    constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
    // Builds an uncompared result: shouldReplace and comparisonWasPerformed stay false, and the
    // raw term score is reported as the boosted score.
    const auto noComparison = [&](float termScore, std::string reason) {
        CTCMatchResult result;
        result.originalScore = negativeInfinity;
        result.boostedVocabScore = termScore;
        result.rawVocabularyCTCScore = finite(termScore);
        result.replacement = candidate.vocabTerm;
        result.reason = std::move(reason);
        return result;
    };
    // Frame numbers of times are defined only for a real frame duration and
    // real times.
    if (!(frameDuration > 0) || !std::isfinite(frameDuration) || !std::isfinite(candidate.spanStartTime) ||
        !std::isfinite(candidate.spanEndTime) || !std::isfinite(marginSeconds))
        return noComparison(negativeInfinity, "Invalid frame timing: frame duration " + std::to_string(frameDuration) +
                                                  ", span " + std::to_string(candidate.spanStartTime) + " to " +
                                                  std::to_string(candidate.spanEndTime));

    // Capped so that frame indices passed as int cannot overflow.
    const int frameCount = static_cast<int>(std::min<std::size_t>(logProbs.rows(), std::numeric_limits<int>::max()));
    const ScoringWindow window =
        scoringWindow(candidate, wordTimings, occurrences, frameCount, frameDuration, marginSeconds);
    // When the possessive form differs from the term, it is re-encoded if a tokenizer exists.
    // Otherwise the term's stored tokens are scored.
    const std::string text = applyingPossessive(candidate.vocabTerm, candidate.originalPhrase);
    std::vector<int> termTokens =
        text != candidate.vocabTerm && ctcTokenizer_ ? ctcTokenizer_->encode(text) : candidate.vocabTokens;
    // The term is scored before the tokenizer check, so even the "No tokenizer available" result
    // carries its score.
    auto term = spotter_.constrainedCtcScore(logProbs, termTokens, window.startFrame, window.endFrame);
    if (!ctcTokenizer_) return noComparison(term.score, "No tokenizer available");

    // The term may sit inside a word of the transcript: score it without
    // the leading marker too and keep the better.
    if (std::vector<int> inner = ctcTokenizer_->encodeWithoutBoundary(text); !inner.empty() && inner != termTokens) {
        const auto innerScore = spotter_.constrainedCtcScore(logProbs, inner, window.startFrame, window.endFrame);
        // The inner encoding wins only when strictly better. termTokens follows it, so the boost
        // below counts the winning tokens.
        if (innerScore.score > term.score) {
            term = innerScore;
            termTokens = std::move(inner);
        }
    }
    const std::vector<int> originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (originalTokens.empty()) return noComparison(term.score, "Empty tokens for original phrase");

    // The transcript words' own frames, not kept clear of neighbours.
    const std::int64_t margin = frameNumber(marginSeconds / frameDuration, Rounding::towardZero);
    // Same span-plus-margin frames as the window, but with no neighbour trimming or collapse.
    const int originalStart = static_cast<int>(std::clamp<std::int64_t>(
        frameNumber(candidate.spanStartTime / frameDuration, Rounding::towardZero) - margin, 0, frameCount));
    const int originalEnd = static_cast<int>(std::clamp<std::int64_t>(
        frameNumber(candidate.spanEndTime / frameDuration, Rounding::towardZero) + margin, 0, frameCount));
    float originalScore = spotter_.constrainedCtcScore(logProbs, originalTokens, originalStart, originalEnd).score;
    const std::string stripped = strippingWordPunctuation(candidate.originalPhrase);
    // Scoring the phrase without word punctuation as well, and keeping the better score, stops
    // punctuation from lowering the original's score.
    if (stripped != candidate.originalPhrase) {
        const std::vector<int> strippedTokens = ctcTokenizer_->encode(stripped);
        if (!strippedTokens.empty() && strippedTokens != originalTokens)
            originalScore =
                std::max(originalScore,
                         spotter_.constrainedCtcScore(logProbs, strippedTokens, originalStart, originalEnd).score);
    }

    // The boost depends on the term's token count. A near occurrence without a one-edit match, or
    // confident span words without high similarity, caps it at 0.
    float boost = config_.adaptiveCbw(cbw, static_cast<int>(termTokens.size()));
    // The cheap tests first; the spelling tests compare edit distances.
    if ((window.nearOccurrence && !candidate.isWithinOneEdit()) ||
        (config_.confidentWordBiasGate && candidate.spanWordsAreConfident(wordTimings) &&
         !candidate.isHighSimilarity()))
        boost = std::min(boost, 0.0f);
    const float boosted = term.score + boost;

    CTCMatchResult result;
    // Strictly greater: a tie keeps the original words.
    result.shouldReplace = originalScore < boosted;
    result.comparisonWasPerformed = true;
    result.originalScore = originalScore;
    result.boostedVocabScore = boosted;
    result.rawVocabularyCTCScore = finite(term.score);
    result.rawOriginalCTCScore = finite(originalScore);
    result.effectiveBoost = finite(boost);
    // An empty alignment leaves acousticFrameRange absent.
    if (term.startFrame < term.endFrame) result.acousticFrameRange = IndexRange{term.startFrame, term.endFrame};
    // The 1 ms nudges point inward, then floor and ceil push outward. Span 1.0 to 2.6 s at 0.25 s
    // gives floor(4.004) = 4 and ceil(10.396) = 11, so the range is [4, 11).
    const std::int64_t sourceStart = frameNumber((candidate.spanStartTime + 0.001) / frameDuration, Rounding::down);
    const std::int64_t sourceEnd = frameNumber((candidate.spanEndTime - 0.001) / frameDuration, Rounding::up);
    const auto clampedFrame = [](std::int64_t frame) {
        return static_cast<int>(
            std::clamp<std::int64_t>(frame, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    };
    // The end is never below the start.
    result.sourceFrameRange = IndexRange{clampedFrame(sourceStart), clampedFrame(std::max(sourceStart, sourceEnd))};

    const std::vector<std::string> phraseWords = splitting(candidate.originalPhrase, ' ');
    // Capitalisation follows the phrase's first word, or the whole phrase when splitting gives no
    // words.
    result.replacement =
        matchLeadingCapitalization(phraseWords.empty() ? candidate.originalPhrase : phraseWords.front(), text);
    // Example: "CTC-vs-CTC: 'Ada'=-3.20 > 'a da'=-5.10".
    result.reason = std::string(candidate.spanLength > 1 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC") + ": '" + text +
                    "'=" + twoDecimals(boosted) + " " + (result.shouldReplace ? ">" : "<=") + " '" +
                    candidate.originalPhrase + "'=" + twoDecimals(originalScore);
    return result;
}

std::string comparisonReason(std::string_view reason, bool comparisonPerformed, bool passed) {
    // Only reasons in the compareCTCScores comparison form are rewritten. Reasons such as "No
    // tokenizer available" pass through unchanged.
    if (reason.find(" > ") == std::string_view::npos && reason.find(" <= ") == std::string_view::npos)
        return std::string(reason);
    if (!comparisonPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
    return std::string("CTC comparison ") + (passed ? "passed" : "rejected") +
           ": one or more finite diagnostic scores were unavailable";
}

}  // namespace sonvex
