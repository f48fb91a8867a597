#include <gtest/gtest.h>

#include <string>

#include "SeamFixture.hpp"
#include "SonvexAudio/BatchTranscription/TrailingWords.hpp"

namespace sonvex::TrailingWords {
namespace {

using testing::SeamFixture;
#define W "\xE2\x96\x81"

class TrailingWordAlignment : public ::testing::Test {
protected:
    SeamDrop align(const SeamFixture::Side& previous, std::size_t cut, const SeamFixture::Side& current,
                   const SeamFixture::Side& suppressed = {}, std::int64_t stable = 0) {
        return alignTrailingWord({
            .previousTokens = previous.tokens,
            .previousTimestamps = previous.frames,
            .previousPieces = previous.pieces,
            .cutIndex = cut,
            .currentTokens = current.tokens,
            .currentTimestamps = current.frames,
            .currentPieces = current.pieces,
            .suppressedPieces = suppressed.pieces,
            .suppressedTimestamps = suppressed.frames,
            .stableTokenCount = stable,
        });
    }

    // The caller's tokens after the seam: what stays of the previous ones,
    // then what the window keeps ("piece@frame ").
    std::string joined(const SeamFixture::Side& previous, std::size_t cut, const SeamFixture::Side& current,
                       std::int64_t stable = 0) {
        const SeamDrop drop = align(previous, cut, current, {}, stable);
        std::string text;
        for (std::size_t index = 0; index + drop.previous < previous.pieces.size(); ++index)
            text += previous.pieces[index] + "@" + std::to_string(previous.frames[index]) + " ";
        for (std::size_t index = drop.current; index < current.pieces.size(); ++index)
            text += current.pieces[index] + "@" + std::to_string(current.frames[index]) + " ";
        return text;
    }

    SeamFixture fixture;
};

TEST_F(TrailingWordAlignment, KeepsTheReDecodedTrailingWordOnce) {
    const auto previous = fixture.side({{W "the", 10}, {W "cat", 14}, {W "sat", 20}, {W "on", 24}});
    // The window decodes "on" again near the cut: the window's copy goes.
    EXPECT_EQ(align(previous, 3, fixture.side({{W "on", 25}, {W "the", 28}, {W "mat", 32}})), (SeamDrop{0, 1}));
    EXPECT_EQ(align(previous, 3, fixture.side({{W "on", 30}, {W "the", 33}, {W "mat", 37}})), (SeamDrop{0, 1}));
    // The decoder suppressed "on" itself before its bound: the window's
    // "on" is a word of its own.
    EXPECT_EQ(
        align(previous, 3, fixture.side({{W "on", 30}, {W "the", 33}, {W "mat", 37}}), fixture.side({{W "on", 23}})),
        (SeamDrop{0, 0}));
    // Too far from the cut frame to be the same word: nothing is dropped.
    EXPECT_EQ(align(previous, 3, fixture.side({{W "on", 35}, {W "the", 38}, {W "mat", 42}})), (SeamDrop{0, 0}));
}

TEST_F(TrailingWordAlignment, DropsOnlyThePunctuationThePreviousTokensHad) {
    // The previous window ended after "." of "... she s." and before "?!".
    const auto previous = fixture.side({{W "he", 610}, {W "she", 619}, {"s", 622}, {".", 625}});
    const auto current = fixture.side({{W "she", 619}, {"s", 622}, {".", 625}, {"?", 628}, {"!", 631}, {W "the", 634}});
    EXPECT_EQ(align(previous, 1, current), (SeamDrop{0, 3}));
}

TEST_F(TrailingWordAlignment, PrefersTheFullerLaterDecoding) {
    const auto previous = fixture.side({{W "the", 10}, {W "cat", 14}, {W "mo", 22}});
    EXPECT_EQ(align(previous, 2, fixture.side({{W "mo", 23}, {"ment", 25}, {W "ago", 30}})), (SeamDrop{1, 0}));
    // Also a window that ends inside the previous span (a stream's last
    // window) gives the word once, its fuller decoding.
    EXPECT_EQ(align(previous, 2, fixture.side({{W "mo", 23}, {"ment", 25}})), (SeamDrop{1, 0}));
    const auto cat = fixture.side({{W "cat", 1020}, {W "it", 1029}});
    EXPECT_EQ(align(cat, 1, fixture.side({{W "it", 1029}, {"ing", 1032}})), (SeamDrop{1, 0}));
    // A re-decoded word no fuller than the old one leaves the old one.
    EXPECT_EQ(align(previous, 2, fixture.side({{W "mo", 23}})), (SeamDrop{0, 1}));
    // The previous tokens are one word alone, cut at 0: withdrawn whole for
    // a fuller decoding, kept for the same one.
    const auto alone = fixture.side({{W "cat", 159}});
    EXPECT_EQ(align(alone, 0, fixture.side({{W "cat", 159}, {"s", 162}, {W "on", 170}})), (SeamDrop{1, 0}));
    EXPECT_EQ(align(alone, 0, fixture.side({{W "cat", 160}, {W "on", 170}})), (SeamDrop{0, 1}));
}

// A word said again within a moment is a word of its own: each previous
// word stands for one window word, and only a window word at a kept word's
// own frames repeats it.
TEST_F(TrailingWordAlignment, CloseRepeatsOfAWordAreEachKept) {
    struct Case {
        const char* name;
        SeamFixture::Side previous;
        std::size_t cut;
        SeamFixture::Side current;
        SeamDrop expected;
    };
    const Case cases[] = {
        {"the the | the the.", fixture.side({{W "the", 10}, {W "the", 13}}), 1,
         fixture.side({{W "the", 10}, {W "the", 13}, {W "the", 16}, {W "the", 19}, {".", 21}}), SeamDrop{0, 2}},
        {"the window starts at the trailing word", fixture.side({{W "the", 10}, {W "the", 13}}), 1,
         fixture.side({{W "the", 13}, {W "the", 16}, {W "the", 19}}), SeamDrop{0, 1}},
        {"she | she", fixture.side({{W "a", 4}, {W "she", 10}}), 1, fixture.side({{W "she", 10}, {W "she", 13}}),
         SeamDrop{0, 1}},
        {"it dog | it", fixture.side({{W "it", 10}, {W "dog", 13}, {W "it", 16}}), 2,
         fixture.side({{W "dog", 13}, {W "it", 16}, {W "it", 19}, {W "ran", 22}}), SeamDrop{0, 2}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(align(row.previous, row.cut, row.current), row.expected);
    }
}

// A window's leading mark goes only where a previous token that stays holds
// it: a stable count that raises the cut onto a mark after a pause ("he",
// pause, "!th") makes the mark part of the trailing word, and withdrawing
// that word must not take the window's copy of the mark with it.
TEST_F(TrailingWordAlignment, KeepsAMarkTheWithdrawnTrailingWordHeld) {
    const auto previous = fixture.side({{W "a", 280}, {W "he", 289}, {"!", 331}, {"th", 335}});
    struct Case {
        const char* name;
        SeamFixture::Side current;
        std::string expected;
    };
    const Case cases[] = {
        {"a word near the previous end: the trailing word is withdrawn",
         fixture.side({{"!", 331}, {"th", 335}, {W "cat", 338}, {W "on", 360}}),
         W "a@280 " W "he@289 !@331 th@335 " W "cat@338 " W "on@360 "},
        {"a word after the previous end: the trailing word stays",
         fixture.side({{"!", 331}, {"th", 335}, {W "cat", 345}}), W "a@280 " W "he@289 !@331 th@335 " W "cat@345 "},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(joined(previous, 2, row.current, 2), row.expected);
    }
    // A mark the kept tokens hold still goes with the word it follows.
    const auto held = fixture.side({{W "a", 280}, {W "he", 289}, {".", 292}, {W "sat", 300}, {"s", 303}});
    EXPECT_EQ(joined(held, 3, fixture.side({{".", 292}, {W "sat", 300}, {"s", 303}, {W "on", 310}}), 0),
              W "a@280 " W "he@289 .@292 " W "sat@300 s@303 " W "on@310 ");
}

// A window's leading mark that no previous mark before the cut holds is new
// and stays; the words after it that repeat previous words then come from
// the window, after the mark, and their previous copies are withdrawn. One
// mark stamped a few frames apart by the two windows is one mark.
TEST_F(TrailingWordAlignment, AKeptLeadingMarkKeepsTheWordsAfterItOnce) {
    const auto window = fixture.side({{"!", 305}, {W "sat", 307}, {W "on", 310}, {W "mat", 330}});
    struct Case {
        const char* name;
        SeamFixture::Side previous;
        std::size_t cut;
        SeamFixture::Side current;
        std::string expected;
    };
    const Case cases[] = {
        {"the previous window read the mark 3 frames earlier",
         fixture.side({{W "a", 280}, {W "he", 295}, {"!", 302}, {W "sat", 307}, {W "on", 310}}), 4, window,
         W "a@280 " W "he@295 !@302 " W "sat@307 " W "on@310 " W "mat@330 "},
        {"the previous window missed the mark",
         fixture.side({{W "a", 280}, {W "he", 295}, {W "sat", 307}, {W "on", 310}}), 3, window,
         W "a@280 " W "he@295 !@305 " W "sat@307 " W "on@310 " W "mat@330 "},
        {"the mark comes right before the re-decoded trailing word",
         fixture.side({{W "a", 280}, {W "he", 295}, {W "on", 310}}), 2,
         fixture.side({{"!", 305}, {W "on", 310}, {W "mat", 330}}),
         W "a@280 " W "he@295 !@305 " W "on@310 " W "mat@330 "},
        {"a second mark said after the one both windows read",
         fixture.side({{W "a", 280}, {".", 300}, {W "sat", 307}, {W "on", 310}}), 3,
         fixture.side({{".", 300}, {".", 302}, {W "sat", 307}, {W "on", 310}, {W "mat", 330}}),
         W "a@280 .@300 .@302 " W "sat@307 " W "on@310 " W "mat@330 "},
        {"each previous mark holds one window mark",
         fixture.side({{W "a", 280}, {".", 300}, {W "sat", 307}, {W "on", 310}}), 3,
         fixture.side({{".", 300}, {".", 303}, {W "sat", 307}, {W "on", 310}, {W "mat", 330}}),
         W "a@280 .@300 .@303 " W "sat@307 " W "on@310 " W "mat@330 "},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(joined(row.previous, row.cut, row.current), row.expected);
    }
}

TEST_F(TrailingWordAlignment, StartsAfterPiecesThatContinueAnEarlierWord) {
    const auto previous = fixture.side({{W "a", 2}, {W "big", 6}, {W "red", 10}, {W "dog", 14}});
    // "ig" ends a word begun before the window; "red" repeats a kept word
    // and "dog" the trailing word: both go with it.
    EXPECT_EQ(align(previous, 3, fixture.side({{"ig", 5}, {W "red", 9}, {W "dog", 13}, {W "ran", 20}})),
              (SeamDrop{0, 3}));
}

TEST_F(TrailingWordAlignment, KeepsTheRestOfAWordThePreviousWindowCutOff) {
    // The previous window heard "and al th th" of a word that goes on after
    // a pause ("th s"); the window begins inside that word. Its pieces up
    // to the previous end repeat kept tokens; the rest is new.
    const auto previous = fixture.side({{W "and", 62}, {"al", 65}, {"th", 97}, {"th", 100}});
    const auto current = fixture.side({{"th", 97}, {"th", 100}, {"th", 124}, {"s", 159}, {W "he", 162}});
    EXPECT_EQ(align(previous, 2, current), (SeamDrop{0, 2}));
}

// A window that starts inside a run of one piece said again and again
// ("she er er er er", the stable count cutting the run where the window
// starts): each of its leading pieces is the nearest previous copy heard
// again, and where that copy is withdrawn the window's piece replaces it,
// also when a kept copy lies within 2 frames.
TEST_F(TrailingWordAlignment, AContinuingPieceRepeatsItsNearestPreviousCopy) {
    const auto previous = fixture.side({{W "she", 335}, {"er", 338}, {"er", 341}, {"er", 344}, {"er", 347}});
    struct Case {
        const char* name;
        SeamFixture::Side current;
        std::string expected;
    };
    const Case cases[] = {
        {"the first piece lies nearer the withdrawn copy",
         fixture.side({{"er", 340}, {"er", 344}, {"er", 347}, {W "blue", 350}, {W "the", 380}}),
         W "she@335 er@338 er@340 er@344 er@347 " W "blue@350 " W "the@380 "},
        {"the first piece lies nearer the kept copy",
         fixture.side({{"er", 339}, {"er", 341}, {"er", 344}, {"er", 347}, {W "blue", 350}, {W "the", 380}}),
         W "she@335 er@338 er@341 er@344 er@347 " W "blue@350 " W "the@380 "},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(joined(previous, 2, row.current, 2), row.expected);
    }
}

TEST_F(TrailingWordAlignment, AnchorsOnARespelledWordWithinTwoFrames) {
    const auto previous = fixture.side({{W "we", 2}, {W "like", 6}, {W "color", 10}, {W "so", 14}, {W "much", 18}});
    // "so" follows "colour" in the window and repeats the previous "so": the
    // word before that previous "so" is the anchor when it lies within 2
    // frames. Everything from it on is withdrawn.
    EXPECT_EQ(align(previous, 4, fixture.side({{W "colour", 12}, {W "so", 15}, {W "much", 19}, {W "today", 30}})),
              (SeamDrop{3, 0}));
    // 3 frames away the vote is rejected; the nearest word ("so") is not
    // spelled alike, so only the trailing word is withdrawn.
    EXPECT_EQ(align(previous, 4, fixture.side({{W "colour", 13}, {W "so", 15}, {W "much", 19}, {W "today", 30}})),
              (SeamDrop{1, 0}));
    // An anchor inside the stable tokens is not taken: the walk goes on,
    // "so" repeats a kept word and "much" the trailing word, and the window
    // loses all three.
    EXPECT_EQ(
        align(previous, 4, fixture.side({{W "colour", 12}, {W "so", 15}, {W "much", 19}, {W "today", 30}}), {}, 3),
        (SeamDrop{0, 3}));
}

TEST_F(TrailingWordAlignment, NearestWordFallbackPrefersTheLaterWordOnATie) {
    const auto previous = fixture.side({{W "go", 2}, {W "tell", 8}, {W "tall", 12}, {W "now", 22}, {W "please", 26}});
    // "toll" is 2 frames from both "tell" and "tall" and spelled like both.
    EXPECT_EQ(align(previous, 4, fixture.side({{W "toll", 10}, {W "today", 40}})), (SeamDrop{3, 0}));
}

TEST_F(TrailingWordAlignment, NeedsACutInsideThePreviousTokens) {
    const auto previous = fixture.side({{W "the", 10}, {W "cat", 14}, {W "sat", 20}});
    const auto current = fixture.side({{W "sat", 20}, {W "down", 30}});
    EXPECT_EQ(align(previous, 3, current), (SeamDrop{}));
    // A cut at 0 lies inside: the previous tokens are one word alone.
    EXPECT_EQ(align(fixture.side({{W "sat", 20}}), 0, current), (SeamDrop{0, 1}));
    EXPECT_EQ(align(previous, 2, {}), (SeamDrop{}));
    auto shortFrames = previous;
    shortFrames.frames.pop_back();
    EXPECT_EQ(align(shortFrames, 2, current), (SeamDrop{}));
}

TEST_F(TrailingWordAlignment, RealignsJapanesePiecesByFrame) {
    const auto previous = fixture.side(
        {{"\xE3\x81\x93", 10}, {"\xE3\x82\x93", 12}, {"\xE3\x81\xAB", 14}, {"\xE3\x81\xA1", 16}, {"\xE3\x81\xAF", 18}});
    const auto current = fixture.side({{"\xE3\x81\xA1", 16}, {"\xE3\x81\xAF", 19}, {"\xE4\xB8\x96", 25}});
    const auto realign = [&](std::size_t kept, const SeamFixture::Side& window) {
        return realignJapaneseSeam(previous.tokens, previous.pieces, previous.frames, kept, window.tokens,
                                   window.pieces, window.frames, 5);
    };
    // "ち" matches by piece and frame, "は" as the last kept token.
    EXPECT_EQ(realign(5, current), 2u);
    // With only 4 kept tokens the match of "ち" reaches the end of the kept part.
    EXPECT_EQ(realign(4, current), 1u);
    EXPECT_EQ(realign(0, current), 0u);
    EXPECT_EQ(realign(6, current), 0u);
    // Frames too late for the previous pieces: nothing.
    EXPECT_EQ(realign(5, fixture.side({{"\xE3\x81\xA1", 40}})), 0u);
}

}  // namespace
}  // namespace sonvex::TrailingWords
