/*
 * Rewrites a transcript by searching its words for each vocabulary term's near-misses and handing
 * the good ones to CTC scoring. Each term is scanned twice: once with windows of words against its
 * multi-word forms, and once with single words, alone or glued to the next one or two, against its
 * one-word forms. Every candidate passes through one shared check, which drops those that overlap
 * exact term occurrences, compares their CTC scores and queues the winners. Terms with identical
 * text, threshold, tokens and forms replay the first scan instead of rescanning. In probe mode the
 * first surviving candidate ends the pass with the text unchanged.
 */
#include "SonvexAudio/Vocabulary/CandidateEvidenceRecorder.hpp"
#include "SonvexAudio/Vocabulary/ExactOccurrences.hpp"
#include "SonvexAudio/Vocabulary/ReplacementGuards.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace sonvex {

using namespace vocabularytext;

namespace {

// Multi-word candidates, and glued single words, need at least this
// similarity whatever the term's own threshold.
constexpr float spanSimilarityFloor = 0.55f;
// A next word this close to the term is the term on its own, not a piece
// to glue.
constexpr float standaloneSimilarity = 0.9f;
constexpr int longestWindow = 4;

struct BestForm {
    float similarity = 0;
    std::optional<std::string> alias{};
};

// The form most like the text; a form must beat the best so far, which
// starts at 0, so the first of equal forms wins.
template <class Forms>
BestForm bestForm(const std::string& text, const Forms& forms) {
    BestForm best;
    // The comparison is strict, so a later form of equal similarity never displaces an earlier
    // one, and text matching no form at all leaves similarity 0 with no alias.
    for (const NormalizedForm* form : forms) {
        const float similarity = VocabularyRescorer::stringSimilarity(text, form->normalized);
        if (similarity > best.similarity) best = {similarity, form->matchedAlias};
    }
    return best;
}

// Consecutive indices starting at first; for example, indexRun(3, 2) gives {3, 4}.
std::vector<int> indexRun(int first, int count) {
    std::vector<int> indices(static_cast<std::size_t>(count));
    std::iota(indices.begin(), indices.end(), first);
    return indices;
}

// Uses the raw, unnormalized words with single spaces between them, so the result can be shown as
// the candidate's original phrase.
std::string joinedWords(const std::vector<RescorerWordTiming>& words, int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        if (i > first) text += ' ';
        text += words[static_cast<std::size_t>(i)].word;
    }
    return text;
}

}  // namespace

// Returns the transcript unchanged when there are no words, when probing finds a candidate, or
// when no replacement is queued; otherwise the queued replacements are applied to the working
// words.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreTermCentric(
    std::string_view transcript, const std::vector<WordTiming>& wordTimings, MatrixView<const float> logProbs,
    CandidateEvidenceRecorder* evidence, bool* probe, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity) const {
    // Only the text is set; every other output field keeps its default, so callers see no
    // modification.
    const auto unchanged = [&] {
        RescoreOutput output;
        output.text = std::string(transcript);
        return output;
    };
    if (wordTimings.empty()) return unchanged();
    // A probe stops before any score comparison, so it needs no log probabilities; a real pass
    // does.
    if (!probe && logProbs.empty()) return unchanged();

    const int wordCount = static_cast<int>(wordTimings.size());
    std::vector<WorkingWord> words;
    std::vector<std::string> normalizedWords;
    std::vector<std::string> foldedWords;
    std::vector<int> hyphenParts;
    words.reserve(wordTimings.size());
    for (const auto& timing : wordTimings) {
        words.push_back({timing.word, timing.startTime, timing.endTime});
        normalizedWords.push_back(normalize(timing.word));
        foldedWords.push_back(normalizeFolded(timing.word));
        // At least 1 per word, so summing a window's entries counts every word even when its
        // normalized text splits into nothing.
        hyphenParts.push_back(std::max<int>(1, static_cast<int>(splitting(normalizedWords.back(), '-').size())));
    }
    // When any word holds a hyphen, multi-word forms are also tried against windows shorter than
    // their word count.
    const bool hyphenated = std::any_of(hyphenParts.begin(), hyphenParts.end(), [](int parts) { return parts >= 2; });
    const ExactOccurrences exact = findExactTermOccurrences(wordTimings, vocabulary_.terms);
    std::vector<PendingReplacement> pending;

    // Every candidate ends here, with the comparison a term of the same
    // scan already made for it, if any. True ends the pass (a probe found
    // one).
    const auto consider = [&](const CTCMatchCandidate& candidate, std::optional<CTCMatchResult>& compared) {
        if (!candidate.respectsExactOccurrences(exact.ranges, wordTimings)) return false;
        if (probe) {
            *probe = true;
            return true;
        }
        // The comparison is filled in once and cached in the caller's optional, so a scan that is
        // replayed reuses it instead of scoring again.
        if (!compared)
            compared = compareCTCScores(candidate, wordTimings, exact.rangesByForm, logProbs, frameDuration, cbw,
                                        marginSeconds);
        const std::optional<int> id = recordCandidateEvidence(candidate, *compared, evidence);
        // Evidence is recorded for every compared candidate, but only the ones the comparison
        // approves are queued, along with their evidence id when there is one.
        if (compared->shouldReplace) pending.push_back({id, candidate, *compared, candidate.similarity});
        return false;
    };
    // The span runs from word first to word first + count - 1, and its times run from the first
    // word's start to the last word's end.
    const auto candidateOver = [&](CandidateOrigin origin, int first, int count, const std::string& termText,
                                   const BestForm& best, const std::vector<int>& tokens, std::string originalPhrase) {
        CTCMatchCandidate candidate;
        candidate.origin = origin;
        candidate.originalPhrase = std::move(originalPhrase);
        candidate.vocabTerm = termText;
        candidate.matchedAlias = best.alias;
        candidate.vocabTokens = tokens;
        candidate.similarity = best.similarity;
        candidate.spanLength = count;
        candidate.spanIndices = indexRun(first, count);
        candidate.tokenRange = spanTokenRange(candidate.spanIndices, wordTimings);
        candidate.spanStartTime = wordTimings[static_cast<std::size_t>(first)].startTime;
        candidate.spanEndTime = wordTimings[static_cast<std::size_t>(first + count - 1)].endTime;
        return candidate;
    };

    // The candidates of a term depend only on its text, threshold, tokens
    // and forms. Terms alike in all four (one text written on many lines,
    // each with an alias of its own, shares the whole group's aliases)
    // replay the first one's candidates and comparisons in its order, so
    // the words are scanned once per distinct term, not once per line.
    struct Scan {
        float threshold;
        std::vector<int> tokens;
        std::vector<NormalizedForm> forms;
        std::vector<std::pair<CTCMatchCandidate, std::optional<CTCMatchResult>>> candidates{};
    };
    // Keyed by term text; each text holds a list, because lines with the same text can still
    // differ in threshold, tokens or forms.
    std::unordered_map<std::string, std::vector<Scan>> scansByText;

    for (const auto& term : vocabulary_.terms) {
        const std::string& termText = term.text();
        const auto termLength = static_cast<long long>(characterCount(termText));
        if (termLength < vocabulary_.minTermLength) continue;
        // CTC token ids take precedence; the general token ids are used only when a term has none.
        const auto& tokenIds = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!tokenIds || tokenIds->empty()) continue;
        std::vector<NormalizedForm> forms = normalizedForms(term);
        if (forms.empty()) continue;
        const float termThreshold = term.minSimilarity().value_or(minSimilarity);

        auto& scans = scansByText[termText];
        // The text already matches through the map key, so these three fields decide whether the
        // earlier scan can be reused.
        const auto earlier = std::find_if(scans.begin(), scans.end(), [&](const Scan& scan) {
            return scan.threshold == termThreshold && scan.tokens == *tokenIds && scan.forms == forms;
        });
        if (earlier != scans.end()) {
            // Candidates are replayed in their original order, and the probe rule still ends the
            // pass on the first one that survives.
            for (auto& [candidate, compared] : earlier->candidates)
                if (consider(candidate, compared)) return unchanged();
            continue;
        }
        // A reference into `scans` stays valid: nothing else is added to it
        // while this term is scanned.
        Scan& scan = scans.emplace_back(Scan{termThreshold, *tokenIds, std::move(forms)});
        // The candidate is stored with an empty comparison before it is considered, so a later
        // identical term replays it and finds the comparison already filled in.
        const auto keep = [&](CTCMatchCandidate candidate) {
            auto& [kept, compared] = scan.candidates.emplace_back(std::move(candidate), std::nullopt);
            return consider(kept, compared);
        };

        const std::string foldedTerm = normalizeFolded(termText);
        std::unordered_set<std::string> formSet;
        std::vector<const NormalizedForm*> multiWordForms;
        std::vector<const NormalizedForm*> oneWordForms;
        for (const auto& form : scan.forms) {
            formSet.insert(form.normalized);
            (form.wordCount > 1 ? multiWordForms : oneWordForms).push_back(&form);
        }
        // Text that is some other vocabulary term, and not one of this term's forms, is left alone
        // so that one term never replaces another.
        const auto isOtherTerm = [&](const std::string& normalized) {
            return vocabularyNormalizedSet_.count(normalized) && !formSet.count(normalized);
        };

        // Runs of words that read like a multi-word form.
        if (!multiWordForms.empty()) {
            int maxWordCount = 0;
            int minWordCount = std::numeric_limits<int>::max();
            std::set<std::size_t> partCounts;
            for (const NormalizedForm* form : multiWordForms) {
                maxWordCount = std::max(maxWordCount, form->wordCount);
                minWordCount = std::min(minWordCount, form->wordCount);
                partCounts.insert(splitWords(form->normalized).size());
            }
            // A window may be one word longer than the longest form, capped at four; for example,
            // forms of 2 and 3 words give min(4, 4) = 4.
            const int longest = std::min(maxWordCount + 1, longestWindow);
            const int shortest = hyphenated ? 1 : minWordCount;
            // If even the cap cannot fit the shortest form (every form has 5 words, so longest is
            // min(6, 4) = 4), this term has no multi-word windows at all.
            if (longest >= minWordCount) {
                for (int length = shortest; length <= std::min(longest, wordCount); ++length) {
                    for (int start = 0; start + length <= wordCount; ++start) {
                        // Shorter windows happen only with hyphenation. They are kept only when
                        // their hyphen parts add up to some form's word count; for example, one
                        // word "a-b" gives 2 parts, which fits a two-word form.
                        if (length < minWordCount) {
                            const int parts =
                                std::accumulate(hyphenParts.begin() + start, hyphenParts.begin() + start + length, 0);
                            if (!partCounts.count(static_cast<std::size_t>(parts))) continue;
                        }
                        std::string phraseText = joinedWords(wordTimings, start, length);
                        const std::string normalizedPhrase = normalize(phraseText);
                        if (normalizedPhrase.empty()) continue;
                        const BestForm best = bestForm(normalizedPhrase, multiWordForms);
                        // The window already reads as the term (case-folded, with any possessive
                        // ignored), so there is nothing to replace.
                        if (matchesIgnoringPossessive(phrase(foldedWords, indexRun(start, length)), foldedTerm))
                            continue;
                        if (isOtherTerm(normalizedPhrase)) continue;
                        // Multi-word spans must reach 0.55 even when the term's own threshold is
                        // lower.
                        if (best.similarity < std::max(spanSimilarityFloor, termThreshold)) continue;
                        if (keep(candidateOver(CandidateOrigin::termCentricMultiWord, start, length, termText, best,
                                               *tokenIds, std::move(phraseText))))
                            return unchanged();
                    }
                }
            }
        }

        // Single words, alone or glued to the next one or two.
        if (!oneWordForms.empty()) {
            const float gluedThreshold = std::max(spanSimilarityFloor, termThreshold);
            const auto standsAlone = [&](const std::string& word) {
                return std::any_of(oneWordForms.begin(), oneWordForms.end(), [&](const NormalizedForm* form) {
                    return stringSimilarity(word, form->normalized) >= standaloneSimilarity;
                });
            };
            // The comparison is strict, so a glued span replaces the current best, and records its
            // span length, only when it is more similar; on a tie the shorter span is kept.
            const auto glue = [&](const std::string& glued, int span, BestForm& best, int& bestSpan) {
                for (const NormalizedForm* form : oneWordForms) {
                    const float similarity = stringSimilarity(glued, form->normalized);
                    if (similarity > best.similarity) {
                        best = {similarity, form->matchedAlias};
                        bestSpan = span;
                    }
                }
            };
            for (int i = 0; i < wordCount; ++i) {
                const std::string& word = normalizedWords[static_cast<std::size_t>(i)];
                if (word.empty()) continue;
                // The word already is the term, apart from case folding and any possessive.
                if (matchesIgnoringPossessive(foldedWords[static_cast<std::size_t>(i)], foldedTerm)) continue;
                if (isOtherTerm(word)) continue;
                BestForm best = bestForm(word, oneWordForms);
                int span = 1;
                const std::string* next1 =
                    i + 1 < wordCount ? &normalizedWords[static_cast<std::size_t>(i + 1)] : nullptr;
                const std::string* next2 =
                    i + 2 < wordCount ? &normalizedWords[static_cast<std::size_t>(i + 2)] : nullptr;
                // Two-word gluing needs a term of at least 4 characters, and three-word gluing at
                // least 8. A next word that already resembles a form at 0.9 or more stays
                // separate.
                if (next1 && !next1->empty() && termLength >= 4 && !standsAlone(*next1))
                    glue(word + *next1, 2, best, span);
                if (next1 && next2 && !next1->empty() && !next2->empty() && termLength >= 8 && !standsAlone(*next1) &&
                    !standsAlone(*next2))
                    glue(word + *next1 + *next2, 3, best, span);

                // A single word gets a threshold worked out from the word, the term and its
                // similarity; a glued span uses the 0.55 floor or the term's threshold, whichever
                // is higher.
                const float threshold =
                    span == 1 ? shortWordThreshold(word, termText, best.similarity, termThreshold) : gluedThreshold;
                std::vector<std::string> spanWords;
                if (span > 1) spanWords.assign(normalizedWords.begin() + i, normalizedWords.begin() + i + span);
                // The guard may skip the span outright or return the threshold that is actually
                // applied on the next line.
                const GuardDecision guard = stopwordGuard(word, span, spanWords, termText, formSet, threshold);
                if (guard.skip || best.similarity < guard.threshold) continue;
                std::string phraseText =
                    span == 1 ? wordTimings[static_cast<std::size_t>(i)].word : joinedWords(wordTimings, i, span);
                if (keep(candidateOver(CandidateOrigin::termCentricSingleWord, i, span, termText, best, *tokenIds,
                                       std::move(phraseText))))
                    return unchanged();
            }
        }
    }

    // Rescue of spotted terms runs only for vocabularies no larger than the large-vocabulary
    // threshold. It can add to pending before anything is applied.
    if (config_.spotterRescueEnabled &&
        vocabulary_.terms.size() <= static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold))
        rescueSpottedTerms(wordTimings, logProbs, exact, pending, evidence, frameDuration, cbw, marginSeconds);

    std::set<int> replacedIndices;
    std::vector<RescoringResult> replacements;
    return applyReplacements(pending, words, replacedIndices, replacements, evidence);
}

}  // namespace sonvex
