// The punctuation commit layer: what each partial text commits, the commits
// at an end of utterance and on request, the debounce timer and what
// supersedes it, and the timeouts it refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "SonvexAudio/StreamingRecognition/PunctuationCommitLayer.hpp"
#include "Tests/Support/Log/LogCapture.hpp"

namespace sonvex {
namespace {

using namespace std::chrono_literals;

// The commit marks shared by the layers below that do not name their own.
const std::vector<std::string> marks = {".", "?", "!"};

// Collects what the callback receives and lets a test wait for it.
struct Received {
    // Guards updates, because debounce commits call back from the timer's thread while the test
    // thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CommitLayerUpdate> updates;

    PunctuationCommitLayer::UpdateCallback callback() {
        return [this](const CommitLayerUpdate& update) {
            std::lock_guard lock(mutex);
            updates.push_back(update);
            // Wakes waitFor, which rechecks the count under the lock.
            changed.notify_all();
        };
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        // The predicate form handles spurious wakeups and returns false on timeout, so a missing
        // update fails the ASSERT instead of hanging.
        return changed.wait_for(lock, timeout, [&] { return updates.size() >= count; });
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return updates.size();
    }
};

TEST(PunctuationCommitLayer, EachPartialTextCommitsUpToItsLastMark) {
    struct Case {
        std::string text, committed, ghost;
        std::optional<std::string> mark;
    };
    // A commit runs through the last mark and the blanks after it, and a space is added when none
    // follows, as in "Hi." becoming "Hi. ". The reason names the last mark, which is "!" in the
    // "Why? Because!" case.
    const Case cases[] = {
        {"Hello world. How are", "Hello world. ", "How are", "."},
        {"Hi.There", "Hi. ", "There", "."},
        {"Done!", "Done! ", "", "!"},
        {"Wait...  ok", "Wait...  ", "ok", "."},
        {"Why? Because! Then", "Why? Because! ", "Then", "!"},
        {"tab?\tnext", "tab?\t", "next", "?"},
        {"no marks here", "", "no marks here", std::nullopt},
        {"", "", "", std::nullopt},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.text);
        // A 60 s debounce cannot fire during the test, so each call yields exactly one callback.
        PunctuationCommitLayer layer(60, marks, true);
        Received received;
        layer.setUpdateCallback(received.callback());
        const CommitLayerUpdate update = layer.processPartialText(each.text);
        EXPECT_EQ(update.committedText, each.committed);
        EXPECT_EQ(update.ghostText, each.ghost);
        EXPECT_EQ(update.totalText, each.committed + each.ghost);
        if (each.mark) {
            EXPECT_EQ(update.lastCommitReason, CommitReason::punctuation(*each.mark));
        } else {
            EXPECT_EQ(update.lastCommitReason, std::nullopt);
        }
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received.updates[0].totalText, update.totalText);
    }
}

TEST(PunctuationCommitLayer, CommitsAtAnEndOfUtteranceOnRequestAndReset) {
    PunctuationCommitLayer layer(60, marks, true);
    Received received;
    layer.setUpdateCallback(received.callback());
    // With nothing pending, an end of utterance commits nothing, yet it still reports
    // endOfUtterance as its reason.
    EXPECT_EQ(layer.processEOU().committedText, "");
    EXPECT_EQ(layer.processEOU().lastCommitReason, CommitReason::endOfUtterance());
    layer.processPartialText("hello");
    auto update = layer.manualCommit();
    EXPECT_EQ(update.committedText, "hello");
    EXPECT_EQ(update.lastCommitReason, CommitReason::manualCommit());
    layer.processPartialText("world");
    update = layer.manualCommit();
    // The manual commit joins the new text to the committed text with a space.
    EXPECT_EQ(update.committedText, "hello world");
    EXPECT_EQ(update.ghostText, "");
    EXPECT_EQ(update.totalText, "hello world");
    layer.processPartialText("Ok. more");
    update = layer.processEOU();
    // Here the end-of-utterance commit appends "Ok. more" with no blank in between.
    EXPECT_EQ(update.committedText, "hello worldOk. more");
    layer.reset();
    // Nine callbacks: two EOUs, a partial, a manual commit, a partial, a manual commit, a partial,
    // an EOU and the reset.
    ASSERT_EQ(received.size(), 9u);
    EXPECT_EQ(received.updates.back().totalText, "");
    EXPECT_EQ(received.updates.back().lastCommitReason, std::nullopt);
    EXPECT_EQ(layer.manualCommit().committedText, "");

    // Marks are whole characters compared canonically: "é" precomposed is
    // the mark "e" + U+0301.
    PunctuationCommitLayer accents(60, {"e\u0301"}, true);
    EXPECT_EQ(accents.processPartialText("caf\u00e9 au lait").committedText, "caf\u00e9 ");
    EXPECT_EQ(CommitReason::punctuation("\u00e9"), CommitReason::punctuation("e\u0301"));
    EXPECT_NE(CommitReason::punctuation("."), CommitReason::punctuation("!"));
    EXPECT_NE(CommitReason::manualCommit(), CommitReason::endOfUtterance());
}

TEST(PunctuationCommitLayer, TheNewestDebounceCommitsTheGhostText) {
    // The debounce is 0.005 s, that is 5 ms.
    PunctuationCommitLayer layer(0.005, marks, true);
    Received received;
    layer.setUpdateCallback(received.callback());
    layer.processPartialText("Intro.");
    layer.processPartialText("no marks here");
    // Three updates are expected: one for each partial text and one debounce commit.
    ASSERT_TRUE(received.waitFor(3, 5s));
    const CommitLayerUpdate fired = received.updates[2];
    // The ghost text is appended after the committed "Intro. ".
    EXPECT_EQ(fired.committedText, "Intro. no marks here");
    EXPECT_EQ(fired.ghostText, "");
    EXPECT_EQ(fired.lastCommitReason, CommitReason::debounceTimeout());
    // The committed text ended in a blank: none is added.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(received.size(), 3u);
}

TEST(PunctuationCommitLayer, WhatSupersedesAPendingTimer) {
    // A timer of 50 ms that a newer call supersedes never commits.
    const std::vector<std::function<void(PunctuationCommitLayer&)>> supersede = {
        [](PunctuationCommitLayer& layer) { layer.processPartialText("Now done."); },
        [](PunctuationCommitLayer& layer) { layer.manualCommit(); },
        [](PunctuationCommitLayer& layer) { layer.processEOU(); },
        [](PunctuationCommitLayer& layer) { layer.reset(); },
    };
    for (std::size_t index = 0; index < supersede.size(); ++index) {
        SCOPED_TRACE(index);
        // A 50 ms timer, waited on for 150 ms, three times as long, leaves room for a stale commit
        // to show.
        PunctuationCommitLayer layer(0.05, marks, true);
        Received received;
        layer.setUpdateCallback(received.callback());
        layer.processPartialText("pending");
        supersede[index](layer);
        std::this_thread::sleep_for(150ms);
        // Only the "pending" update and the superseding call's update arrive.
        EXPECT_EQ(received.size(), 2u);
        for (const auto& update : received.updates) EXPECT_NE(update.lastCommitReason, CommitReason::debounceTimeout());
    }
    // A newer partial text restarts the quiet period; only its timer fires.
    PunctuationCommitLayer layer(0.05, marks, true);
    Received received;
    layer.setUpdateCallback(received.callback());
    layer.processPartialText("first");
    layer.processPartialText("second");
    ASSERT_TRUE(received.waitFor(3, 5s));
    // Only "second" is committed, because the first partial's timer was superseded.
    EXPECT_EQ(received.updates[2].committedText, "second");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(received.size(), 3u);

    // Without commitOnTimeout no timer commits; a dropped layer's timer
    // does nothing.
    PunctuationCommitLayer quiet(0.001, marks, false);
    Received none;
    quiet.setUpdateCallback(none.callback());
    quiet.processPartialText("kept as ghost");
    std::this_thread::sleep_for(50ms);
    // Only the partial's update arrives.
    EXPECT_EQ(none.size(), 1u);
    Received dropped;
    {
        PunctuationCommitLayer brief(0.05, marks, true);
        brief.setUpdateCallback(dropped.callback());
        brief.processPartialText("gone");
    }
    std::this_thread::sleep_for(100ms);
    // The layer is destroyed while its timer is pending, and no commit arrives afterwards.
    EXPECT_EQ(dropped.size(), 1u);
}

// A callback that throws: the caller of an operation gets the failure; on
// the timer's thread it is logged, the text stays committed and the layer
// (timer included) goes on.
TEST(PunctuationCommitLayer, ACallbackThatThrowsLeavesTheLayerUsable) {
    testing::LogCapture log;
    PunctuationCommitLayer layer(0.005, marks, true);
    Received received;
    // Atomic, because the throwing callback decrements it on the timer's thread while the test
    // thread polls it.
    std::atomic<int> failures{2};
    layer.setUpdateCallback([&](const CommitLayerUpdate& update) {
        if (failures > 0 && update.lastCommitReason == CommitReason::debounceTimeout()) {
            --failures;
            throw std::runtime_error("listener gone");
        }
        received.callback()(update);
    });
    layer.processPartialText("first words");
    // Polls for up to 500 × 10 ms = 5 s until the first debounce commit has thrown.
    for (int waited = 0; failures > 1 && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(failures, 1);
    // The text from the failed debounce commit stays committed.
    EXPECT_EQ(layer.manualCommit().committedText, "first words");
    layer.processPartialText("more");
    for (int waited = 0; failures > 0 && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(failures, 0);
    layer.processPartialText("last");
    // Five updates arrive: three partials, the manual commit and the final debounce. The two
    // debounce updates that threw never reach received.
    ASSERT_TRUE(received.waitFor(5, 5s));
    EXPECT_EQ(received.updates[4].committedText, "first words more last");
    EXPECT_EQ(received.updates[4].lastCommitReason, CommitReason::debounceTimeout());
    EXPECT_EQ(log.messages("PunctuationCommitLayer"),
              std::vector<std::string>(2, "Update callback failed on a debounce commit: listener gone"));

    layer.setUpdateCallback([](const CommitLayerUpdate&) { throw std::runtime_error("caller sees it"); });
    EXPECT_THROW(layer.processEOU(), std::runtime_error);
}

TEST(PunctuationCommitLayer, RefusesATimeoutItCannotWaitFor) {
    // Negative, infinite and NaN timeouts are refused, and so is 2e10. Zero and 1.8e10 are
    // accepted, so the upper limit lies between 1.8e10 and 2e10 seconds.
    for (const double timeout : {-0.001, std::numeric_limits<double>::infinity(), std::nan(""), 2e10}) {
        SCOPED_TRACE(timeout);
        EXPECT_THROW(PunctuationCommitLayer(timeout, marks, true), PunctuationCommitLayerError);
    }
    EXPECT_NO_THROW(PunctuationCommitLayer(0, marks, true));
    EXPECT_NO_THROW(PunctuationCommitLayer(1.8e10, marks, true));
}

}  // namespace
}  // namespace sonvex
