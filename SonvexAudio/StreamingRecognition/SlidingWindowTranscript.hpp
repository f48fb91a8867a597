#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SonvexAudio/Core/Results/RescoringResult.hpp"

namespace sonvex {

class AppLogger;

// The sliding-window recogniser's running text in two halves: confirmed
// text, which later windows no longer rewrite, and volatile text, which the
// next windows may still correct; with the rules that take text back, glue
// a word a window began in the middle of, and promote text. The separator
// is one space, or nothing for a language written without spaces.
struct SlidingWindowTranscript {
    std::string confirmed;
    std::string volatileText;

    // The texts that may stand for withdrawn tokens at the end of the
    // transcript, in the order they are tried: their plain text, that text
    // with the previous window's replacements applied (when it differs), and
    // the previous window's last word as shown (with a space separator).
    static std::vector<std::string> retractionCandidates(const std::string& removedText,
                                                         const std::vector<RescoringResult>& lastReplacements,
                                                         const std::optional<std::string>& lastRenderedWord,
                                                         std::string_view separator);
    // Removes the first candidate that the volatile text, else the
    // confirmed text, equals or ends with (after the separator); false when
    // none matches and nothing changed.
    bool retract(const std::vector<std::string>& candidates, std::string_view separator);

    // Glues the first word of `text` to the last shown word when a window
    // begins inside a word; returns what is left to merge. `rawText` is the
    // window's text before vocabulary replacement and `trailingWordText` the
    // unfinished word the earlier tokens spell.
    std::string mergeMidWordStart(const std::string& text, const std::string& rawText,
                                  const std::string& trailingWordText);

    // A confirmed window promotes the volatile text and becomes the new
    // volatile text; another window extends the volatile text. Logs the
    // decision at debug level.
    void update(const std::string& text, bool isConfirmed, std::string_view separator, float confidence,
                double receivedSeconds, double minContextForConfirmation, const AppLogger& logger);

    // The non-empty halves joined with the separator.
    std::string joined(std::string_view separator) const;

    // `text` with each applicable replacement applied to its last
    // occurrence, words joined with single spaces.
    static std::string applyReplacements(const std::string& text, const std::vector<RescoringResult>& replacements);
    // The window's last word as shown: the replacement of the raw last word
    // when one was applied, else the rendered text's last word.
    static std::optional<std::string> renderedLastWord(const std::string& rawText, const std::string& renderedText,
                                                       const std::vector<RescoringResult>& replacements);
};

}  // namespace sonvex
