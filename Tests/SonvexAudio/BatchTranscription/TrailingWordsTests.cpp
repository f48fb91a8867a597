/*
 * Tests the piece-level helpers that the seam code builds on. These include three piece predicates
 * (word mark, punctuation only, joiner), the grouping of pieces into lowercased word records that
 * carry their first frame and piece index, piece-text cleanup, fuzzy word comparison, lookup of a
 * word near a frame, and the search for where the trailing word starts. SeamFixture supplies a
 * vocabulary, so the token-based helpers can be called with ids made from piece strings. Ids that
 * have no piece are tested on purpose.
 */
#include <gtest/gtest.h>

#include "SeamFixture.hpp"
#include "SonvexAudio/BatchTranscription/TrailingWords.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

namespace sonvex::TrailingWords {
namespace {

using testing::SeamFixture;
using Pieces = std::vector<std::string>;

// One row per piece with the expected answer of each of the three predicates; the byte strings
// cover marked, bare-mark, non-ASCII punctuation and invalid UTF-8 input.
TEST(TrailingWords, ClassifiesPiecesByMarksPunctuationAndJoiners) {
    struct Case {
        std::string piece;
        bool marked;
        bool punctuationOnly;
        bool joiner;
    };
    const Case cases[] = {
        {"\xE2\x96\x81the", true, false, false},
        {" the", true, false, false},
        {"ing", false, false, false},
        {"", false, false, false},
        {"\xE2\x96\x81", true, false, false},           // a bare mark: nothing left
        {"\xE2\x96\x81,", true, true, false},           // one mark removed, then ","
        {"\t.\t", false, true, false},                  // tabs are whitespace
        {"\xE3\x80\x82", false, true, false},           // ideographic full stop (Po)
        {"\xC2\xAB\xE2\x80\x94_", false, true, false},  // « (Pi), em dash (Pd), _ (Pc)
        {"$", false, false, false},                     // a symbol (Sc), not punctuation
        {"a.", false, false, false},
        {"'", false, true, true},
        {"\xE2\x80\x99", false, true, true},  // right single quotation mark (Pf)
        {"\xE2\x96\x81-", true, true, true},
        {"\xFF", false, false, false},  // not UTF-8
    };
    // The three predicates are independent: a piece can be marked, punctuation-only and a joiner
    // at once, as the marked "-" row shows.
    for (const Case& c : cases) {
        EXPECT_EQ(ASRConstants::startsWord(c.piece), c.marked) << c.piece;
        EXPECT_EQ(isPunctuationOnly(c.piece), c.punctuationOnly) << c.piece;
        EXPECT_EQ(isJoiner(c.piece), c.joiner) << c.piece;
    }
}

// The piece list mixes joiners, a marked joiner, a bare mark and an uppercase non-ASCII pair, so
// one list exercises every way a word can start or continue.
TEST(TrailingWords, BuildsWordsAcrossContinuationsAndJoiners) {
    const Pieces pieces = {
        "\xE2\x96\x81"
        "Don",
        "\xE2\x80\x99",
        "t",
        "\xE2\x96\x81stop",
        ",",
        "\xE2\x96\x81-",
        "ish",
        "\xE2\x96\x81",
        "\xE2\x96\x81\xCE\xA3",
        "\xCE\xA3"};
    EXPECT_TRUE(startsWord(pieces, 0));
    EXPECT_FALSE(startsWord(pieces, 1));
    EXPECT_TRUE(startsWord(pieces, 5));  // a marked joiner glued to "ish"
    EXPECT_TRUE(startsWord(pieces, 7));  // a bare mark: a word without text
    // An index past the end gives false rather than failing.
    EXPECT_FALSE(startsWord(pieces, 42));
    // wordEnd returns the exclusive end: from 0 the joiner at 1 and the continuation at 2 stay in
    // the word, so the end is 3.
    EXPECT_EQ(wordEnd(pieces, 0), 3u);  // Don ’ t
    EXPECT_EQ(wordEnd(pieces, 3), 4u);  // "," ends "stop"
    EXPECT_EQ(wordEnd(pieces, 8), 10u);

    const std::vector<std::int64_t> frames = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Each record holds the lowercased text, the frame of the word's first piece and that piece's
    // index, e.g. "stop" starts at piece 3, whose frame is frames[3] = 4.
    const std::vector<WordRecord> expected = {
        {"don't", 1, 0}, {"stop", 4, 3}, {"ish", 6, 5}, {"", 8, 7}, {"\xCF\x83\xCF\x83", 9, 8}};  // ΣΣ -> σσ
    EXPECT_EQ(words(pieces, frames, 100), expected);
    // The limit cuts a word short; fewer frames than pieces limit too.
    EXPECT_EQ(words(pieces, frames, 2), (std::vector<WordRecord>{{"don", 1, 0}}));
    EXPECT_EQ(words(pieces, std::span(frames).first(4), 100),
              (std::vector<WordRecord>{{"don't", 1, 0}, {"stop", 4, 3}}));

    // firstWordPieces skips leading continuations and returns nothing if no piece starts a word;
    // normalizedWordText drops punctuation and whitespace and lowercases, leaving "" for
    // punctuation alone.
    EXPECT_EQ(normalizedWordText(firstWordPieces(std::span(pieces).subspan(1))), "stop");
    EXPECT_TRUE(firstWordPieces(Pieces{"ing", ","}).empty());
    EXPECT_EQ(normalizedWordText(Pieces{"\xE2\x96\x81\xC2\xBFQu\xC3\xA9", "?\t"}), "qu\xC3\xA9");
    EXPECT_EQ(normalizedWordText(Pieces{"\xE2\x96\x81..."}), "");
}

TEST(TrailingWords, ReadsPieceTextsAndMatchesWords) {
    // pieceText yields nullopt when nothing is left after the leading mark and spaces are
    // stripped, but keeps a mark that follows text.
    EXPECT_EQ(pieceText("<unk>"), std::nullopt);
    EXPECT_EQ(pieceText("\xE2\x96\x81 \xE2\x96\x81"), std::nullopt);
    EXPECT_EQ(pieceText("\xE2\x96\x81 a\xE2\x96\x81"), "a\xE2\x96\x81");
    EXPECT_EQ(pieceText("\xE3\x81\xAF"), "\xE3\x81\xAF");

    const std::vector<WordRecord> records = {{"so", 10, 0}, {"much", 14, 1}, {"so", 30, 2}};
    // With a tolerance of 5, frame 25 reaches the "so" at 30 (index 2), frame 12 reaches the one
    // at 10 (index 0), and frame 20 is 10 frames from both, so it finds none.
    EXPECT_EQ(lastWordIndex(records, "so", 25, 5), 2u);
    EXPECT_EQ(lastWordIndex(records, "so", 12, 5), 0u);
    EXPECT_EQ(lastWordIndex(records, "so", 20, 5), std::nullopt);

    struct Case {
        std::string a, b;
        bool match;
    };
    const Case cases[] = {
        {"moment", "mo", true},                          // a prefix of at least 2 characters
        {"m", "moment", false},                          // a one-character prefix alone is not enough
        {"colour", "color", true},                       // 1 edit, longer 6
        {"cat", "dog", false},     {"ab", "ba", false},  // 2 edits are more than half of 2 characters
        {"ab", "ac", true},                              // 1 edit is half
        {"", "a", false},
    };
    // Every pair is checked in both orders, so the match must be symmetric.
    for (const Case& c : cases) {
        EXPECT_EQ(wordsFuzzyMatch(c.a, c.b), c.match) << c.a << " / " << c.b;
        EXPECT_EQ(wordsFuzzyMatch(c.b, c.a), c.match) << c.b << " / " << c.a;
    }
}

TEST(TrailingWords, FindsTheTrailingWordOfTokens) {
    SeamFixture fixture;
    const auto marked = fixture.side({{"\xE2\x96\x81hel", 0}, {"lo", 1}, {"\xE2\x96\x81wor", 2}, {"ld", 3}});
    // The last marked piece is at 2; a single marked piece at 0 or no mark at all gives nullopt.
    EXPECT_EQ(lastWordStartIndex(marked.pieces), 2u);
    EXPECT_EQ(trailingWordStartIndex(marked.tokens, {}, fixture.vocabulary, false), 2u);
    EXPECT_EQ(lastWordStartIndex(Pieces{"\xE2\x96\x81hello"}), std::nullopt);
    EXPECT_EQ(lastWordStartIndex(Pieces{"lo", "ng"}), std::nullopt);
    // When the pieces give no word start, the trailing word is taken to start at 0.
    EXPECT_EQ(trailingWordStartIndex(std::vector<std::int64_t>{fixture.id("lo"), 999}, {}, fixture.vocabulary, false),
              0u);

    struct Case {
        std::vector<std::int64_t> frames;
        std::size_t tokenCount;
        std::size_t start;
    };
    // Japanese mode counts back 12 frames from the last frame: 42 - 12 = 30, and the first token
    // at frame 30 is index 2; a frame list shorter than the tokens disables the rule and gives 0.
    const Case japanese[] = {
        {{10, 20, 30, 41, 42}, 5, 2},  // the last 12 frames from 42 start at 30
        {{40, 41}, 2, 0},
        {{10, 20}, 5, 0},  // one frame per token, or no time rule
        {{}, 0, 0},
    };
    const std::vector<std::int64_t> tokens = {1, 2, 3, 4, 5};
    for (const Case& c : japanese) {
        EXPECT_EQ(trailingWordStartIndex(std::span(tokens).first(c.tokenCount), c.frames, fixture.vocabulary, true),
                  c.start);
    }
}

TEST(TrailingWords, TellsWhetherTokensBeginInsideAWord) {
    SeamFixture fixture;
    const auto unk = fixture.id("<unk>");
    const auto empty = fixture.id("");
    const auto inside = fixture.id("ing");
    const auto start = fixture.id("\xE2\x96\x81go");
    const std::int64_t noPiece = 5000;
    // Unknown, empty and id-less tokens are skipped until the first real piece, which here is a
    // continuation; an empty list, a list of only skipped tokens, or Japanese mode gives false.
    EXPECT_TRUE(beginsMidWord(std::vector{unk, empty, noPiece, inside}, fixture.vocabulary, false));
    EXPECT_FALSE(beginsMidWord(std::vector{unk, start, inside}, fixture.vocabulary, false));
    EXPECT_FALSE(beginsMidWord(std::vector<std::int64_t>{}, fixture.vocabulary, false));
    EXPECT_FALSE(beginsMidWord(std::vector{unk, empty}, fixture.vocabulary, false));
    EXPECT_FALSE(beginsMidWord(std::vector{inside}, fixture.vocabulary, true));
}

}  // namespace
}  // namespace sonvex::TrailingWords
