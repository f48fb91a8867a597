// The token-revision lineage: what a window's revision must satisfy, what a
// refused one leaves, and the terminal revision.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SonvexAudio/StreamingRecognition/SlidingWindowTokenStream.hpp"

namespace sonvex {
namespace {

using WindowRevision = SlidingWindowTokenCursor::WindowRevision;

// Every token has the text "t", ends 0.08 s after its start and has confidence 0.9 unless given,
// so the lineage cases differ only in id, start and confidence.
TokenTiming timing(int id, double start, float confidence = 0.9f) {
    return {.token = "t", .tokenId = id, .startTime = start, .endTime = start + 0.08, .confidence = confidence};
}

// A cursor after one window of four tokens, two of them stable, over
// 0 ..< 208000 with its chunk 0 ..< 176000.
SlidingWindowTokenCursor afterFirstWindow() {
    // The fresh cursor holds no tokens, so previous and retained must both be 0 here; the false
    // flag is the confirmation passed on to the update.
    SlidingWindowTokenCursor cursor = SlidingWindowTokenCursor::fresh();
    const auto update =
        cursor.makeWindowUpdate({.previous = 0,
                                 .retained = 0,
                                 .stable = 2,
                                 .windowStartSample = 0,
                                 .windowEnd = 208000,
                                 .centreStart = 0,
                                 .centreEnd = 176000},
                                {timing(1, 0.1), timing(2, 0.2), timing(3, 0.3), timing(4, 0.4)}, false);
    // The first window gets ordinal 1, and the cursor now counts the four tokens with a stable
    // prefix of two.
    EXPECT_EQ(update.revision.ordinal, 1);
    EXPECT_EQ(update.revision.previousTokenCount, 0);
    EXPECT_EQ(update.revision.retainedTokenCount, 0);
    EXPECT_EQ(cursor.count, 4);
    EXPECT_EQ(cursor.stable, 2);
    return cursor;
}

// This is the valid second window for afterFirstWindow. previous 4 matches the cursor's count,
// retained 2 is not below the stable prefix of 2, and stable 3 is neither below 2 nor past the new
// list of 2 + 2 = 4 tokens. The window start is not negative, and the chunk starts where the first
// one ended, at 176000.
TEST(SlidingWindowTokenCursor, AWindowRevisionMustContinueTheLineage) {
    const WindowRevision second{.previous = 4,
                                .retained = 2,
                                .stable = 3,
                                .windowStartSample = 144000,
                                .windowEnd = 384000,
                                .centreStart = 176000,
                                .centreEnd = 352000};
    // holds is whether makeWindowUpdate must accept the case; each refused one alters this valid
    // revision or its tokens in the named way.
    struct Case {
        const char* name;
        WindowRevision window;
        std::vector<TokenTiming> tokens;
        bool holds;
    };
    // Copies the valid revision and applies one mutation, so a refused case differs from a known
    // good one only in the fields it names.
    const auto with = [&second](auto change) {
        WindowRevision changed = second;
        change(changed);
        return changed;
    };
    // Two finite tokens with rising start times and confidence 0.9, the token list that satisfies
    // every per-token rule.
    const std::vector<TokenTiming> two = {timing(7, 9.5), timing(8, 9.7)};
    const Case cases[] = {
        {"two tail tokens decoded again", second, two, true},
        {"another previous count", with([](auto& w) { w.previous = 5; }), two, false},
        {"more retained than there were", with([](auto& w) { w.retained = 5; }), two, false},
        {"retained below the stable prefix", with([](auto& w) { w.retained = 1; }), two, false},
        {"stable count going back", with([](auto& w) { w.stable = 1; }), two, false},
        {"stable past the new list", with([](auto& w) { w.stable = 5; }), two, false},
        {"negative window start", with([](auto& w) { w.windowStartSample = -1; }), two, false},
        {"chunk before the window", with([](auto& w) {
             w.centreStart = 100000;
             w.windowStartSample = 144000;
         }),
         two, false},
        {"chunk going back", with([](auto& w) { w.centreEnd = 170000; }), two, false},
        {"a negative start time", second, {timing(7, -0.1), timing(8, 9.7)}, false},
        {"a confidence above 1", second, {timing(7, 9.5, 1.5f), timing(8, 9.7)}, false},
        {"a confidence that is not a number", second, {timing(7, 9.5, std::nanf("")), timing(8, 9.7)}, false},
        {"an infinite end",
         second,
         {{.tokenId = 7, .startTime = 9.5, .endTime = std::numeric_limits<double>::infinity()}},
         false},
        {"start times going back", second, {timing(7, 9.7), timing(8, 9.5)}, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Each case starts from its own first-window cursor, so a refused call cannot leave state
        // behind for the next case.
        SlidingWindowTokenCursor cursor = afterFirstWindow();
        const SlidingWindowTokenCursor before = cursor;
        if (each.holds) {
            // The true flag comes back as isConfirmed, and the revision keeps the job, carries
            // previous 4 and retained 2, and takes the next ordinal.
            const auto update = cursor.makeWindowUpdate(each.window, each.tokens, true);
            EXPECT_EQ(update.revision.jobID, before.jobID);
            EXPECT_EQ(update.revision.ordinal, 2);
            EXPECT_EQ(update.revision.previousTokenCount, 4);
            EXPECT_EQ(update.revision.retainedTokenCount, 2);
            EXPECT_EQ(update.revision.stableTokenCount, 3);
            EXPECT_EQ(update.revision.window, (SampleRange{144000, 384000}));
            EXPECT_EQ(update.revision.center, (SampleRange{176000, 352000}));
            EXPECT_TRUE(update.isConfirmed);
            // The count stays at 4 because the 2 retained tokens plus the 2 new ones give 4.
            EXPECT_EQ(cursor.count, 4);
        } else {
            // A refusal must be thrown with the invalidLineage kind; a returned update is itself a
            // failure.
            try {
                (void)cursor.makeWindowUpdate(each.window, each.tokens, true);
                ADD_FAILURE() << "accepted";
            } catch (const SlidingWindowTokenStreamError& error) {
                EXPECT_EQ(error, SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Kind::invalidLineage));
            }
            // A refused revision leaves the ordinal, the token count and the chunk exactly as they
            // were before the call.
            EXPECT_EQ(cursor.ordinal, before.ordinal);
            EXPECT_EQ(cursor.count, before.count);
            EXPECT_EQ(cursor.center, before.center);
        }
    }
}

// On a fresh cursor the terminal revision has ordinal 1, all counts zero, empty ranges and the
// final flag set. It carries no tokens and is not confirmed.
TEST(SlidingWindowTokenCursor, TheTerminalRevisionClosesTheLineage) {
    SlidingWindowTokenCursor empty = SlidingWindowTokenCursor::fresh();
    const auto first = empty.makeTerminalUpdate();
    EXPECT_EQ(first.revision, (SlidingWindowTokenRevision{empty.jobID, 1, 0, 0, 0, {}, {}, true}));
    EXPECT_TRUE(first.tokens.empty());
    EXPECT_FALSE(first.isConfirmed);
    // After the terminal revision the lineage is closed, so both a second terminal update and any
    // window update throw.
    EXPECT_THROW((void)empty.makeTerminalUpdate(), SlidingWindowTokenStreamError);
    EXPECT_THROW((void)empty.makeWindowUpdate({}, {}, false), SlidingWindowTokenStreamError);

    SlidingWindowTokenCursor cursor = afterFirstWindow();
    // The terminal revision after one window keeps all 4 tokens (previous, retained and stable all
    // 4) and repeats the last window and chunk; the cursor's stable count rises to 4.
    const auto terminal = cursor.makeTerminalUpdate();
    EXPECT_EQ(terminal.revision,
              (SlidingWindowTokenRevision{cursor.jobID, 2, 4, 4, 4, {0, 208000}, {0, 176000}, true}));
    EXPECT_EQ(cursor.stable, 4);

    SlidingWindowTokenCursor exhausted = SlidingWindowTokenCursor::fresh();
    // With the ordinal at the largest int64 the next ordinal cannot be formed, and the terminal
    // update throws.
    exhausted.ordinal = std::numeric_limits<std::int64_t>::max();
    EXPECT_THROW((void)exhausted.makeTerminalUpdate(), SlidingWindowTokenStreamError);
    // Each fresh cursor gets its own job ID.
    EXPECT_NE(SlidingWindowTokenCursor::fresh().jobID, SlidingWindowTokenCursor::fresh().jobID);
}

}  // namespace
}  // namespace sonvex
