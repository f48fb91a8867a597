/*
 * Tests how ChunkProcessor::scheduleWindows hands planned windows to a pool of decode workers and
 * collects their results. A Harness wires a JournalledSource into a processor and routes the
 * scheduler's progress and result callbacks into vectors and a shared Journal. Each test can then
 * check, across threads, the order of reads, decodes and handled results. The cases cover serial
 * decoding on one worker, concurrent dispatch with results stored by window index, one window per
 * worker at a time, failure and cancellation, and a zero-length window.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"

namespace sonvex {
namespace {

using namespace std::chrono_literals;
using Window = ChunkProcessor::PlannedWindow;

// What happened, in order, across the scheduler and its tasks.
class Journal {
public:
    void note(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        // notify_all rather than notify_one, since several waiters may each wait for a different
        // event.
        changed_.notify_all();
    }
    // Waits (bounded, so a wrong scheduler fails instead of hanging) until
    // `event` has been noted; false when it never came or the stop came first.
    bool waitFor(const std::string& event, std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        // With a stop token, wait_for also returns once the stop is requested, giving the
        // predicate's value then: false unless the event had already been noted.
        return changed_.wait_for(lock, stop, 10s,
                                 [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    // condition_variable_any, because only it has the wait_for overload that takes a stop_token.
    std::condition_variable_any changed_;
    std::vector<std::string> events_;
};

// A sample source that notes every read by its offset.
class JournalledSource final : public AudioSampleSource {
public:
    JournalledSource(std::int64_t count, Journal& journal, std::int64_t failAt = -1)
        : count_(count), journal_(journal), failAt_(failAt) {}
    std::int64_t sampleCount() const override { return count_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        // Throws before noting, so a failed read leaves no "read" event in the journal.
        if (offset == failAt_) throw std::runtime_error("read failed");
        journal_.note("read " + std::to_string(offset));
        // Fills only as many samples as contractRange reports for the request, so a read past the
        // end writes no more than the source holds.
        std::fill(destination, destination + contractRange(count_, offset, count).count, 0.25f);
    }

private:
    std::int64_t count_;
    // Held by reference: the journal must outlive the source, which Harness ensures by declaring
    // the journal before the processor.
    Journal& journal_;
    std::int64_t failAt_;
};

// The v2 plan of 480000 samples: windows ending at 238080, 444160 and 480000.
ChunkProcessor::WindowPlan planOf(const ChunkProcessor& processor) {
    // v2 with mel context gives windows of 238080 samples on a 206080 stride with 1280 samples of
    // context, so the reads start at 0, 204800 and 410880.
    const auto geometry = processor.windowGeometry(true, AsrModelVersion::v2);
    return processor.planWindows(processor.fixedChunkStarts(geometry.stride), geometry, processor.totalSamples, false,
                                 false);
}

ChunkProcessor::TaskResult resultOf(const Window& window, std::size_t worker) {
    // The first token's value is index + 1, so a test can tell which window filled each result
    // slot; start / 1280 gives the start in 1280-sample frames, e.g. 206080 / 1280 = 161.
    return {window.index, {{static_cast<int>(window.index) + 1, window.start / 1280, 1.0f, 1}}, worker};
}

struct Harness {
    // Must stay above processor: members are built in declaration order, and the processor's
    // source keeps a reference to this journal.
    Journal journal;
    ChunkProcessor processor;
    ChunkProcessor::WindowResults results;
    std::vector<double> fractions;
    std::vector<std::int64_t> handled;

    explicit Harness(std::int64_t samples = 480000, std::int64_t failAt = -1)
        : processor(std::make_shared<JournalledSource>(samples, journal, failAt)) {}

    void schedule(std::size_t workers, const ChunkProcessor::WindowDecode& decode, std::stop_token stop = {}) {
        schedule(planOf(processor), workers, decode, stop);
    }
    void schedule(const ChunkProcessor::WindowPlan& plan, std::size_t workers,
                  const ChunkProcessor::WindowDecode& decode, std::stop_token stop = {}) {
        processor.scheduleWindows(
            plan, workers, decode, [this](double fraction) { fractions.push_back(fraction); },
            [this](const ChunkProcessor::TaskResult& result) {
                handled.push_back(result.index);
                journal.note("handled " + std::to_string(result.index));
            },
            results, stop);
    }
};

TEST(WindowScheduling, APoolOfOneDecodesWindowAfterWindow) {
    Harness run;
    run.schedule(1, [&run](const Window& window, std::vector<float> samples, std::size_t worker, std::stop_token) {
        // Each window receives audioEnd − readStart samples, its context included: 238080, 239360
        // and 69120 for the three windows.
        EXPECT_EQ(static_cast<std::int64_t>(samples.size()), window.audioEnd - window.readStart());
        run.journal.note("decode " + std::to_string(window.index) + " on " + std::to_string(worker));
        return resultOf(window, worker);
    });
    // With one worker, each window's read, decode and handling finish before the next window's
    // read begins.
    EXPECT_EQ(run.journal.events(),
              (std::vector<std::string>{"read 0", "decode 0 on 0", "handled 0", "read 204800", "decode 1 on 0",
                                        "handled 1", "read 410880", "decode 2 on 0", "handled 2"}));
    ASSERT_EQ(run.results.size(), 3u);
    for (std::int64_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(run.results[static_cast<std::size_t>(i)]);
        EXPECT_EQ(run.results[static_cast<std::size_t>(i)]->front().token, i + 1);
    }
    // The last window triggers no progress report.
    ASSERT_EQ(run.fractions.size(), 2u);
    // 238080 / 480000 = 0.496: each report is a finished window's audioEnd over the total sample
    // count.
    EXPECT_DOUBLE_EQ(run.fractions[0], 0.496);
    EXPECT_DOUBLE_EQ(run.fractions[1], 444160.0 / 480000.0);
}

TEST(WindowScheduling, AWidePoolDispatchesEveryWindowAndStoresResultsByIndex) {
    Harness run;
    std::atomic<std::size_t> highestWorker = 0;
    run.schedule(4, [&](const Window& window, std::vector<float>, std::size_t worker, std::stop_token) {
        // Raised in one step: workers start at once, and a plain load then
        // store lets a lower index overwrite a higher one.
        for (std::size_t seen = highestWorker; seen < worker && !highestWorker.compare_exchange_weak(seen, worker);) {}
        run.journal.note("started " + std::to_string(window.index));
        // Every window is in flight before any finishes; they finish last
        // window first.
        EXPECT_TRUE(run.journal.waitFor("started 2"));
        if (window.index < 2) {
            EXPECT_TRUE(run.journal.waitFor("handled " + std::to_string(window.index + 1)));
        }
        return resultOf(window, worker);
    });
    // Results are handled in completion order, 2, 1, 0, while each is stored in the slot of its
    // own window index.
    EXPECT_EQ(run.handled, (std::vector<std::int64_t>{2, 1, 0}));
    // Three windows occupy only workers 0 to 2 of the four.
    EXPECT_EQ(highestWorker, 2u);
    for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(run.results[static_cast<std::size_t>(i)]->front().token, i + 1);
}

TEST(WindowScheduling, NoWorkerDecodesTwoWindowsAtOnceAndIdleWorkersQueueUp) {
    // Twelve windows of 1280 samples on two workers.
    Harness run(12 * 1280);
    ChunkProcessor::WindowPlan plan;
    for (std::int64_t i = 0; i < 12; ++i) {
        plan.windows.push_back({i, i * 1280, 0, 0, (i + 1) * 1280, (i + 1) * 1280, i == 11});
    }
    std::mutex mutex;
    std::vector<int> busy(2, 0);
    std::vector<std::size_t> workerOfWindow(12, 99);
    bool overlapped = false;
    run.schedule(plan, 2, [&](const Window& window, std::vector<float>, std::size_t worker, std::stop_token) {
        {
            std::lock_guard lock(mutex);
            // A count above one means this worker was handed a second window before its first
            // decode returned.
            overlapped = overlapped || ++busy[worker] > 1;
            workerOfWindow[static_cast<std::size_t>(window.index)] = worker;
        }
        // Sleeps of 0 to 2 ms, chosen by index, vary which worker frees up first.
        std::this_thread::sleep_for(std::chrono::milliseconds(window.index % 3));
        std::lock_guard lock(mutex);
        --busy[worker];
        return resultOf(window, worker);
    });
    EXPECT_FALSE(overlapped);
    // The first two windows go to the workers in order.
    EXPECT_EQ(workerOfWindow[0], 0u);
    EXPECT_EQ(workerOfWindow[1], 1u);
    EXPECT_EQ(run.handled.size(), 12u);
    for (const auto& result : run.results) EXPECT_TRUE(result);
}

TEST(WindowScheduling, AFailedWindowCancelsAndAwaitsTheOthers) {
    Harness run;
    std::atomic<int> ended = 0;
    EXPECT_THROW(
        {
            try {
                run.schedule(4,
                             [&](const Window& window, std::vector<float>, std::size_t,
                                 std::stop_token stop) -> ChunkProcessor::TaskResult {
                                 run.journal.note("started " + std::to_string(window.index));
                                 if (window.index == 1) {
                                     EXPECT_TRUE(run.journal.waitFor("started 2"));
                                     throw std::runtime_error("window 1 failed");
                                 }
                                 // Windows 0 and 2 run until they are cancelled.
                                 EXPECT_FALSE(run.journal.waitFor("never", stop));
                                 EXPECT_TRUE(stop.stop_requested());
                                 ++ended;
                                 throw platform::CancellationError();
                             });
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "window 1 failed");
                // Both cancelled tasks had already ended: the scheduler awaits every task, then
                // rethrows window 1's own error rather than a CancellationError.
                EXPECT_EQ(ended, 2);
                throw;
            }
        },
        std::runtime_error);
    // No window returned a result, so the result callback never ran.
    EXPECT_TRUE(run.handled.empty());
}

TEST(WindowScheduling, ReadErrorsAndCancellationEndTheRun) {
    Harness failing(480000, 204800);
    std::atomic<int> decoded = 0;
    const auto decode = [&decoded](const Window& window, std::vector<float>, std::size_t worker, std::stop_token) {
        ++decoded;
        return resultOf(window, worker);
    };
    // The read at 204800 is window 1's, so with one worker only window 0 is decoded before the
    // error ends the run.
    EXPECT_THROW(failing.schedule(1, decode), std::runtime_error);
    EXPECT_EQ(decoded, 1);

    Harness cancelled;
    std::stop_source stop;
    stop.request_stop();
    // A stop requested before scheduling ends the run before any read or decode, leaving the
    // journal empty.
    EXPECT_THROW(cancelled.schedule(2, decode, stop.get_token()), platform::CancellationError);
    EXPECT_EQ(decoded, 1);
    EXPECT_TRUE(cancelled.journal.events().empty());
}

TEST(WindowScheduling, AnEmptySpanStillGetsATask) {
    Harness run(2560);
    ChunkProcessor::WindowPlan plan;
    plan.windows.push_back({0, 0, 0, 0, 2560, 2560, false});
    // start and audioEnd are both 2560, so this window spans zero samples.
    plan.windows.push_back({1, 2560, 0, 0, 2560, 2560, true});
    std::vector<std::size_t> sizes;
    run.schedule(plan, 1, [&](const Window& window, std::vector<float> samples, std::size_t worker, std::stop_token) {
        sizes.push_back(samples.size());
        return ChunkProcessor::TaskResult{window.index, {}, worker};
    });
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2560, 0}));
    // The slot is filled even though the decode returned no tokens.
    ASSERT_TRUE(run.results[1]);
    EXPECT_TRUE(run.results[1]->empty());
}

}  // namespace
}  // namespace sonvex
