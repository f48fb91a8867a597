#include "SonvexAudio/Vocabulary/CTCMatchCandidate.hpp"

#include "SonvexAudio/Core/System/StringUtils.hpp"
#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonvex {

using namespace vocabularytext;

namespace {

std::string normalizedUnified(std::string_view text) {
    return VocabularyRescorer::normalize(unifyingApostrophes(text));
}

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
    if (std::isnan(quotient)) return 0;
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

const RescorerWordTiming& wordAt(const std::vector<RescorerWordTiming>& words, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= words.size())
        throw std::out_of_range("occurrence word index " + std::to_string(index) + " outside " +
                                std::to_string(words.size()) + " words");
    return words[static_cast<std::size_t>(index)];
}

bool beginsWith(const std::vector<std::string>& words, const std::vector<std::string>& prefix) {
    return prefix.size() <= words.size() && std::equal(prefix.begin(), prefix.end(), words.begin());
}

bool endsWith(const std::vector<std::string>& words, const std::vector<std::string>& suffix) {
    return suffix.size() <= words.size() && std::equal(suffix.rbegin(), suffix.rend(), words.rbegin());
}

}  // namespace

bool CTCMatchCandidate::isWithinOneEdit() const {
    if (similarity == 1.0f) return true;
    const std::string phrase = normalizedUnified(originalPhrase);
    for (const auto form : formsOf(*this))
        if (StringUtils::levenshteinDistance(phrase, normalizedUnified(form)) <= 1) return true;
    return false;
}

bool CTCMatchCandidate::isHighSimilarity() const {
    const float needed = ContextBiasingConstants::closeSpellingSimilarity;
    if (similarity >= needed) return true;
    const std::string phrase = normalizedUnified(originalPhrase);
    for (const auto form : formsOf(*this))
        if (VocabularyRescorer::stringSimilarity(phrase, normalizedUnified(form)) >= needed) return true;
    return false;
}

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
    const float bucket = std::round(similarity / 0.05f);
    const float otherBucket = std::round(other.similarity / 0.05f);
    if (bucket != otherBucket) return bucket > otherBucket;
    if (candidate.spanLength != other.candidate.spanLength) return candidate.spanLength < other.candidate.spanLength;
    return similarity > other.similarity;
}

ScoringWindow scoringWindow(const CTCMatchCandidate& candidate, const std::vector<RescorerWordTiming>& words,
                            const OccurrencesByForm& occurrences, int frameCount, double frameDuration,
                            double marginSeconds) {
    if (!(frameDuration > 0) || !std::isfinite(frameDuration)) return {0, 0, false};
    const std::int64_t frames = std::max(frameCount, 0);
    const std::int64_t margin = frameNumber(marginSeconds / frameDuration, Rounding::towardZero);
    const double spanStart = candidate.spanStartTime;
    const double spanEnd = candidate.spanEndTime;
    std::int64_t start =
        std::max<std::int64_t>(frameNumber(spanStart / frameDuration, Rounding::towardZero) - margin, 0);
    std::int64_t end =
        std::min<std::int64_t>(frameNumber(spanEnd / frameDuration, Rounding::towardZero) + margin, frames);
    const auto result = [&](bool near) {
        start = std::min(start, frames);
        return ScoringWindow{static_cast<int>(start), static_cast<int>(std::max(start, end)), near};
    };
    if (candidate.spanIndices.empty()) return result(false);

    const int first = candidate.spanIndices.front();
    const int stop = candidate.spanIndices.back() + 1;
    const std::string termKey = normalizedUnified(candidate.vocabTerm);
    const std::vector<std::string> termWords = splitting(termKey, ' ');
    std::vector<std::string> spanWords;
    for (int index = first; index < stop; ++index)
        for (auto& piece : splitting(normalizedUnified(wordAt(words, index).word), ' '))
            spanWords.push_back(std::move(piece));

    const auto overlapsSpan = [&](const WordRange& range) {
        return range.start < stop && first < range.end && range.start != range.end;
    };
    std::vector<WordRange> neighbours;
    for (const auto& [form, ranges] : occurrences) {
        if (form == termKey) {
            if (std::any_of(ranges.begin(), ranges.end(), overlapsSpan)) {
                end = start;
                return result(false);
            }
            neighbours.insert(neighbours.end(), ranges.begin(), ranges.end());
            continue;
        }
        const std::vector<std::string> formWords = splitting(form, ' ');
        if (formWords.size() >= termWords.size()) continue;
        const bool leftOK = beginsWith(termWords, formWords) && !beginsWith(spanWords, formWords);
        const bool rightOK = endsWith(termWords, formWords) && !endsWith(spanWords, formWords);
        for (const auto& range : ranges) {
            if (overlapsSpan(range)) continue;
            if (first < range.end ? rightOK : leftOK) neighbours.push_back(range);
        }
    }

    bool near = false;
    for (const auto& neighbour : neighbours) {
        const double neighbourStart = wordAt(words, neighbour.start).startTime;
        const double neighbourEnd = wordAt(words, neighbour.end - 1).endTime;
        if (std::min(spanEnd, neighbourEnd) - std::max(neighbourStart, spanStart) > 0.001) continue;
        if ((neighbour.end == first || neighbour.start == stop) &&
            std::max(neighbourStart - spanEnd, spanStart - neighbourEnd) <= marginSeconds + 0.001)
            near = true;
        if (first < neighbour.end)
            end = std::min(end, frameNumber((neighbourStart + 0.001) / frameDuration, Rounding::down));
        else
            start = std::max(start, frameNumber((neighbourEnd - 0.001) / frameDuration, Rounding::up));
    }
    return result(near);
}

std::string comparisonReason(std::string_view reason, bool comparisonPerformed, bool passed) {
    if (reason.find(" > ") == std::string_view::npos && reason.find(" <= ") == std::string_view::npos)
        return std::string(reason);
    if (!comparisonPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
    return std::string("CTC comparison ") + (passed ? "passed" : "rejected") +
           ": one or more finite diagnostic scores were unavailable";
}

}  // namespace sonvex
