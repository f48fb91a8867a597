#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "SeamFixture.hpp"
#include "SonvexAudio/BatchTranscription/WindowSeam.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

namespace sonvex::WindowSeam {
namespace {

using testing::LogCapture;
using testing::SeamFixture;
#define W "\xE2\x96\x81"

std::vector<std::int64_t> range(std::int64_t first, std::int64_t count, std::int64_t step = 1) {
    std::vector<std::int64_t> values(static_cast<std::size_t>(count));
    for (std::int64_t index = 0; index < count; ++index) values[static_cast<std::size_t>(index)] = first + index * step;
    return values;
}

std::vector<std::int64_t> joined(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(WindowSeam, FindsOverlapsAndDuplicateRuns) {
    const TimedTokenMatch byId = [](const TimedToken& a, const TimedToken& b) { return timedTokenEquals(a, b, 10); };
    const auto timed = [](const std::vector<std::int64_t>& ids) { return makeTimedTokens(ids, std::nullopt); };

    EXPECT_EQ(makeTimedTokens(std::vector<std::int64_t>{1, 2}, std::vector<std::int64_t>{7}),
              (std::vector<TimedToken>{{1, -1}, {2, -1}}));
    EXPECT_TRUE(timedTokenEquals({3, 100}, {3, 110}, 10));
    EXPECT_FALSE(timedTokenEquals({3, 100}, {3, 111}, 10));
    EXPECT_TRUE(timedTokenEquals({3, -1}, {3, 111}, 10));
    EXPECT_FALSE(timedTokenEquals({3, -1}, {4, -1}, 10));
    EXPECT_TRUE(timedTokensMatch({}, {}, byId));
    EXPECT_FALSE(timedTokensMatch(timed({1}), timed({1, 2}), byId));

    // Suffix-prefix: lengths 2 to 12, longest first; a single token is never one.
    EXPECT_EQ(suffixPrefixOverlap(timed({1, 2, 3, 4}), timed({3, 4, 5}), 12, byId), (SequenceMatch{2, 0, 2}));
    EXPECT_EQ(suffixPrefixOverlap(timed({1, 2, 3}), timed({3, 9}), 12, byId), std::nullopt);
    EXPECT_EQ(suffixPrefixOverlap(timed({1, 2, 1, 2}), timed({1, 2, 1, 2, 7}), 12, byId), (SequenceMatch{0, 0, 4}));

    // Duplicate runs: longest, then earliest previous start, then earliest
    // current start; current starts below the boundary search only.
    const auto previous = timed(range(1, 20));
    EXPECT_EQ(duplicateSequence(previous, timed({50, 2, 3, 4, 50}), 15, 20, byId), std::nullopt);  // before the last 15
    EXPECT_EQ(duplicateSequence(previous, timed({50, 17, 18, 50, 6, 7, 8}), 15, 20, byId), (SequenceMatch{5, 4, 3}));
    EXPECT_EQ(duplicateSequence(previous, timed(joined(range(100, 19), {19, 20})), 15, 20, byId),
              (SequenceMatch{18, 19, 2}));
    EXPECT_EQ(duplicateSequence(previous, timed(joined(range(100, 20), {19, 20})), 15, 20, byId), std::nullopt);
    EXPECT_EQ(duplicateSequence(previous, timed({19, 20}), 15, 0, byId), std::nullopt);
}

TEST(WindowSeam, CutsAtTheTrailingWordNeverBelowTheStableTokens) {
    SeamFixture fixture;
    const auto words = fixture.side({{W "one", 10}, {W "two", 20}, {"th", 30}, {W "fo", 40}, {"ur", 41}});
    struct Case {
        std::int64_t stable;
        std::optional<std::size_t> cut;
    };
    const Case cases[] = {{0, 3}, {-5, 3}, {4, 4}, {5, std::nullopt}, {1000, std::nullopt}};
    for (const Case& c : cases) {
        EXPECT_EQ(trailingWordCut({.previousTokens = words.tokens,
                                   .previousTimestamps = words.frames,
                                   .vocabulary = &fixture.vocabulary,
                                   .stableTokenCount = c.stable}),
                  c.cut)
            << c.stable;
    }
    // A word alone is the trailing word, cut at its start; without a word
    // start, or with frames that are not one per token, there is no cut.
    const auto single = fixture.side({{W "one", 10}, {"ce", 11}});
    EXPECT_EQ(trailingWordCut({single.tokens, single.frames, &fixture.vocabulary}), 0u);
    EXPECT_EQ(trailingWordCut({.previousTokens = single.tokens,
                               .previousTimestamps = single.frames,
                               .vocabulary = &fixture.vocabulary,
                               .stableTokenCount = 1}),
              1u);
    const auto inner = fixture.side({{"ce", 10}, {"th", 11}});
    EXPECT_EQ(trailingWordCut({inner.tokens, inner.frames, &fixture.vocabulary}), std::nullopt);
    EXPECT_EQ(trailingWordCut({words.tokens, std::span(words.frames).first(4), &fixture.vocabulary}), std::nullopt);
    // Ids without a piece are unmarked pieces.
    const std::vector<std::int64_t> unknown = {fixture.id(W "one"), 999, fixture.id(W "two"), -3};
    EXPECT_EQ(trailingWordCut({unknown, range(0, 4), &fixture.vocabulary}), 2u);

    struct JapaneseCase {
        std::vector<std::int64_t> frames;
        std::int64_t offset, stable, lastWindowTokenStart;
        std::optional<std::size_t> cut;
    };
    const JapaneseCase japanese[] = {
        {{10, 20, 30, 41, 42}, 0, 0, 0, 2},             // the last 12 frames
        {{10, 20, 30, 41, 42}, 25, 0, 0, 3},            // but not the window's first 12 frames
        {{10, 20, 30, 41, 42}, 0, 0, 3, 3},             // the caller's lower bound
        {{10, 20, 30, 41, 42}, 0, 0, -7, 2},            // a negative bound changes nothing
        {{10, 20, 30, 41, 42}, 0, 0, 5, std::nullopt},  // at the end: no cut
        {{40, 41}, 0, 0, 0, std::nullopt},              // the first index qualifies: no cut
        {{10, 20}, 30, 0, 0, std::nullopt},             // nothing late enough
    };
    for (const JapaneseCase& c : japanese) {
        const auto ids = range(1, static_cast<std::int64_t>(c.frames.size()));
        EXPECT_EQ(trailingWordCut({.previousTokens = ids,
                                   .previousTimestamps = c.frames,
                                   .isTdtJa = true,
                                   .globalFrameOffset = c.offset,
                                   .stableTokenCount = c.stable,
                                   .lastWindowTokenStart = c.lastWindowTokenStart}),
                  c.cut);
    }

    EXPECT_EQ(acceptanceBound(100, 90), 5);
    EXPECT_EQ(acceptanceBound(94, 90), 0);
    EXPECT_EQ(acceptanceBound(0, 90), 0);
    EXPECT_EQ(acceptanceBound(INT64_MAX, INT64_MIN), INT64_MAX - 5);
}

// A window that starts a frame before a token may read it a frame late;
// the caller's copy that the window replaces was heard with its lead-in.
TEST(WindowSeam, TokensHeardFromAWindowsFirstFramesKeepTheWithdrawnCopysFrame) {
    const std::vector<std::int64_t> withdrawn = {14, 22};
    const std::vector<std::int64_t> withdrawnFrames = {1271, 1274};
    struct Case {
        const char* name;
        std::vector<std::int64_t> tokens;
        std::vector<std::int64_t> timestamps;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {"read a frame late at the window's start", {14, 22, 22, 15}, {2, 4, 37, 40}, {1, 4, 37, 40}},
        {"six frames in, the window's own reading stands", {14, 22}, {7, 9}, {7, 9}},
        {"another token at those frames", {15, 22}, {2, 4}, {2, 4}},
        {"three frames off is another saying", {14, 22}, {4, 7}, {4, 7}},
        {"paired once: a second saying keeps its frame", {14, 14}, {0, 3}, {1, 3}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::int64_t> timestamps = row.timestamps;
        keepEarlierFrames(withdrawn, withdrawnFrames, row.tokens, timestamps, 1270);
        EXPECT_EQ(timestamps, row.expected);
    }
}

class WindowSeamDeduplication : public ::testing::Test {
protected:
    WindowSeamDeduplication() { punctuation.insert(static_cast<int>(fixture.id("."))); }

    // The window's frames are window-relative: the side's frames minus the
    // offset.
    SeamResult deduplicate(const Seam& seam) { return WindowSeam::deduplicate(seam, logger); }

    Seam seam(const SeamFixture::Side& previous, const SeamFixture::Side& window, std::int64_t offset,
              bool reset = false, std::optional<std::size_t> cut = std::nullopt, bool withFrames = true) {
        current = window;
        relative.clear();
        for (const std::int64_t frame : window.frames) relative.push_back(frame - offset);
        return {.previousTokens = previous.tokens,
                .previousTimestamps =
                    withFrames ? std::optional(std::span<const std::int64_t>(previous.frames)) : std::nullopt,
                .cutIndex = cut,
                .decoderStateReset = reset,
                .globalFrameOffset = offset,
                .tokens = current.tokens,
                .timestamps = relative,
                .suppressedTokens = {},
                .suppressedTimestamps = {},
                .vocabulary = &fixture.vocabulary,
                .punctuationTokenIds = &punctuation};
    }

    // The seam as a streaming caller meets it: the window that starts at
    // `start` reads `window` (global frames); the caller's own cut, stable
    // count and acceptance bound decide, and the decoder suppresses what
    // the window reads before that bound. The caller's tokens after the
    // seam, their pieces joined by spaces.
    std::string asCaller(const SeamFixture::Side& previous, std::int64_t start, const SeamFixture::Side& window) {
        const auto stable = static_cast<std::int64_t>(std::count_if(
            previous.frames.begin(), previous.frames.end(), [start](std::int64_t frame) { return frame < start; }));
        const auto cut = trailingWordCut({.previousTokens = previous.tokens,
                                          .previousTimestamps = previous.frames,
                                          .vocabulary = &fixture.vocabulary,
                                          .globalFrameOffset = start,
                                          .stableTokenCount = stable});
        const std::int64_t bound = acceptanceBound(cut ? previous.frames[*cut] : previous.frames.back(), start);
        SeamFixture::Side heard;
        std::vector<std::int64_t> suppressed;
        std::vector<std::int64_t> suppressedFrames;
        for (std::size_t index = 0; index < window.tokens.size(); ++index) {
            if (window.frames[index] - start >= bound) {
                heard.tokens.push_back(window.tokens[index]);
                heard.frames.push_back(window.frames[index]);
                heard.pieces.push_back(window.pieces[index]);
            } else {
                suppressed.push_back(window.tokens[index]);
                suppressedFrames.push_back(window.frames[index] - start);
            }
        }
        Seam request = seam(previous, heard, start, true, cut);
        request.stableTokenCount = stable;
        request.suppressedTokens = suppressed;
        request.suppressedTimestamps = suppressedFrames;
        const SeamResult result = deduplicate(request);
        std::string text;
        for (std::size_t index = 0; index + result.droppedPreviousCount < previous.pieces.size(); ++index)
            text += previous.pieces[index] + " ";
        for (std::size_t index = result.droppedCurrentCount; index < heard.pieces.size(); ++index)
            text += heard.pieces[index] + " ";
        return text;
    }

    SeamFixture fixture;
    std::unordered_set<int> punctuation;
    SeamFixture::Side current;
    std::vector<std::int64_t> relative;
    AppLogger logger{"ASR"};
};

TEST_F(WindowSeamDeduplication, DropsRepetitionsOfThePreviousTokens) {
    LogCapture log;
    const auto previous = fixture.side({{W "a", 10}, {W "b", 20}, {W "c", 30}, {W "d", 40}, {W "e", 50}, {".", 55}});
    struct Case {
        const char* what;
        SeamFixture::Side window;
        bool reset;
        bool withFrames;
        std::size_t dropped;
    };
    const Case cases[] = {
        {"punctuation seam, any frames", fixture.side({{".", 200}, {W "f", 210}}), false, true, 1},
        // After a reset the window hears the previous tokens' audio again: a
        // full stop at the previous one's frames is that stop, one 3 frames on
        // was said again.
        {"a reset hears a full stop again at its frames", fixture.side({{".", 57}, {W "f", 60}}), true, true, 1},
        {"a full stop 3 frames on after a reset stays", fixture.side({{".", 58}, {W "f", 60}}), true, true, 0},
        {"punctuation seam without frames", fixture.side({{".", 90}, {W "f", 95}}), true, false, 1},
        {"suffix-prefix of 2", fixture.side({{W "e", 48}, {".", 57}, {W "f", 60}}), false, true, 2},
        {"run of 1 ignored", fixture.side({{W "e", 51}, {W "f", 60}}), false, true, 0},
        {"tolerance 25 carried", fixture.side({{W "d", 60}, {W "e", 70}, {".", 75}, {W "f", 80}}), false, true, 3},
        {"tolerance 10 after a reset", fixture.side({{W "d", 60}, {W "e", 70}, {".", 75}, {W "f", 80}}), true, true, 0},
        {"a reset hears one token again at its frames", fixture.side({{W "e", 52}, {W "f", 60}}), true, true, 1},
        {"a repeat 3 frames on stays", fixture.side({{W "e", 53}, {W "f", 60}}), true, true, 0},
        {"ids alone without frames", fixture.side({{W "d", 500}, {W "e", 510}, {".", 515}}), true, false, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deduplicate(seam(previous, c.window, 40, c.reset, std::nullopt, c.withFrames)),
                  (SeamResult{c.dropped, 0}))
            << c.what;
    }

    // A run of one word said again and again: after a reset the window
    // hears its last kept copy at its own frames and then a new one 3 frames
    // on, which stays; the run is not matched shifted by one.
    const auto run = fixture.side({{W "a", 300}, {W "x", 310}, {W "x", 313}, {W "x", 316}, {W "x", 319}});
    EXPECT_EQ(deduplicate(seam(run, fixture.side({{W "x", 319}, {W "x", 322}, {W "f", 330}}), 300, true)),
              (SeamResult{1, 0}));

    const auto three = fixture.side({{W "c", 31}, {W "d", 41}, {W "e", 49}, {W "f", 60}});
    const auto previousWithoutStop = fixture.side({{W "a", 10}, {W "b", 20}, {W "c", 30}, {W "d", 40}, {W "e", 50}});
    EXPECT_EQ(deduplicate(seam(previousWithoutStop, three, 30)), (SeamResult{3, 0}));
    EXPECT_TRUE(log.contains("Found exact suffix-prefix overlap of length 3", "ASR"));
}

// Each previous token stands for one window token: a word or a mark said
// twice a moment apart comes back twice, also where the window reads the
// first saying a frame off the previous copy; one mark the window reads a
// few frames after the previous window, at frames the window covers, comes
// back once.
TEST_F(WindowSeamDeduplication, EachPreviousTokenStandsForOneWindowToken) {
    struct Case {
        const char* name;
        SeamFixture::Side previous;
        std::int64_t start;
        SeamFixture::Side window;
        std::string expected;
    };
    const Case cases[] = {
        {"a word said twice, the first saying read a frame early",
         fixture.side({{W "a", 210}, {W "he", 217}, {W "red", 232}}), 202,
         fixture.side({{W "a", 210}, {W "he", 217}, {W "red", 231}, {W "red", 234}, {W "mat", 247}}),
         W "a " W "he " W "red " W "red " W "mat "},
        {"a word said twice, every copy exact", fixture.side({{W "a", 210}, {W "he", 217}, {W "red", 232}}), 202,
         fixture.side({{W "a", 210}, {W "he", 217}, {W "red", 232}, {W "red", 235}, {W "mat", 247}}),
         W "a " W "he " W "red " W "red " W "mat "},
        {"a word said twice after a stable word", fixture.side({{W "the", 240}, {W "it", 256}}), 249,
         fixture.side({{W "it", 255}, {W "it", 258}, {W "cat", 265}}), W "the " W "it " W "it " W "cat "},
        {"a mark said twice after the trailing word", fixture.side({{W "the", 208}, {W "the", 213}, {".", 218}}), 193,
         fixture.side({{W "the", 208}, {W "the", 213}, {".", 217}, {".", 220}, {"?", 225}, {W "he", 232}}),
         W "the " W "the . . ? " W "he "},
        {"one mark read 3 frames later", fixture.side({{W "a", 204}, {W "he", 208}, {"?", 212}}), 210,
         fixture.side({{"?", 215}, {W "the", 221}, {W "dog", 236}}), W "a " W "he ? " W "the " W "dog "},
        {"one mark read 2 frames later", fixture.side({{W "a", 204}, {W "he", 208}, {"?", 212}}), 210,
         fixture.side({{"?", 214}, {W "the", 221}, {W "dog", 236}}), W "a " W "he ? " W "the " W "dog "},
        {"the second of two marks read 3 frames later",
         fixture.side({{W "the", 205}, {W "cat", 217}, {".", 222}, {"!", 224}}), 218,
         fixture.side({{".", 223}, {"!", 227}, {W "he", 231}, {W "a", 234}}), W "the " W "cat . ! " W "he " W "a "},
        {"a mark 3 frames later where the window starts after the previous one",
         fixture.side({{W "a", 204}, {W "he", 208}, {"?", 212}}), 213,
         fixture.side({{"?", 215}, {W "the", 221}, {W "dog", 236}}), W "a " W "he ? ? " W "the " W "dog "},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(asCaller(row.previous, row.start, row.window), row.expected);
    }
}

// Generated seams around a word or a mark said once, or twice 3 to 6
// frames apart: the previous window ends before, at, between and after the
// sayings, and the tokens both windows read are each read a frame early,
// late or on time by either window. Every token comes back once.
TEST_F(WindowSeamDeduplication, ARepeatAtAnySeamComesBackOnceEach) {
    struct Spoken {
        std::string piece;
        std::int64_t frame;
    };
    std::mt19937 random(88);
    const auto jitter = [&random]() { return static_cast<std::int64_t>(random() % 3) - 1; };
    int runs = 0;
    int failed = 0;
    std::vector<std::string> failures;
    for (const char* repeated : {W "the", W "it", ".", "?"}) {
        for (std::int64_t gap = 0; gap <= 6; gap += gap == 0 ? 3 : 1) {
            const std::int64_t first = 300;
            std::vector<Spoken> script = {{W "a", first - 30},
                                          {W "he", first - 22},
                                          {W "cat", first - 14},
                                          {W "dog", first - 7},
                                          {repeated, first}};
            if (gap > 0) script.push_back({repeated, first + gap});
            script.push_back({W "mat", first + gap + 7});
            script.push_back({W "red", first + gap + 15});
            std::string truth;
            for (const Spoken& token : script) truth += token.piece + " ";
            for (std::int64_t end = first - 3; end <= first + gap + 4; ++end) {
                for (const std::int64_t reach : {12, 25, 40}) {
                    for (int draw = 0; draw < 8; ++draw) {
                        // The previous window hears what was said before its
                        // end; the window from its start on. Near the seam
                        // each reads a token a frame off as it will.
                        const std::int64_t start = end - reach;
                        SeamFixture::Side previous;
                        SeamFixture::Side window;
                        const auto read = [this](SeamFixture::Side& side, const Spoken& token, std::int64_t frame) {
                            side.tokens.push_back(fixture.id(token.piece));
                            side.frames.push_back(frame);
                            side.pieces.push_back(token.piece);
                        };
                        for (const Spoken& token : script) {
                            const bool nearSeam = token.frame >= end - 12 && token.frame <= end + 6;
                            if (token.frame < end)
                                read(previous, token, std::min(token.frame + (nearSeam ? jitter() : 0), end - 1));
                            if (token.frame >= start) read(window, token, token.frame + (nearSeam ? jitter() : 0));
                        }
                        ++runs;
                        const std::string heard = asCaller(previous, start, window);
                        if (heard != truth && ++failed <= 10) {
                            std::string seam = "gap " + std::to_string(gap) + ", previous:";
                            for (std::size_t i = 0; i < previous.pieces.size(); ++i)
                                seam += " " + previous.pieces[i] + "@" + std::to_string(previous.frames[i]);
                            seam += "; window from " + std::to_string(start) + ":";
                            for (std::size_t i = 0; i < window.pieces.size(); ++i)
                                seam += " " + window.pieces[i] + "@" + std::to_string(window.frames[i]);
                            failures.push_back(seam + " -> " + heard);
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(runs, 5000);
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    EXPECT_EQ(failed, 0) << "of " << runs << " seams";
}

TEST_F(WindowSeamDeduplication, FindsALongRepetitionAsADuplicateSequence) {
    LogCapture log;
    SeamFixture::Side previous, window;
    for (int index = 0; index < 13; ++index) {
        const std::string piece = W "w" + std::to_string(index);
        previous.tokens.push_back(fixture.id(piece));
        previous.frames.push_back(100 + 5 * index);
        previous.pieces.push_back(piece);
    }
    window = previous;
    window.tokens.push_back(fixture.id(W "new"));
    window.frames.push_back(200);
    window.pieces.push_back(W "new");
    // 13 repeated tokens: longer than the overlap search (12), found as a run.
    EXPECT_EQ(deduplicate(seam(previous, window, 90)), (SeamResult{13, 0}));
    EXPECT_TRUE(log.contains("Found duplicate sequence length=13 at currStart=0 (boundarySearch=20)", "ASR"));
    EXPECT_FALSE(log.contains("Found exact suffix-prefix overlap", "ASR"));
}

TEST_F(WindowSeamDeduplication, ReconcilesTheTrailingWordAfterAReset) {
    LogCapture log;
    const auto previous = fixture.side({{W "the", 10}, {W "cat", 14}, {W "mo", 22}});
    // The window's fuller "moment" replaces the cut-off "mo".
    EXPECT_EQ(deduplicate(seam(previous, fixture.side({{W "mo", 23}, {"ment", 25}, {W "ago", 30}}), 20, true, 2)),
              (SeamResult{0, 1}));
    EXPECT_TRUE(log.contains("Window seam: dropped 1 trailing previous token(s), 0 leading current token(s)", "ASR"));
}

TEST_F(WindowSeamDeduplication, DropsTheStablePartOfTheTrailingWord) {
    const auto previous = fixture.side({{W "the", 10}, {W "wor", 20}, {"ld", 22}, {"wide", 24}});
    // Cut raised from 1 ("wor") to the stable count 2: "wor" is stable and
    // decoded again at the window's start.
    auto request = seam(previous, fixture.side({{W "wor", 21}, {"ld", 23}, {"wide", 25}, {W "web", 40}}), 18, true, 2);
    request.stableTokenCount = 2;
    const SeamResult result = deduplicate(request);
    EXPECT_EQ(result.droppedCurrentCount, 3u);
    EXPECT_EQ(result.droppedPreviousCount, 0u);
}

TEST_F(WindowSeamDeduplication, JapaneseWindowsDropByTime) {
    LogCapture log;
    const auto previous =
        fixture.side({{"\xE3\x81\x82", 10}, {"\xE3\x81\x84", 20}, {"\xE3\x81\x86", 30}, {"\xE3\x81\x88", 40}});
    auto request = [&](const SeamFixture::Side& window) {
        auto result = seam(previous, window, 30, true, 2);
        result.isTdtJa = true;
        return result;
    };
    // Inside the previous span plus 5 frames: only tokens up to the last
    // previous frame go.
    EXPECT_EQ(deduplicate(request(fixture.side(
                  {{"\xE5\xB1\xB1", 38}, {"\xE5\xB7\x9D", 40}, {"\xE6\xB5\xB7", 42}, {"\xE7\xA9\xBA", 45}}))),
              (SeamResult{2, 0}));
    EXPECT_TRUE(log.contains("Window seam: dropped 0 trailing previous token(s), 2 leading current token(s)", "ASR"));
    // Past it: the previous tokens from the cut are withdrawn and the window
    // keeps its own decoding of them.
    EXPECT_EQ(deduplicate(request(fixture.side({{"\xE3\x81\x86", 31}, {"\xE3\x81\x88", 39}, {"\xE6\xB5\xB7", 60}}))),
              (SeamResult{0, 2}));
    // When the repetition search drops nothing, the window's copy of the last
    // kept token realigns onto it.
    EXPECT_EQ(deduplicate(request(fixture.side({{"\xE3\x81\x84", 21}, {"\xE3\x81\x86", 30}, {"\xE6\xB5\xB7", 60}}))),
              (SeamResult{1, 2}));
    // Wholly after the previous tokens: nothing.
    EXPECT_EQ(deduplicate(request(fixture.side({{"\xE6\xB5\xB7", 60}}))), (SeamResult{0, 0}));
    // Without a cut (the caller's bound covers every previous token) the
    // last token decoded again at its own frame goes; nothing else does.
    auto uncut = request(fixture.side({{"\xE3\x81\x88", 40}, {"\xE3\x81\x88", 43}, {"\xE6\xB5\xB7", 60}}));
    uncut.cutIndex = std::nullopt;
    EXPECT_EQ(deduplicate(uncut), (SeamResult{1, 0}));
}

TEST_F(WindowSeamDeduplication, ComparesNothingThatDisagreesInLength) {
    const auto previous = fixture.side({{W "a", 10}, {W "b", 20}, {W "c", 30}});
    auto shortFrames = previous.frames;
    shortFrames.pop_back();
    // Without a cut (as after a reset with such frames) the repetition search
    // goes by ids alone.
    auto request = seam(previous, fixture.side({{W "b", 90}, {W "c", 95}, {W "d", 99}}), 0, true);
    request.previousTimestamps = std::span<const std::int64_t>(shortFrames);
    EXPECT_EQ(deduplicate(request), (SeamResult{2, 0}));
    // A cut with such frames reconciles nothing and keeps the old trailing
    // word out of the search.
    request.cutIndex = 2;
    EXPECT_EQ(deduplicate(request), (SeamResult{0, 0}));
    request.tokens = {};
    request.timestamps = {};
    EXPECT_EQ(deduplicate(request), (SeamResult{0, 0}));
}

}  // namespace
}  // namespace sonvex::WindowSeam
