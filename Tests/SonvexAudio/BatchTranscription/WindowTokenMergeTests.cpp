#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"

namespace sonvex {
namespace {

enum Id : int {
    a = 1,
    b,
    c,
    d,
    e,
    f,
    g,
    x,
    y,
    stop,
    comma,
    The,
    the,
    to,
    ma,
    ke,
    s,
    ng,
    m,
    n,
    u,
    v,
    w,
};

const TokenVocabulary& vocabulary() {
    static const TokenVocabulary pieces = {
        {a, "\u2581a"},     {b, "\u2581b"},   {c, "\u2581c"},   {d, "\u2581d"}, {e, "\u2581e"}, {f, "\u2581f"},
        {g, "\u2581g"},     {x, "\u2581x"},   {y, "\u2581y"},   {stop, "."},    {comma, ","},   {The, "\u2581The"},
        {the, "\u2581the"}, {to, "\u2581to"}, {ma, "\u2581ma"}, {ke, "ke"},     {s, "s"},       {ng, "ng"},
        {m, "\u2581m"},     {n, "\u2581n"},   {u, "\u2581u"},   {v, "\u2581v"}, {w, "\u2581w"},
    };
    return pieces;
}

// A token at a frame; the confidence and duration tell copies apart.
WindowToken at(int id, std::int64_t frame, std::int64_t duration = 1) {
    return {id, frame, 0.5f + static_cast<float>(frame % 7) / 100, duration};
}

using Tokens = std::vector<WindowToken>;

struct Tables {
    std::optional<ChunkProcessor::TokenIdSet> wordStarts = ChunkProcessor::wordStartTokenIds(vocabulary());
    std::optional<ChunkProcessor::CaseGroups> caseGroups = ChunkProcessor::caseInsensitiveTokenGroups(vocabulary());
    std::optional<ChunkProcessor::TokenIdSet> punctuation = ChunkProcessor::punctuationOnlyTokenIds(vocabulary());
    std::optional<ChunkProcessor::SeamFrames> seamFrames;
    // The windows' frames where the timing is not realigned.
    std::optional<ChunkProcessor::SeamFrames> readFrames;
};

Tokens merged(const Tokens& left, const Tokens& right, const Tables& tables = {}) {
    const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}));
    return processor.mergeWindowTokens(left, right, tables.wordStarts, tables.caseGroups, tables.punctuation,
                                       tables.seamFrames, tables.readFrames);
}

// Each token's id and frame, the copies' order kept.
std::vector<std::pair<int, std::int64_t>> timed(const Tokens& tokens) {
    std::vector<std::pair<int, std::int64_t>> result;
    for (const WindowToken& token : tokens) result.emplace_back(token.token, token.timestamp);
    return result;
}

Tables without(bool wordStarts, bool caseGroups, bool punctuation) {
    Tables tables;
    if (!wordStarts) tables.wordStarts.reset();
    if (!caseGroups) tables.caseGroups.reset();
    if (!punctuation) tables.punctuation.reset();
    return tables;
}

TEST(WindowTokenMerge, EmptySidesAndWindowsApartAreConcatenated) {
    const Tokens left = {at(a, 10), at(stop, 12)};
    EXPECT_EQ(merged({}, left), left);
    EXPECT_EQ(merged(left, {}), left);
    // A full stop on both sides of the seam is left once.
    EXPECT_EQ(merged(left, {at(stop, 14), at(b, 16)}), (Tokens{at(a, 10), at(stop, 12), at(b, 16)}));
    EXPECT_EQ(merged(left, {at(stop, 14), at(b, 16)}, without(true, true, false)),
              (Tokens{at(a, 10), at(stop, 12), at(stop, 14), at(b, 16)}));
    EXPECT_EQ(merged(left, {at(comma, 14), at(b, 16)}), (Tokens{at(a, 10), at(stop, 12), at(comma, 14), at(b, 16)}));
    // Marks a second or more apart were said twice: each stays (12 frames
    // is 0.96 s, 13 is 1.04 s).
    EXPECT_EQ(merged(left, {at(stop, 24), at(b, 26)}), (Tokens{at(a, 10), at(stop, 12), at(b, 26)}));
    EXPECT_EQ(merged(left, {at(stop, 25), at(b, 27)}), (Tokens{at(a, 10), at(stop, 12), at(stop, 25), at(b, 27)}));
    EXPECT_EQ(merged(left, {at(stop, 63), at(b, 66)}), (Tokens{at(a, 10), at(stop, 12), at(stop, 63), at(b, 66)}));
    // A burst that the right window's start cut, heard by both windows
    // where the left copy ends, is left once; one a frame later is the word
    // said again.
    EXPECT_EQ(merged({at(a, 10), at(b, 161)}, {at(b, 162), at(c, 170)}), (Tokens{at(a, 10), at(b, 161), at(c, 170)}));
    EXPECT_EQ(merged({at(a, 10), at(b, 161)}, {at(b, 163), at(c, 170)}),
              (Tokens{at(a, 10), at(b, 161), at(b, 163), at(c, 170)}));
}

// The right window's start cut the last burst of the left list, heard two
// frames later at the right window's first frame: with the windows' frames,
// realigning the timing or not, it is that burst again where the left window
// holds the later frame's burst and gave nothing for it; else it may be the
// word said again, and stays.
TEST(WindowTokenMerge, ABurstCutByTheRightWindowsStartTwoFramesOnIsLeftOnceWhereTheLeftWindowHoldsIt) {
    const Tokens left = {at(a, 600), at(x, 615)};
    const Tokens right = {at(x, 617), at(c, 625)};
    const Tokens once = {at(a, 600), at(x, 615), at(c, 625)};
    const Tokens twice = {at(a, 600), at(x, 615), at(x, 617), at(c, 625)};
    using Seam = ChunkProcessor::SeamFrames;
    struct Case {
        const char* name;
        std::optional<Seam> seam;
        Tokens right;
        Tokens expected;
    };
    const Case cases[] = {
        {"the left window holds frames 617 and 618", Seam{{436, 623}, {617, 804}}, right, once},
        {"at the bound", Seam{{436, 619}, {617, 804}}, right, once},
        {"a burst at the left window's end", Seam{{436, 618}, {617, 804}}, right, twice},
        {"no frames to tell", std::nullopt, right, twice},
        {"three frames on",
         Seam{{436, 623}, {618, 804}},
         {at(x, 618), at(c, 625)},
         {at(a, 600), at(x, 615), at(x, 618), at(c, 625)}},
    };
    for (const Case& row : cases) {
        for (const bool realigned : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (realigned ? ", realigned" : ", frames read only"));
            Tables tables;
            (realigned ? tables.seamFrames : tables.readFrames) = row.seam;
            EXPECT_EQ(merged(left, row.right, tables), row.expected);
        }
    }
}

TEST(WindowTokenMerge, TrailingPunctuationPastTheNextWindowsStartIsDropped) {
    const Tokens left = {at(a, 90), at(b, 100), at(stop, 120)};
    // 1.04 s from the end of "b" to "c": the late full stop goes.
    EXPECT_EQ(merged(left, {at(c, 114), at(d, 118)}), (Tokens{at(a, 90), at(b, 100), at(c, 114), at(d, 118)}));
    // 0.88 s: the overlap is resolved instead (nothing matches: midpoint cut).
    EXPECT_EQ(merged(left, {at(c, 112), at(d, 118)}), (Tokens{at(a, 90), at(b, 100), at(d, 118)}));
}

TEST(WindowTokenMerge, OneOverlapTokenOnEitherSideGoesToTheMidpointCut) {
    // The right overlap holds "c" only ("d" starts more than 2 s after the left end).
    EXPECT_EQ(merged({at(a, 100), at(b, 102), at(c, 104)}, {at(c, 104), at(d, 140)}),
              (Tokens{at(a, 100), at(b, 102), at(c, 104), at(d, 140)}));
}

TEST(WindowTokenMerge, MatchesWithinHalfTheOverlap) {
    const Tokens left = {at(a, 100), at(b, 104), at(c, 108), at(d, 112), at(e, 116)};
    const auto shifted = [](std::int64_t frames) {
        return Tokens{at(a, 100 + frames), at(b, 104 + frames), at(c, 108 + frames),
                      at(d, 112 + frames), at(e, 116 + frames), at(f, 120 + frames)};
    };
    // 12 frames (0.96 s) apart: matched, left timings kept.
    EXPECT_EQ(merged(left, shifted(12)),
              (Tokens{at(a, 100), at(b, 104), at(c, 108), at(d, 112), at(e, 116), at(f, 132)}));
    // 13 frames (1.04 s): nothing matches; cut at the midpoint 9.2 s.
    EXPECT_EQ(merged(left, shifted(13)), (Tokens{at(a, 100), at(b, 104), at(c, 108), at(d, 112), at(b, 117), at(c, 121),
                                                 at(d, 125), at(e, 129), at(f, 133)}));
}

TEST(WindowTokenMerge, CaseGroupsMatchPiecesThatDifferInCase) {
    const Tokens left = {at(a, 100), at(The, 110)};
    const Tokens right = {at(the, 104), at(c, 112)};
    EXPECT_EQ(merged(left, right), (Tokens{at(a, 100), at(The, 110), at(c, 112)}));
    EXPECT_EQ(merged(left, right, without(true, false, true)), (Tokens{at(a, 100), at(c, 112)}));
}

TEST(WindowTokenMerge, ARunOfHalfTheLeftOverlapWinsElseTheSequenceMatcherDecides) {
    const Tokens right = {at(a, 101), at(x, 102), at(y, 103), at(c, 104), at(d, 105), at(g, 107)};
    const Tokens five = {at(a, 100), at(b, 102), at(c, 104), at(d, 106), at(e, 108)};
    // Run "c d" of 2 ≥ 5 / 2.
    EXPECT_EQ(merged(five, right), (Tokens{at(a, 100), at(b, 102), at(c, 104), at(d, 106), at(g, 107)}));
    // With six in the left overlap the run is too short: "a", "c", "d" are
    // matched and the longer right gap "x y" fills between "a" and "c".
    Tokens six = five;
    six.insert(six.begin(), at(f, 90));
    EXPECT_EQ(merged(six, right),
              (Tokens{at(f, 90), at(a, 100), at(x, 102), at(y, 103), at(c, 104), at(d, 106), at(g, 107)}));
}

// A token said several times in a row across the seam: each window heard
// some of the repeats, and every one of them comes back once. A run or an
// alignment shifted onto later repeats (as long as the true one, or longer)
// pairs different bursts and would lose the repeats it skips.
TEST(WindowTokenMerge, RepeatsAcrossTheSeamAreKeptEach) {
    struct Case {
        const char* name;
        Tokens left;
        Tokens right;
        Tokens expected;
    };
    const Case cases[] = {
        {"two repeats end the left list, four begin the right one",
         {at(a, 100), at(b, 103), at(c, 106), at(d, 109), at(x, 112), at(x, 115)},
         {at(x, 112), at(x, 115), at(x, 118), at(x, 121), at(e, 124), at(f, 127)},
         {at(a, 100), at(b, 103), at(c, 106), at(d, 109), at(x, 112), at(x, 115), at(x, 118), at(x, 121), at(e, 124),
          at(f, 127)}},
        {"a shifted run longer than the true one",
         {at(a, 97), at(x, 100), at(x, 103), at(x, 106)},
         {at(x, 103), at(x, 106), at(x, 109), at(e, 112)},
         {at(a, 97), at(x, 100), at(x, 103), at(x, 106), at(x, 109), at(e, 112)}},
        {"a repeat the left window missed before the first match",
         {at(f, 90), at(a, 100), at(b, 103), at(c, 106), at(d, 109), at(e, 112), at(g, 115)},
         {at(y, 94), at(a, 100), at(b, 103), at(c, 106), at(d, 109), at(e, 112), at(g, 115)},
         {at(f, 90), at(y, 94), at(a, 100), at(b, 103), at(c, 106), at(d, 109), at(e, 112), at(g, 115)}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Tokens result = merged(row.left, row.right);
        ASSERT_EQ(result.size(), row.expected.size());
        for (std::size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(result[i].token, row.expected[i].token) << i;
            EXPECT_EQ(result[i].timestamp, row.expected[i].timestamp) << i;
        }
    }
}

// A run of one token said every three frames, and a right window that
// starts inside it six frames before the left window's end: the left window
// gives nothing for the burst at 452 that its end cuts, the right window's
// start cuts the burst at 449 and stamps it a frame early. The left list's
// copy at 446 lies two frames from that stamp, and pairing it there shifts
// every later pair onto the next burst; the true pairing holds as many close
// pairs, nearer, and every copy comes back. With five copies in the left
// overlap the sequence matcher decides, with two the run does.
TEST(WindowTokenMerge, ARightWindowStartingInsideARunKeepsEveryCopy) {
    const Tokens right = {at(x, 448), at(x, 452), at(x, 455), at(x, 458), at(b, 470)};
    const Tokens eight = {at(a, 420), at(x, 437), at(x, 440), at(x, 443), at(x, 446), at(x, 449)};
    const Tokens five = {at(a, 400), at(x, 446), at(x, 449)};
    using Seam = ChunkProcessor::SeamFrames;
    const std::optional<Seam> seams[] = {
        // The left window spent seven frames on a warm-up prefix (plan B).
        Seam{{260, 454, 267}, {448, 635, 448}},
        // A start clamped to its latest position (plan A).
        Seam{{267, 454}, {448, 635, 448}},
        std::nullopt,
    };
    for (const Tokens& left : {eight, five}) {
        Tokens expected = left;
        expected.insert(expected.end(), right.begin() + 1, right.end());
        for (const auto& seam : seams) {
            SCOPED_TRACE(std::to_string(left.size() - 1) + " left copies, " +
                         (seam ? "left window from " + std::to_string(seam->left.decodeStart) : "no frames"));
            Tables tables;
            tables.seamFrames = seam;
            EXPECT_EQ(timed(merged(left, right, tables)), timed(expected));
        }
    }
}

TEST(WindowTokenMerge, SeamFramesChooseTheTimingOfEachMatch) {
    const Tokens left = {at(a, 100, 2), at(b, 104, 2)};
    const Tokens right = {at(a, 101, 3), at(b, 105, 3), at(c, 110)};
    struct Case {
        std::optional<ChunkProcessor::SeamFrames> seam;
        Tokens expected;
    };
    const Case cases[] = {
        {std::nullopt, {at(a, 100, 2), at(b, 104, 2), at(c, 110)}},
        // "a" 5 frames into the right window and 5 before the left end: left
        // timing; "b" 9 frames in: right timing (confidence stays the left's).
        {ChunkProcessor::SeamFrames{{0, 105}, {96, 200}},
         {at(a, 100, 2), {b, 105, at(b, 104).confidence, 3}, at(c, 110)}},
        {ChunkProcessor::SeamFrames{{0, 105}, {95, 200}},
         {{a, 101, at(a, 100).confidence, 3}, {b, 105, at(b, 104).confidence, 3}, at(c, 110)}},
        // Nearer the left window's end than the right window's start.
        {ChunkProcessor::SeamFrames{{0, 104}, {96, 200}},
         {{a, 101, at(a, 100).confidence, 3}, {b, 105, at(b, 104).confidence, 3}, at(c, 110)}},
    };
    for (const Case& row : cases) {
        Tables tables;
        tables.seamFrames = row.seam;
        EXPECT_EQ(merged(left, right, tables), row.expected);
    }
}

// The boundary of the timing rule: a matched right token fewer than six
// frames into its window takes the left timing, six or more the right.
TEST(WindowTokenMerge, SeamTimingTurnsToTheRightWindowAtSixFrames) {
    const Tokens left = {at(a, 100), at(b, 104)};
    const Tokens right = {at(a, 101), at(b, 105), at(c, 110)};
    for (const auto& [intoRight, timestamp] : {std::pair<std::int64_t, std::int64_t>{5, 100}, {6, 101}, {7, 101}}) {
        SCOPED_TRACE(intoRight);
        Tables tables;
        tables.seamFrames = ChunkProcessor::SeamFrames{{0, 200}, {101 - intoRight, 300}};
        const Tokens result = merged(left, right, tables);
        ASSERT_EQ(result.size(), 3u);
        EXPECT_EQ(result[0].timestamp, timestamp);
        EXPECT_EQ(result[1].timestamp, 105);
    }
}

TEST(WindowTokenMerge, GapsBetweenMatchesTakeTheLongerSideTiesToTheLeft) {
    const Tokens left = {at(x, 90), at(y, 92), at(e, 94), at(a, 100), at(m, 102), at(n, 103), at(d, 106)};
    EXPECT_EQ(merged(left, {at(a, 100), at(u, 101), at(v, 102), at(d, 105), at(g, 108)}),
              (Tokens{at(x, 90), at(y, 92), at(e, 94), at(a, 100), at(m, 102), at(n, 103), at(d, 106), at(g, 108)}));
    EXPECT_EQ(merged(left, {at(a, 100), at(u, 101), at(v, 102), at(w, 103), at(d, 105), at(g, 108)}),
              (Tokens{at(x, 90), at(y, 92), at(e, 94), at(a, 100), at(u, 101), at(v, 102), at(w, 103), at(d, 106),
                      at(g, 108)}));

    // With seam frames (the right timing wins): a left gap moves with its
    // match, then stays between the two matches.
    Tables tables;
    tables.seamFrames = ChunkProcessor::SeamFrames{{0, 300}, {0, 300}};
    const Tokens gapped = {at(x, 90), at(y, 92), at(e, 94), at(a, 100), at(m, 102), at(n, 104), at(d, 106)};
    const Tokens result = merged(gapped, {at(a, 101), at(u, 102), at(v, 103), at(d, 104), at(g, 108)}, tables);
    ASSERT_EQ(result.size(), 8u);
    EXPECT_EQ(result[3].timestamp, 101);
    EXPECT_EQ(result[4], (WindowToken{m, 103, at(m, 102).confidence, 1}));
    EXPECT_EQ(result[5], (WindowToken{n, 104, at(n, 104).confidence, 1}));  // 105, clamped to the next match
    EXPECT_EQ(result[6].timestamp, 104);
}

TEST(WindowTokenMerge, AContinuationMidWordTakesTheRightWindowsWord) {
    const Tokens left = {at(to, 100), at(ma, 102), at(ke, 104)};
    const Tokens right = {at(to, 101), at(ma, 103), at(ke, 105), at(s, 107)};
    // "make" becomes "makes" as the right window heard it.
    EXPECT_EQ(merged(left, right), (Tokens{at(to, 100), at(ma, 103), at(ke, 105), at(s, 107)}));
    // Without word marks (tdtJa) the tail goes by raw index.
    EXPECT_EQ(merged(left, right, without(false, true, true)),
              (Tokens{at(to, 100), at(ma, 102), at(ke, 104), at(s, 107)}));
}

// With the windows' frames, the right window's word that replaces the
// output's last word keeps the timing each match chose: "d" at the right
// window's first frame is a burst that window's start cut, one frame late.
TEST(WindowTokenMerge, TheRightWindowsWordKeepsTheTimingOfItsMatches) {
    Tables seam;
    seam.seamFrames = ChunkProcessor::SeamFrames{{447, 634}, {628, 815}};
    const Tokens left = {at(d, 624), at(d, 627), at(s, 630)};
    const Tokens right = {at(d, 628), at(s, 630), at(s, 640)};
    EXPECT_EQ(merged(left, right, seam),
              (Tokens{at(d, 624), {d, 627, at(d, 628).confidence, 1}, at(s, 630), at(s, 640)}));
}

TEST(WindowTokenMerge, WindowsThatSplitTheLastWordApartRepeatNoToken) {
    // The left window heard "ma" then a word "x s"; the right one heard "ma ke
    // s ng" as one word. "ma" and "s" are matched with the left gap "x"
    // between them; the right word replaces the output's last word ("x s")
    // from after "ma", which the output already holds.
    const Tokens left = {at(f, 90), at(ma, 100), at(x, 102), at(s, 104)};
    const Tokens right = {at(ma, 100), at(ke, 102), at(s, 104), at(ng, 106)};
    EXPECT_EQ(merged(left, right), (Tokens{at(f, 90), at(ma, 100), at(ke, 102), at(s, 104), at(ng, 106)}));
}

TEST(WindowTokenMerge, MidpointCutKeepsWordsWholeWithWordMarks) {
    const Tokens left = {at(a, 100), at(ma, 104), at(ke, 106)};
    // Nothing matches; the midpoint 8.44 s falls inside "make".
    EXPECT_EQ(merged(left, {at(s, 104), at(b, 110), at(c, 112)}),
              (Tokens{at(a, 100), at(ma, 104), at(ke, 106), at(b, 110), at(c, 112)}));
    EXPECT_EQ(merged(left, {at(s, 104), at(b, 110), at(c, 112)}, without(false, true, true)),
              (Tokens{at(a, 100), at(ma, 104), at(b, 110), at(c, 112)}));
    // The right cut moves on to the next word start, past a piece of the
    // word that the left list kept too ("ng" two frames after "ke"); one
    // four frames on the left window gave nothing for, and it stays.
    EXPECT_EQ(merged(left, {at(s, 105), at(ng, 107), at(b, 112)}),
              (Tokens{at(a, 100), at(ma, 104), at(ke, 106), at(b, 112)}));
    EXPECT_EQ(merged(left, {at(s, 104), at(ng, 110), at(b, 112)}),
              (Tokens{at(a, 100), at(ma, 104), at(ke, 106), at(ng, 110), at(b, 112)}));
    EXPECT_EQ(merged(left, {at(s, 104), at(ng, 110), at(b, 112)}, without(false, true, true)),
              (Tokens{at(a, 100), at(ma, 104), at(ng, 110), at(b, 112)}));
}

TEST(WindowTokenMerge, PiecesOnlyTheRightWindowHeardStay) {
    const Tokens left = {at(a, 100), at(ma, 104), at(ke, 106)};
    // The midpoint cut passes no piece after the left window's audio: with
    // the windows' frames the left one ends at frame 108; without them the
    // overlap reaches 25 frames past the left list's end.
    Tables framed;
    framed.seamFrames = ChunkProcessor::SeamFrames{{0, 108}, {90, 300}};
    EXPECT_EQ(merged(left, {at(s, 104), at(ng, 110), at(b, 112)}, framed),
              (Tokens{at(a, 100), at(ma, 104), at(ke, 106), at(ng, 110), at(b, 112)}));
    // A piece stamped in the left window's last two frames had its burst
    // cut off by the window's end: only the right window heard it whole.
    EXPECT_EQ(merged(left, {at(s, 104), at(ng, 107), at(b, 112)}, framed),
              (Tokens{at(a, 100), at(ma, 104), at(ke, 106), at(ng, 107), at(b, 112)}));
    EXPECT_EQ(merged(left, {at(s, 104), at(ng, 106), at(b, 112)}, framed),
              (Tokens{at(a, 100), at(ma, 104), at(ke, 106), at(b, 112)}));
    EXPECT_EQ(merged(left, {at(s, 104), at(ng, 140), at(b, 142)}),
              (Tokens{at(a, 100), at(ma, 104), at(ke, 106), at(ng, 140), at(b, 142)}));
    // A word's last piece after a long pause, with no word start after it.
    EXPECT_EQ(merged(left, {at(ke, 106), at(s, 160)}), (Tokens{at(a, 100), at(ma, 104), at(ke, 106), at(s, 160)}));
    // After matched pairs inside a word too.
    EXPECT_EQ(merged({at(a, 100), at(ke, 104), at(s, 106)}, {at(ke, 104), at(s, 106), at(ng, 140), at(b, 142)}),
              (Tokens{at(a, 100), at(ke, 104), at(s, 106), at(ng, 140), at(b, 142)}));
    // A piece repeated inside the left window's audio that the left window
    // did not give back (its burst reached the window's last frames) stays,
    // as does the one after it: the left window kept no token of either.
    Tables seam;
    seam.seamFrames = ChunkProcessor::SeamFrames{{161, 347}, {322, 356}};
    EXPECT_EQ(merged({at(a, 299), at(s, 327), at(s, 335)}, {at(s, 327), at(s, 335), at(s, 344), at(s, 354)}, seam),
              (Tokens{at(a, 299), at(s, 327), at(s, 335), at(s, 344), at(s, 354)}));
}

// A word whose piece is said again and again across the seam: the left list
// ends at "ke" 500, the right window, which starts inside the word, holds the
// repeats of "s" up to 528. Without the windows' frames, a piece is passed
// only where the left list kept a token of its burst, as with them: every
// "s" after the left list's end stays, one kept "s" is not given twice.
TEST(WindowTokenMerge, RepeatedPiecesOnlyTheRightWindowHeardStayWithoutFrames) {
    const Tokens right = {at(ke, 500), at(s, 507), at(s, 510), at(s, 513), at(s, 516),
                          at(s, 519),  at(s, 522), at(s, 525), at(s, 528), at(b, 540)};
    const struct {
        const char* name;
        Tokens left;
        Tokens expected;
    } rows[] = {
        {"the left list ends before the repeats",
         {at(a, 470), at(ma, 494), at(ke, 500)},
         {at(a, 470), at(ma, 494), at(ke, 500), at(s, 507), at(s, 510), at(s, 513), at(s, 516), at(s, 519), at(s, 522),
          at(s, 525), at(s, 528), at(b, 540)}},
        {"the left list holds the first repeat, a frame early",
         {at(a, 470), at(ma, 494), at(ke, 500), at(s, 506)},
         {at(a, 470), at(ma, 494), at(ke, 500), at(s, 506), at(s, 510), at(s, 513), at(s, 516), at(s, 519), at(s, 522),
          at(s, 525), at(s, 528), at(b, 540)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(timed(merged(row.left, right)), timed(row.expected));
    }
}

// With the windows' frames, a mark that begins the right list is the left
// list's last one heard again only where both windows heard its burst,
// whether the frames realign the seam's timing or only tell what each
// window read. A right window that reads a warm-up prefix from frame 100
// drops what it hears before frame 166.
TEST(WindowTokenMerge, APunctuationMarkOnlyOneWindowHeardIsARepeat) {
    using Seam = ChunkProcessor::SeamFrames;
    const Seam plain{{0, 168}, {168, 352}};
    const Seam warmup{{0, 168}, {100, 352, 166}};
    // Windows that stop where the next starts, and a last window whose
    // warm-up ends exactly there.
    const Seam cut{{179, 357}, {357, 542}};
    const Seam warmupToTheEnd{{179, 357}, {300, 542, 357}};
    const Seam overlapping{{0, 168}, {143, 352}};
    const struct {
        Seam seam;
        std::int64_t leftFrame;
        std::int64_t rightFrame;
        bool once;
    } rows[] = {
        // The left copy lies before the right window's audio, the right copy
        // after the left window's end: said twice, 9 frames apart.
        {plain, 163, 172, false},
        {plain, 165, 172, false},
        // Both copies within both windows' audio: one mark.
        {plain, 166, 168, true},
        {plain, 167, 169, true},
        // The left copy lies in the warm-up: the right window heard it but
        // gave nothing for it, and its own copy is the mark said again.
        {warmup, 160, 168, false},
        {warmup, 163, 170, false},
        {warmup, 166, 168, true},
        // Said before the right window's audio and again after the left
        // window's end.
        {cut, 352, 362, false},
        {warmupToTheEnd, 352, 362, false},
        {warmupToTheEnd, 355, 357, false},
        // Where the windows share no audio, only a burst the seam cut is
        // heard by both, its copies as close as one burst's: three frames
        // apart, each copy near the seam, they are two marks.
        {plain, 166, 169, false},
        {plain, 167, 170, false},
        // Where they share audio, two copies that both windows read are
        // one mark.
        {overlapping, 160, 166, true},
    };
    for (const auto& row : rows) {
        for (const bool realigned : {true, false}) {
            SCOPED_TRACE(std::to_string(row.leftFrame) + " and " + std::to_string(row.rightFrame) + ", right from " +
                         std::to_string(row.seam.right.decodeStart) + " kept from " +
                         std::to_string(row.seam.right.firstKept) + ", left to " + std::to_string(row.seam.left.end) +
                         (realigned ? ", realigned" : ", frames read only"));
            Tables tables;
            (realigned ? tables.seamFrames : tables.readFrames) = row.seam;
            const Tokens left = {at(a, row.leftFrame - 20), at(stop, row.leftFrame)};
            const Tokens right = {at(stop, row.rightFrame), at(b, row.rightFrame + 9)};
            Tokens expected = left;
            if (!row.once) expected.push_back(right.front());
            expected.push_back(right.back());
            EXPECT_EQ(merged(left, right, tables), expected);
        }
    }
}

// Marks said 8 and 10 frames apart at a seam: the left window's trailing
// marks past the right list's start are left out, and the right list's first
// mark is the first of them, not the kept mark before it heard again.
TEST(WindowTokenMerge, TrailingMarksLeftOutForTheRightListsOwnComeBackOnceEach) {
    const Tokens left = {at(a, 466), at(stop, 481), at(stop, 489), at(stop, 499)};
    const Tokens right = {at(stop, 489), at(stop, 499), at(stop, 507), at(b, 520)};
    const Tokens expected = {at(a, 466), at(stop, 481), at(stop, 489), at(stop, 499), at(stop, 507), at(b, 520)};
    for (const auto& seam :
         {std::optional<ChunkProcessor::SeamFrames>(ChunkProcessor::SeamFrames{{322, 508}, {483, 624}}),
          std::optional<ChunkProcessor::SeamFrames>()}) {
        SCOPED_TRACE(seam ? "with frames" : "without frames");
        Tables tables;
        tables.seamFrames = seam;
        EXPECT_EQ(merged(left, right, tables), expected);
    }
}

TEST(WindowTokenMerge, VocabularyTables) {
    const TokenVocabulary pieces = {{0, "<unk>"}, {1, "\u2581The"}, {2, "\u2581the"}, {3, "\u2581THE"}, {4, " x"},
                                    {5, "."},     {6, "\u2581,"},   {7, "\u2581"},    {8, "$"},         {9, "a."},
                                    {10, ""},     {11, "The"},      {12, "\xFF"},     {13, "\u00ABx"}};
    EXPECT_EQ(ChunkProcessor::wordStartTokenIds(pieces), (ChunkProcessor::TokenIdSet{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ChunkProcessor::punctuationOnlyTokenIds(pieces), (ChunkProcessor::TokenIdSet{5, 6, 7, 8}));
    // The lower-case member represents its group; "The" without a marker is
    // a group of its own.
    EXPECT_EQ(ChunkProcessor::caseInsensitiveTokenGroups(pieces), (ChunkProcessor::CaseGroups{{1, 2}, {2, 2}, {3, 2}}));
    // No lower-case member: the smallest id.
    EXPECT_EQ(ChunkProcessor::caseInsensitiveTokenGroups({{5, "\u2581Ab"}, {3, "\u2581AB"}, {4, "x"}}),
              (ChunkProcessor::CaseGroups{{5, 3}, {3, 3}}));
    EXPECT_EQ(ChunkProcessor::caseInsensitiveTokenGroups({{1, "a"}, {2, "b"}}), std::nullopt);
    EXPECT_EQ(ChunkProcessor::wordStartTokenIds({}), std::nullopt);
    EXPECT_EQ(ChunkProcessor::caseInsensitiveTokenGroups({}), std::nullopt);
    EXPECT_EQ(ChunkProcessor::punctuationOnlyTokenIds({}), std::nullopt);
}

TEST(WindowTokenMerge, MonotonicTimestamps) {
    EXPECT_EQ(ChunkProcessor::enforceMonotonicTimestamps({at(a, 10), at(b, 8), at(c, 9), at(d, 12), at(e, 11)}),
              (Tokens{at(a, 10),
                      {b, 10, at(b, 8).confidence, 1},
                      {c, 10, at(c, 9).confidence, 1},
                      at(d, 12),
                      {e, 12, at(e, 11).confidence, 1}}));
    EXPECT_EQ(ChunkProcessor::enforceMonotonicTimestamps({at(a, 10)}), (Tokens{at(a, 10)}));
    EXPECT_TRUE(ChunkProcessor::enforceMonotonicTimestamps({}).empty());
}

}  // namespace
}  // namespace sonvex
