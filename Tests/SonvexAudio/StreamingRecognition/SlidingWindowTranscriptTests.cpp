// The transcript rules of the sliding-window recogniser as tables: taking
// withdrawn text back, promoting volatile text, gluing a word a window began
// inside, and rendering vocabulary replacements.
#include <gtest/gtest.h>

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowTranscript.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

namespace sonvex {
namespace {

// shouldReplace defaults to true; the replacement may be absent or empty.
RescoringResult replacing(std::string original, std::optional<std::string> replacement, bool should = true) {
    RescoringResult result;
    result.originalWord = std::move(original);
    result.replacementWord = std::move(replacement);
    result.shouldReplace = should;
    return result;
}

// retract tries the candidates in order and removes the first one that ends the volatile text, or
// else the confirmed text. The candidate must follow the separator or be the whole text. It
// returns whether anything was removed.
TEST(SlidingWindowTranscript, WithdrawnTextIsTakenBackFromTheEnd) {
    struct Case {
        const char* name;
        std::string confirmed, volatileText;
        std::vector<std::string> candidates;
        std::string separator;
        std::string confirmedAfter, volatileAfter;
        bool matched;
    };
    // Each row gives the texts before, the candidates and separator, the texts after, and whether
    // a candidate matched.
    const Case cases[] = {
        {"a word off the volatile end", "", "good morning every", {"every"}, " ", "", "good morning", true},
        {"the whole volatile text", "hello", "every", {"every"}, " ", "hello", "", true},
        {"only after a space", "", "good morningevery", {"every"}, " ", "", "good morningevery", false},
        {"the confirmed end when the volatile text ends otherwise",
         "good morning every",
         "x y",
         {"every"},
         " ",
         "good morning",
         "x y",
         true},
        {"the whole confirmed text", "every", "", {"every"}, " ", "", "", true},
        {"the second candidate when the first is not shown",
         "",
         "we met Stavel",
         {"sta vel", "Stavel"},
         " ",
         "",
         "we met",
         true},
        {"the first candidate that matches wins", "", "a b c", {"c", "b c"}, " ", "", "a b", true},
        {"nothing matches", "one", "two", {"three"}, " ", "one", "two", false},
        {"a plain suffix without spaces", "", "こんにちは", {"ちは"}, "", "", "こんに", true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        SlidingWindowTranscript transcript{each.confirmed, each.volatileText};
        EXPECT_EQ(transcript.retract(each.candidates, each.separator), each.matched);
        EXPECT_EQ(transcript.confirmed, each.confirmedAfter);
        EXPECT_EQ(transcript.volatileText, each.volatileAfter);
    }
}

TEST(SlidingWindowTranscript, RetractionCandidatesInOrder) {
    const std::vector<RescoringResult> replacements = {replacing("sta vel", "Stavel")};
    // The raw word comes first, then its replaced form when a replacement changes it, then the
    // shown last word when given and different.
    EXPECT_EQ(SlidingWindowTranscript::retractionCandidates("sta vel", replacements, std::string("Stavel."), " "),
              (std::vector<std::string>{"sta vel", "Stavel", "Stavel."}));
    // Unchanged by the replacements: no second candidate; without spaces the
    // shown last word is no candidate.
    EXPECT_EQ(SlidingWindowTranscript::retractionCandidates("every", replacements, std::string("every"), ""),
              (std::vector<std::string>{"every"}));
    EXPECT_EQ(SlidingWindowTranscript::retractionCandidates("every", {}, std::nullopt, " "),
              (std::vector<std::string>{"every"}));
}

TEST(SlidingWindowTranscript, ConfirmationPromotesTheEarlierVolatileText) {
    testing::LogCapture log;
    const AppLogger logger("SlidingWindowASR");
    struct Step {
        std::string text;
        bool confirmed;
        float confidence;
        double seconds;
        std::string confirmedAfter, volatileAfter, logLine;
    };
    // Below the 10 s context threshold an unconfirmed window logs insufficient context; at or
    // above it, low confidence. A confirmed window moves the earlier volatile text into confirmed
    // and makes its own text volatile. Empty unconfirmed text leaves the volatile text unchanged.
    const Step steps[] = {
        {"hello there", false, 0.9f, 9.9, "", "hello there",
         "VOLATILE (0.9): insufficient context (9.9s) - updated volatile 'hello there'"},
        {"general", false, 0.84f, 12, "", "hello there general",
         "VOLATILE (0.84): low confidence - updated volatile 'general'"},
        {"kenobi", true, 0.85f, 12, "hello there general", "kenobi",
         "CONFIRMED (0.85, 12.0s context): promoted to confirmed; new volatile 'kenobi'"},
        {"", false, 0.1f, 13, "hello there general", "kenobi", "VOLATILE (0.1): low confidence - updated volatile ''"},
    };
    SlidingWindowTranscript transcript;
    for (const Step& step : steps) {
        // The separator " " joins appended volatile text, and 10.0 is the context threshold in
        // seconds.
        transcript.update(step.text, step.confirmed, " ", step.confidence, step.seconds, 10.0, logger);
        EXPECT_EQ(transcript.confirmed, step.confirmedAfter);
        EXPECT_EQ(transcript.volatileText, step.volatileAfter);
        EXPECT_EQ(log.messages("SlidingWindowASR").back(), step.logLine);
    }
    EXPECT_EQ(transcript.joined(" "), "hello there general kenobi");

    // A confirmed window with nothing volatile keeps the confirmed text;
    // without spaces the halves join directly.
    SlidingWindowTranscript japanese{"今日は", ""};
    // Nothing volatile is promoted, so the confirmed text stays "今日は" and the window's text
    // becomes volatile.
    japanese.update("晴れ", true, "", 0.9f, 14, 10.0, logger);
    EXPECT_EQ(japanese.confirmed, "今日は");
    EXPECT_EQ(japanese.volatileText, "晴れ");
    japanese.update("です", false, "", 0.5f, 14, 10.0, logger);
    EXPECT_EQ(japanese.joined(""), "今日は晴れです");
}

TEST(SlidingWindowTranscript, AWindowBegunInsideAWordGluesItsFirstPiece) {
    struct Case {
        const char* name;
        std::string confirmed, volatileText;
        std::string text, rawText, trailingWord;
        std::string rest, confirmedAfter, volatileAfter;
    };
    // The first piece is glued onto the volatile text, or onto the confirmed text when nothing is
    // volatile, and the rest is returned without leading blanks. A replaced shown word takes only
    // the piece's punctuation tail. If the rescoring changed the first word, or nothing is shown,
    // or the text is blank, the text comes back whole and nothing is glued.
    const Case cases[] = {
        {"glued to the volatile text", "", "we went to the sta", "tion today", "tion today", "sta", "today", "",
         "we went to the station"},
        {"glued to the confirmed text when nothing is volatile", "we went to the sta", "", "tion today", "tion today",
         "sta", "today", "we went to the station", ""},
        {"a replaced last word keeps only the punctuation tail", "", "we went to the Stavel", "tion today",
         "tion today", "sta", "today", "", "we went to the Stavel"},
        {"a replaced last word and a punctuation tail", "", "we went to the Stavel", "tion, today", "tion, today",
         "sta", "today", "", "we went to the Stavel,"},
        {"punctuation and case do not count as a difference", "", "we said \"Sta", "tion\" twice", "tion\" twice",
         "sta", "twice", "", "we said \"Station\""},
        {"the rescoring changed the first word", "", "the sta", "Tion today", "tion today", "sta", "Tion today", "",
         "the sta"},
        {"nothing shown yet", "", "", "tion today", "tion today", "sta", "tion today", "", ""},
        {"leading spaces are skipped", "", "the sta", "  tion   today now", "  tion   today now", "sta", "today now",
         "", "the station"},
        {"only blanks", "", "the sta", "   ", "   ", "sta", "   ", "", "the sta"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        SlidingWindowTranscript transcript{each.confirmed, each.volatileText};
        EXPECT_EQ(transcript.mergeMidWordStart(each.text, each.rawText, each.trailingWord), each.rest);
        EXPECT_EQ(transcript.confirmed, each.confirmedAfter);
        EXPECT_EQ(transcript.volatileText, each.volatileAfter);
    }
}

TEST(SlidingWindowTranscript, ReplacementsAndTheLastWordShown) {
    // Entries with shouldReplace false, an empty replacement or no replacement leave text
    // unchanged, as the row "ignored empty no" shows.
    const std::vector<RescoringResult> replacements = {
        replacing("sta vel", "Stavel"), replacing("ignored", "Never", false), replacing("empty", ""),
        replacing("no", std::nullopt),  replacing("nvidia", "NVIDIA"),        replacing("(acme)", "Acme")};
    struct Case {
        std::string text, expected;
    };
    // Runs of spaces collapse and the ends are trimmed in the result.
    const Case applied[] = {
        {"we met sta vel at nvidia", "we met Stavel at NVIDIA"},
        // The last exact occurrence only; the original's punctuation moves
        // onto the replacement.
        {"sta vel and sta vel.", "Stavel and sta vel."},
        {"  spaced   out  nvidia  at (acme) ", "spaced out NVIDIA at (Acme)"},
        {"ignored empty no", "ignored empty no"},
        {"", ""},
    };
    for (const Case& each : applied)
        EXPECT_EQ(SlidingWindowTranscript::applyReplacements(each.text, replacements), each.expected) << each.text;

    // renderedLastWord gives the replacement for the raw last word, matched ignoring case and
    // punctuation ("Nvidia." gives "NVIDIA" whatever is shown). Otherwise it gives the shown
    // text's last word.
    EXPECT_EQ(SlidingWindowTranscript::renderedLastWord("we met nvidia", "we met NVIDIA", replacements), "NVIDIA");
    EXPECT_EQ(SlidingWindowTranscript::renderedLastWord("we met Nvidia.", "we met nv.", replacements), "NVIDIA");
    // "no" has no replacement word, so the shown last word is used.
    EXPECT_EQ(SlidingWindowTranscript::renderedLastWord("at no", "at no", replacements), "no");
    EXPECT_EQ(SlidingWindowTranscript::renderedLastWord("x ignored", "x shown", replacements), "shown");
    // A blank raw text has no last word, and an empty shown text with no replacement gives nothing
    // either.
    EXPECT_EQ(SlidingWindowTranscript::renderedLastWord("   ", "anything", replacements), std::nullopt);
    EXPECT_EQ(SlidingWindowTranscript::renderedLastWord("word", "", {}), std::nullopt);
}

}  // namespace
}  // namespace sonvex
