/*
 * Recovers vocabulary terms that the keyword spotter hears in the audio but the transcript does
 * not spell. rescueSpottedTerms runs the spotter with its own minimum score and visits detections
 * from the best score down. It maps each detection's time onto a short run of words through
 * wordSpan, which falls back to nearestWord. Runs that already spell a term, are all stopwords or
 * are too unlike the term are dropped. The rest become spotter-rescue candidates whose CTC scores
 * are compared, and the accepted ones join `pending`.
 */
#include "SonvexAudio/Vocabulary/CandidateEvidenceRecorder.hpp"
#include "SonvexAudio/Vocabulary/ExactOccurrences.hpp"
#include "SonvexAudio/Vocabulary/ReplacementGuards.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"

#include <algorithm>
#include <cmath>

namespace sonvex {

using namespace vocabularytext;

namespace {

// Spotting again for the rescue is stricter than the session's spot.
constexpr float rescueMinScore = -10.0f;
// A detection between words takes the nearest word this close, in seconds.
constexpr double maxNearestWordDistance = 0.5;
// Runs of more than this many words are not rescued.
constexpr std::size_t longestRescueSpan = 4;

}  // namespace

std::optional<VocabularyRescorer::NearestWord> VocabularyRescorer::nearestWord(double time,
                                                                               const std::vector<WordTiming>& words) {
    if (words.empty()) return std::nullopt;
    // Distance is measured from the word's midpoint; the strict comparison below keeps the earlier
    // word on a tie.
    NearestWord nearest{0, std::abs((words.front().startTime + words.front().endTime) * 0.5 - time)};
    for (std::size_t i = 1; i < words.size(); ++i) {
        const double distance = std::abs((words[i].startTime + words[i].endTime) * 0.5 - time);
        if (distance < nearest.distance) nearest = {static_cast<int>(i), distance};
    }
    return nearest;
}

std::vector<int> VocabularyRescorer::wordSpan(double start, double end, const std::vector<WordTiming>& words,
                                              double maxNearestDistance) {
    // An empty, zero-length or reversed interval gives no span.
    if (words.empty() || !(start < end)) return {};
    std::vector<int> span;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Expects words in time order: once a word starts after the interval, no later word can
        // overlap it.
        if (words[i].startTime > end) break;
        // Overlap includes the edges, so a word ending exactly at `start` counts.
        if (!(words[i].endTime >= start && words[i].startTime <= end)) continue;
        // Only the first run of consecutive words counts.
        if (!span.empty() && static_cast<int>(i) != span.back() + 1) break;
        span.push_back(static_cast<int>(i));
    }
    if (!span.empty()) return span;
    // Example: a detection from 1.0 to 1.4 s, with words at 0.2 to 0.6 and 1.8 to 2.1. Neither
    // overlaps, and the midpoint 1.2 lies 0.8 and 0.75 from the word midpoints. With a 0.5 limit
    // the span is empty.
    const auto nearest = nearestWord((start + end) * 0.5, words);
    if (nearest && nearest->distance <= maxNearestDistance) return {nearest->index};
    return {};
}

void VocabularyRescorer::rescueSpottedTerms(const std::vector<WordTiming>& wordTimings,
                                            MatrixView<const float> logProbs, const ExactOccurrences& exactOccurrences,
                                            std::vector<PendingReplacement>& pending,
                                            CandidateEvidenceRecorder* evidence, double frameDuration, float cbw,
                                            double marginSeconds) const {
    std::vector<CtcKeywordSpotter::KeywordDetection> detections =
        spotter_.keywordDetections(logProbs, frameDuration, vocabulary_, rescueMinScore);
    if (detections.empty()) return;
    // The sort is stable, so equal scores keep the spotter's order.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });

    std::unordered_set<std::string> seenKeys;
    for (const auto& detection : detections) {
        const CustomVocabularyTerm& term = detection.term;
        if (static_cast<long long>(characterCount(term.text())) < vocabulary_.minTermLength) continue;
        const std::vector<int> span =
            wordSpan(detection.startTime, detection.endTime, wordTimings, maxNearestWordDistance);
        if (span.empty() || span.size() > longestRescueSpan) continue;
        // The key is the lower-cased term, first word and span length, so a repeat of the same
        // term on the same words is skipped. The key is taken before the later filters, so a
        // repeat is skipped even when the first one was filtered out.
        const std::string key =
            term.textLowercased() + ":" + std::to_string(span.front()) + ":" + std::to_string(span.size());
        if (!seenKeys.insert(key).second) continue;

        std::vector<std::string> spanTexts;
        for (const int index : span) spanTexts.push_back(wordTimings[static_cast<std::size_t>(index)].word);
        std::string phraseText = joined(spanTexts, " ");
        const std::string normalizedPhrase = normalize(phraseText);
        const std::vector<NormalizedForm> forms = normalizedForms(term);
        const bool isAForm = std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& form) {
            return form.normalized == normalizedPhrase;
        });
        // The words already spell this or another term.
        if (vocabularyNormalizedSet_.count(normalizedPhrase) || isAForm ||
            matchesIgnoringPossessive(normalizeFolded(phraseText), normalizeFolded(term.text())))
            continue;
        // CTC token ids are preferred; a term with neither list, or an empty one, cannot be
        // scored.
        const auto& tokenIds = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!tokenIds || tokenIds->empty()) continue;

        const auto& stopwords = singleWordStopwords();
        const bool allStopwords = std::all_of(spanTexts.begin(), spanTexts.end(), [&](const std::string& word) {
            return stopwords.count(normalize(word)) > 0;
        });
        if (allStopwords) continue;

        float best = 0;
        std::optional<std::string> alias;
        // The best similarity over the term's forms decides, and the alias of the form that gave
        // it is kept; the strict comparison keeps the first form on a tie.
        for (const auto& form : forms) {
            const float similarity = stringSimilarity(normalizedPhrase, form.normalized);
            if (similarity > best) {
                best = similarity;
                alias = form.matchedAlias;
            }
        }
        float floor =
            span.size() == 1 ? config_.spotterRescueMinSimilarity : config_.spotterRescueMultiWordMinSimilarity;
        // A term's own minimum can only raise the configured floor.
        floor = std::max(floor, term.minSimilarity().value_or(0.0f));
        if (best < floor) continue;

        CTCMatchCandidate candidate;
        candidate.origin = CandidateOrigin::spotterRescue;
        candidate.originalPhrase = std::move(phraseText);
        candidate.vocabTerm = term.text();
        candidate.matchedAlias = alias;
        candidate.vocabTokens = *tokenIds;
        candidate.similarity = best;
        candidate.spanLength = static_cast<int>(span.size());
        candidate.spanIndices = span;
        candidate.tokenRange = spanTokenRange(span, wordTimings);
        candidate.spanStartTime = wordTimings[static_cast<std::size_t>(span.front())].startTime;
        candidate.spanEndTime = wordTimings[static_cast<std::size_t>(span.back())].endTime;
        // Candidates that fail the check against the exact term occurrences are dropped before
        // scoring.
        if (!candidate.respectsExactOccurrences(exactOccurrences.ranges, wordTimings)) continue;

        CTCMatchResult result = compareCTCScores(candidate, wordTimings, exactOccurrences.rangesByForm, logProbs,
                                                 frameDuration, cbw, marginSeconds);
        // Evidence is recorded for every compared candidate, accepted or not.
        const std::optional<int> id = recordCandidateEvidence(candidate, result, evidence);
        if (result.shouldReplace) {
            // Copied first because the candidate is moved in the same initializer.
            const float similarity = candidate.similarity;
            pending.push_back({id, std::move(candidate), std::move(result), similarity});
        }
    }
}

}  // namespace sonvex
