/*
 * Tests buildWordTimings, which joins sub-word tokens into words with start and end times. A piece
 * that starts with the word marker or a blank opens a new word, and other pieces extend the
 * current one. Blank and pad tokens and empty pieces are skipped without touching the times. Each
 * word is trimmed of surrounding whitespace other than line breaks, and a word that trims to
 * nothing is dropped.
 */
#include "SonvexAudio/Core/Results/WordTiming.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

// Token id and confidence are fixed because only the piece text and the times affect the word
// timings.
TokenTiming tok(std::string piece, double start, double end) { return {std::move(piece), 0, start, end, 0.5f}; }

TEST(BuildWordTimings, TableOfTokenSequences) {
    // The character that marks the start of a word in the token pieces.
    const std::string m = "\u2581";
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<WordTiming> words;
    };
    // In the blank-and-pad case the word ends at 0.3, taken from llo, and not at 2.0 from the
    // trailing empty piece. Skipped tokens leave the end time alone even when their times run out
    // of order.
    const Case cases[] = {
        {"marker pieces start words, others continue them",
         {tok(m + "The", 0.0, 0.2), tok(m + "qu", 0.2, 0.3), tok("ick", 0.3, 0.5)},
         {{"The", 0.0, 0.2}, {"quick", 0.2, 0.5}}},
        {"a first token without marker starts a word",
         {tok("ab", 0.0, 0.1), tok("cd", 0.1, 0.2), tok(m + "e", 0.3, 0.4)},
         {{"abcd", 0.0, 0.2}, {"e", 0.3, 0.4}}},
        {"a leading blank starts a word like the marker",
         {tok(" hello", 0.0, 0.4), tok(" wor", 0.5, 0.6), tok("ld", 0.6, 0.8)},
         {{"hello", 0.0, 0.4}, {"world", 0.5, 0.8}}},
        {"blank and pad tokens neither break a word nor move its end",
         {tok(m + "he", 0.0, 0.1), tok("<blank>", 0.1, 0.9), tok("<pad>", 0.9, 1.0), tok("llo", 0.2, 0.3),
          tok("", 0.3, 2.0)},
         {{"hello", 0.0, 0.3}}},
        {"a word that trims to nothing is dropped",
         {tok(m + " ", 0.0, 0.1), tok(m + "next", 0.2, 0.3), tok(" \t", 0.4, 0.5)},
         {{"next", 0.2, 0.3}}},
        {"a bare marker opens an empty word that the next piece fills",
         {tok(m, 0.0, 0.1), tok("hello", 0.2, 0.4), tok("s", 0.4, 0.5)},
         {{"hellos", 0.2, 0.5}}},
        {"inner blanks survive, outer blanks and no-break spaces are trimmed",
         {tok(m + "a", 0.0, 0.1), tok("\u00A0b\t", 0.1, 0.2), tok(m + "c\u3000", 0.3, 0.4)},
         {{"a\u00A0b", 0.0, 0.2}, {"c", 0.3, 0.4}}},
        {"a line break is not trimmed", {tok(m + "x\n", 0.0, 0.1)}, {{"x\n", 0.0, 0.1}}},
        {"multi-byte pieces stay whole",
         {tok(m + "na\u00EF", 0.0, 0.1), tok("ve", 0.1, 0.2)},
         {{"na\u00EFve", 0.0, 0.2}}},
        {"no tokens", {}, {}},
        {"only skipped tokens", {tok("<blank>", 0, 1), tok("<pad>", 1, 2)}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(buildWordTimings(c.tokens), c.words) << c.name;
}

// Two bytes of an incomplete multi-byte sequence are kept as they are, neither trimmed away nor
// dropped as an empty word.
TEST(BuildWordTimings, MalformedUtf8IsKeptNotTrimmed) {
    const std::vector<TokenTiming> tokens = {tok(std::string("\xE2\x80", 2), 0, 1)};
    const auto words = buildWordTimings(tokens);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].word, std::string("\xE2\x80", 2));
}

}  // namespace
}  // namespace sonvex
