/*
 * Maintains the sliding-window transcript's two halves: a window's text extends the volatile half
 * or, when confirmed, promotes it into the confirmed half, while helpers take back text for
 * withdrawn tokens and glue a word a window began mid-way. Words are split on spaces and rejoined
 * with single spaces. Punctuation tests work on grapheme clusters, each judged by its first
 * scalar.
 */
#include "SonvexAudio/StreamingRecognition/SlidingWindowTranscript.hpp"

#include <cstdio>

#include "Platform/Json/FloatFormat.hpp"
#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeScalars.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

namespace sonvex {

namespace {

namespace unicode = platform::unicode;

// Splits on spaces only and drops empty pieces, so repeated, leading or trailing spaces yield no
// empty words; "a  b " gives {"a", "b"}.
std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) words.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

char32_t firstScalar(std::string_view cluster) {
    std::size_t offset = 0;
    const auto step = unicode::nextScalar(cluster, offset);
    return step.kind == unicode::ScalarStep::Kind::scalar ? step.scalar : 0;
}

// Drops whole clusters from both ends while their first scalar satisfies the predicate; matching
// clusters inside the text are kept.
template <class Predicate>
std::string trimmingClusters(std::string_view text, Predicate drops) {
    const auto clusters = unicode::graphemeClusters(text);
    std::size_t first = 0;
    std::size_t last = clusters.size();
    while (first < last && drops(firstScalar(clusters[first]))) ++first;
    while (last > first && drops(firstScalar(clusters[last - 1]))) --last;
    std::string trimmed;
    for (std::size_t index = first; index < last; ++index) trimmed += clusters[index];
    return trimmed;
}

bool isPunctuationOrSymbol(char32_t scalar) { return unicode::isPunctuation(scalar) || unicode::isSymbol(scalar); }

// Where the first punctuation or symbol character begins (the size when none).
std::size_t punctuationStart(std::string_view word) {
    std::size_t offset = 0;
    for (const auto& cluster : unicode::graphemeClusters(word)) {
        if (isPunctuationOrSymbol(firstScalar(cluster))) return offset;
        offset += cluster.size();
    }
    return word.size();
}

// The first word (up to the next space, leading spaces skipped) and what
// follows it and the spaces after it.
std::pair<std::string, std::string> splitFirstWord(std::string_view text) {
    // Each find may return npos, which is clamped to the size, so an empty or all-space text gives
    // two empty strings; "  ab  cd" gives {"ab", "cd"}.
    const std::size_t start = std::min(text.find_first_not_of(' '), text.size());
    const std::size_t end = std::min(text.find(' ', start), text.size());
    const std::size_t rest = std::min(text.find_first_not_of(' ', end), text.size());
    return {std::string(text.substr(start, end - start)), std::string(text.substr(rest))};
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Removes `word` from the end of `text` (after the separator): true when it
// matched.
bool removeEnding(std::string& text, const std::string& word, std::string_view separator) {
    // An exact match empties the text without needing a separator; otherwise the word must follow
    // the separator, so with a space separator "cat" is not removed from "concat".
    if (text == word) {
        text.clear();
        return true;
    }
    const std::string ending = std::string(separator) + word;
    if (endsWith(text, ending)) {
        text.erase(text.size() - ending.size());
        return true;
    }
    return false;
}

std::string formatSeconds(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

}  // namespace

std::vector<std::string> SlidingWindowTranscript::retractionCandidates(
    const std::string& removedText, const std::vector<RescoringResult>& lastReplacements,
    const std::optional<std::string>& lastRenderedWord, std::string_view separator) {
    // The raw text is always tried first; the replaced form is added only when a replacement
    // changed it, so the same text is never tried twice.
    std::vector<std::string> candidates{removedText};
    std::string replaced = applyReplacements(removedText, lastReplacements);
    if (replaced != removedText) candidates.push_back(std::move(replaced));
    if (lastRenderedWord && separator == " ") candidates.push_back(*lastRenderedWord);
    return candidates;
}

bool SlidingWindowTranscript::retract(const std::vector<std::string>& candidates, std::string_view separator) {
    // Candidates are tried in order, each against the volatile half before the confirmed half;
    // empty candidates are skipped, since one would otherwise match an empty half or any text
    // ending in the separator.
    for (const std::string& candidate : candidates) {
        if (candidate.empty()) continue;
        if (removeEnding(volatileText, candidate, separator)) return true;
        if (removeEnding(confirmed, candidate, separator)) return true;
    }
    return false;
}

std::string SlidingWindowTranscript::mergeMidWordStart(const std::string& text, const std::string& rawText,
                                                       const std::string& trailingWordText) {
    // Glues onto the volatile half, or onto the confirmed half when the volatile half is empty;
    // when both are empty the text is returned whole.
    std::string& target = volatileText.empty() ? confirmed : volatileText;
    if (target.empty()) return text;
    auto [first, rest] = splitFirstWord(text);
    if (first.empty()) return text;
    // Merges only when the first word is the same before replacement, so a word that a replacement
    // rewrote stays a separate word.
    if (splitFirstWord(rawText).first != first) return text;
    // When the first word has characters before its first punctuation or symbol, they are dropped
    // unless the last shown word matches the unfinished trailing word once both are lowercased and
    // trimmed; e.g. shown "hel", trailing "hel" and first "lo," give "hello,", while a mismatch
    // appends only ",".
    const std::size_t coreEnd = punctuationStart(first);
    if (coreEnd > 0) {
        const auto shownWords = wordsOf(target);
        const std::string lastShown = shownWords.empty() ? "" : shownWords.back();
        const auto normalised = [](std::string_view word) {
            return trimmingClusters(unicode::lowercased(word), isPunctuationOrSymbol);
        };
        if (normalised(lastShown) != normalised(trailingWordText)) first.erase(0, coreEnd);
    }
    target += first;
    return rest;
}

void SlidingWindowTranscript::update(const std::string& text, bool isConfirmed, std::string_view separator,
                                     float confidence, double receivedSeconds, double minContextForConfirmation,
                                     const AppLogger& logger) {
    // A confirmed window moves any volatile text into the confirmed half, and its own text becomes
    // the new volatile text until a later confirmation.
    if (isConfirmed) {
        if (!volatileText.empty()) {
            confirmed = joined(separator);
        }
        volatileText = text;
        logger.debug("CONFIRMED (" + platform::formatFloat(confidence) + ", " + formatSeconds(receivedSeconds) +
                     "s context): promoted to confirmed; new volatile '" + text + "'");
        return;
    }
    if (volatileText.empty()) {
        volatileText = text;
    } else if (!text.empty()) {
        volatileText += std::string(separator) + text;
    }
    // The reason only labels the debug log: with enough context the window was held back for low
    // confidence, otherwise for too little context.
    const std::string reason = receivedSeconds >= minContextForConfirmation
                                   ? "low confidence"
                                   : "insufficient context (" + formatSeconds(receivedSeconds) + "s)";
    logger.debug("VOLATILE (" + platform::formatFloat(confidence) + "): " + reason + " - updated volatile '" + text +
                 "'");
}

std::string SlidingWindowTranscript::joined(std::string_view separator) const {
    if (confirmed.empty()) return volatileText;
    if (volatileText.empty()) return confirmed;
    return confirmed + std::string(separator) + volatileText;
}

std::string SlidingWindowTranscript::applyReplacements(const std::string& text,
                                                       const std::vector<RescoringResult>& replacements) {
    // Each replacement rewrites only the last occurrence of its original word sequence, found by
    // searching from the end; e.g. "a b a" with a replaced by c gives "a b c". Words are compared
    // exactly, punctuation included.
    std::vector<std::string> words = wordsOf(text);
    for (const RescoringResult& replacement : replacements) {
        if (!replacement.shouldReplace || !replacement.replacementWord || replacement.replacementWord->empty())
            continue;
        const std::vector<std::string> original = wordsOf(replacement.originalWord);
        if (original.empty() || original.size() > words.size()) continue;
        for (std::size_t i = words.size() - original.size() + 1; i-- > 0;) {
            if (!std::equal(original.begin(), original.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) continue;
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(i),
                        words.begin() + static_cast<std::ptrdiff_t>(i + original.size()));
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(i),
                         VocabularyRescorer::transferPunctuation(*replacement.replacementWord, original));
            break;
        }
    }
    return joinWords(words);
}

std::optional<std::string> SlidingWindowTranscript::renderedLastWord(const std::string& rawText,
                                                                     const std::string& renderedText,
                                                                     const std::vector<RescoringResult>& replacements) {
    const auto rawWords = wordsOf(rawText);
    if (rawWords.empty()) return std::nullopt;
    const auto normalised = [](std::string_view word) {
        return trimmingClusters(unicode::lowercased(word), [](char32_t scalar) {
            return unicode::isPunctuation(scalar) || unicode::isWhiteSpace(scalar);
        });
    };
    const std::string rawLast = normalised(rawWords.back());
    // The most recent replacement for the raw last word decides: its replacement word when
    // non-empty; otherwise the search stops and the rendered text's last word is used.
    for (auto replacement = replacements.rbegin(); replacement != replacements.rend(); ++replacement) {
        if (!replacement->shouldReplace || normalised(replacement->originalWord) != rawLast) continue;
        if (replacement->replacementWord && !replacement->replacementWord->empty())
            return *replacement->replacementWord;
        break;
    }
    const auto renderedWords = wordsOf(renderedText);
    if (renderedWords.empty()) return std::nullopt;
    return renderedWords.back();
}

}  // namespace sonvex
