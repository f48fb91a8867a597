/*
 * Exercises AudioStream, which collects written samples in a bounded buffer and cuts them into
 * chunks of chunkSize samples. Each new chunk starts skipSize samples after the previous one and
 * carries a start time in seconds. Chunks reach a receiver in three ways: a callback bound with
 * bind runs inside write, bindAsync runs one elsewhere, and readChunkIfAvailable or
 * withChunkIfAvailable poll for them. The tests pin down how sizes come from seconds and when they
 * are rejected, how each startup and chunking strategy picks the next chunk, how timestamped
 * writes fill gaps and replace overlaps, what a full buffer drops, and that concurrent readers
 * take each chunk once.
 */
#include "SonvexAudio/Core/Audio/AudioStream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>

#include "Platform/CoreMedia/SampleBuffer.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/Core/Audio/AudioConverterError.hpp"

namespace sonvex {
namespace {

using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// Samples whose values are their own stream index (exact in float up to 2^24),
// so every chunk shows exactly which samples it holds.
std::vector<float> counting(std::int64_t from, std::int64_t count) {
    std::vector<float> v(static_cast<std::size_t>(count));
    std::iota(v.begin(), v.end(), static_cast<float>(from));
    return v;
}

// Expects `chunk` to be `zeros` zeros followed by the indices first, first + 1, ...
void expectChunk(const std::vector<float>& chunk, std::size_t size, std::size_t zeros, float first) {
    ASSERT_EQ(chunk.size(), size);
    for (std::size_t i = 0; i < size; ++i) {
        // The first `zeros` positions expect silence padding; after that, position i holds first +
        // (i - zeros).
        const float expected = i < zeros ? 0.0f : first + static_cast<float>(i - zeros);
        ASSERT_EQ(chunk[i], expected) << "sample " << i;
    }
}

// Collects chunks from a synchronous callback; the callback captures this, so the Collected must
// outlive the binding.
struct Collected {
    std::vector<AudioStream::Chunk> chunks;
    AudioStream::Callback callback() {
        return [this](std::vector<float> chunk, double time) { chunks.push_back({std::move(chunk), time}); };
    }
};

TEST(AudioStream, SizesFromSeconds) {
    // 1 s chunks advancing 0.5 s at 16 kHz: 8000 samples of each chunk repeat in the next, and the
    // default capacity is chunk plus skip, 16000 + 8000 = 24000.
    AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    EXPECT_EQ(stream.chunkSize(), 16000);
    EXPECT_EQ(stream.skipSize(), 8000);
    EXPECT_EQ(stream.overlapSize(), 8000);
    EXPECT_EQ(stream.capacity(), 24000);
    EXPECT_DOUBLE_EQ(stream.chunkOverlap(), 0.5);

    // With no skip given, the skip equals the chunk, nothing overlaps, and capacity is 16000 +
    // 16000.
    AudioStream noSkip(1.0);
    EXPECT_EQ(noSkip.skipSize(), 16000);
    EXPECT_EQ(noSkip.overlapSize(), 0);
    EXPECT_EQ(noSkip.capacity(), 32000);

    // Halves round away from zero: 0.00003125 s x 16000 = 0.5 -> 1 sample.
    EXPECT_EQ(AudioStream(0.00003125).chunkSize(), 1);
}

TEST(AudioStream, RejectsInvalidSettings) {
    using Kind = AudioStreamError::Kind;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double duration;
        std::optional<double> skip;
        double rate;
        std::optional<double> capacity;
        Kind kind;
    };
    // Seconds round to samples first, so 0.00002 s × 16000 = 0.32 → 0 samples is rejected both as
    // a chunk and as a skip. A skip longer than the chunk is rejected, and a 0.5 s capacity (8000
    // samples) cannot hold a 16000-sample chunk. NaN or infinite seconds and a zero or negative
    // rate fail as the chunk duration, and a 1e300 s capacity is also expected to fail as
    // bufferTooSmall.
    const Case cases[] = {
        {0.00002, std::nullopt, 16000, std::nullopt, Kind::invalidChunkDuration},
        {1.0, 1.5, 16000, std::nullopt, Kind::invalidChunkSkip},
        {1.0, 0.00002, 16000, std::nullopt, Kind::invalidChunkSkip},
        {1.0, 0.5, 16000, 0.5, Kind::bufferTooSmall},
        {inf, std::nullopt, 16000, std::nullopt, Kind::invalidChunkDuration},
        {nan, std::nullopt, 16000, std::nullopt, Kind::invalidChunkDuration},
        {1.0, nan, 16000, std::nullopt, Kind::invalidChunkSkip},
        {1.0, std::nullopt, 0, std::nullopt, Kind::invalidChunkDuration},
        {1.0, std::nullopt, -16000, std::nullopt, Kind::invalidChunkDuration},
        {1.0, std::nullopt, 16000, 1e300, Kind::bufferTooSmall},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.duration << " s at " << c.rate);
        try {
            AudioStream stream(c.duration, c.skip, 0.0, Chunking::useFixedSkip, Startup::startSilent, c.rate,
                               c.capacity);
            ADD_FAILURE() << "created";
        } catch (const AudioStreamError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
    // what() gives the kind's name.
    EXPECT_STREQ(AudioStreamError(Kind::bufferTooSmall).what(), "bufferTooSmall");
}

TEST(AudioStream, StartupStrategies) {
    {
        SCOPED_TRACE("startSilent");
        // startSilent makes the first chunk due after one skip (8000 samples) and pads it at the
        // front with 8000 zeros; its start time is the stream start 10.0 minus the 0.5 s of
        // padding.
        AudioStream stream(1.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::startSilent);
        // 7999 samples are one short of the skip.
        stream.write(counting(1, 7999));
        EXPECT_FALSE(stream.hasNewChunk());
        EXPECT_FALSE(stream.readChunkIfAvailable());
        stream.write(counting(8000, 1));
        ASSERT_TRUE(stream.hasNewChunk());
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        expectChunk(chunk->chunk, 16000, 8000, 1);
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 9.5);
        // Another 8000 samples make a full chunk of real samples 1...16000 starting at 10.0.
        stream.write(counting(8001, 8000));
        const auto second = stream.readChunkIfAvailable();
        ASSERT_TRUE(second);
        expectChunk(second->chunk, 16000, 0, 1);
        EXPECT_DOUBLE_EQ(second->chunkStartTime, 10.0);
    }
    {
        SCOPED_TRACE("startSilent without overlap waits for a full chunk");
        // With the skip equal to the chunk there is no padding, and the first chunk needs all
        // 16000 samples.
        AudioStream stream(1.0, std::nullopt, 2.0, Chunking::useFixedSkip, Startup::startSilent);
        stream.write(counting(0, 15999));
        EXPECT_FALSE(stream.hasNewChunk());
        stream.write(counting(15999, 1));
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        expectChunk(chunk->chunk, 16000, 0, 0);
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 2.0);
    }
    {
        SCOPED_TRACE("rampUpChunkSize");
        // rampUpChunkSize delivers the first chunk short (8000 samples) instead of padding it. The
        // second is the first full chunk, also from 3.0 s, and later chunks advance by the 0.5 s
        // skip.
        AudioStream stream(1.0, 0.5, 3.0, Chunking::useFixedSkip, Startup::rampUpChunkSize);
        Collected collected;
        stream.bind(collected.callback());
        for (int block = 0; block < 5; ++block) {
            stream.write(counting(block * 8000, 8000));
        }
        ASSERT_EQ(collected.chunks.size(), 5u);
        const std::size_t sizes[] = {8000, 16000, 16000, 16000, 16000};
        const float firsts[] = {0, 0, 8000, 16000, 24000};
        const double times[] = {3.0, 3.0, 3.5, 4.0, 4.5};
        for (std::size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            expectChunk(collected.chunks[i].chunk, sizes[i], 0, firsts[i]);
            EXPECT_DOUBLE_EQ(collected.chunks[i].chunkStartTime, times[i]);
        }
    }
}

TEST(AudioStream, StampedWritesFollowTheStreamClock) {
    // 1 s chunks, no overlap, room for 2 s.
    auto make = [] { return AudioStream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk); };
    {
        SCOPED_TRACE("seamless");
        auto stream = make();
        // A stamp marks the end of its block: 8000 samples stamped 0.5 s cover 0...0.5 s, so the
        // next block stamped 1.0 s follows seamlessly.
        stream.write(counting(0, 8000), 0.5);
        stream.write(counting(8000, 8000), 1.0);
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        expectChunk(chunk->chunk, 16000, 0, 0);
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);
    }
    {
        SCOPED_TRACE("gap of 0.1 s");
        auto stream = make();
        stream.write(counting(0, 8000), 0.5);
        // Stamped 1.1 s, the second block starts at 0.6 s. So 0.1 s (1600 samples) of zeros fill
        // indices 8000...9599, and the block follows from 9600.
        stream.write(counting(8000, 8000), 1.1);
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        ASSERT_EQ(chunk->chunk.size(), 16000u);
        for (std::size_t i = 0; i < 16000; ++i) {
            const float expected = i < 8000 ? static_cast<float>(i) : i < 9600 ? 0.0f : static_cast<float>(i - 1600);
            ASSERT_EQ(chunk->chunk[i], expected) << i;
        }
    }
    {
        SCOPED_TRACE("overlap of 0.1 s");
        auto stream = make();
        stream.write(counting(0, 8000), 0.5);
        // This block covers 0.4...0.9 s, so it replaces the last 1600 samples of the first block
        // from index 6400; the third block then covers 0.9...1.0 s from index 14400.
        stream.write(counting(100000, 8000), 0.9);
        stream.write(counting(200000, 1600), 1.0);
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        ASSERT_EQ(chunk->chunk.size(), 16000u);
        for (std::size_t i = 0; i < 16000; ++i) {
            const float expected = i < 6400    ? static_cast<float>(i)
                                   : i < 14400 ? static_cast<float>(100000 + i - 6400)
                                               : static_cast<float>(200000 + i - 14400);
            ASSERT_EQ(chunk->chunk[i], expected) << i;
        }
    }
    {
        SCOPED_TRACE("overlap reaching before the buffer moves its start earlier");
        auto stream = make();
        // 3200 samples ending at 0.1 s cover -0.1...0.1 s and replace the whole first block; the
        // 12800 after them fill the chunk to exactly 16000 samples, starting from value 50000.
        stream.write(counting(0, 1600), 0.1);
        stream.write(counting(50000, 3200), 0.1);  // starts 0.1 s before the stream did
        stream.write(counting(53200, 12800), 0.9);
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        expectChunk(chunk->chunk, 16000, 0, 50000);
        EXPECT_NEAR(chunk->chunkStartTime, -0.1, 1e-9);
    }
}

TEST(AudioStream, FullBufferKeepsTheNewestSamplesWithTrueTimes) {
    {
        SCOPED_TRACE("fixed skip");
        // Writing 100000 samples at once into a 24000-sample buffer drops the oldest; start times
        // still count the dropped samples, e.g. sample 76000 → 4.75 s.
        AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk);
        stream.write(counting(0, 100000));  // capacity 24000: keeps 76000...99999
        const float firsts[] = {76000, 84000};
        for (float first : firsts) {
            const auto chunk = stream.readChunkIfAvailable();
            ASSERT_TRUE(chunk);
            expectChunk(chunk->chunk, 16000, 0, first);
            EXPECT_DOUBLE_EQ(chunk->chunkStartTime, first / 16000.0);
        }
        // The next chunk would need samples up to 107999.
        EXPECT_FALSE(stream.readChunkIfAvailable());
    }
    {
        SCOPED_TRACE("most recent");
        AudioStream stream(1.0, 0.5, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk);
        stream.write(counting(0, 100000));  // limit = one chunk: keeps 84000...99999
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        expectChunk(chunk->chunk, 16000, 0, 84000);
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 84000 / 16000.0);
        // Only the overlap is kept: the next chunk needs another 8000 samples.
        stream.write(counting(100000, 7999));
        EXPECT_FALSE(stream.hasNewChunk());
        stream.write(counting(107999, 1));
        const auto next = stream.readChunkIfAvailable();
        ASSERT_TRUE(next);
        expectChunk(next->chunk, 16000, 0, 92000);
        EXPECT_DOUBLE_EQ(next->chunkStartTime, 92000 / 16000.0);
    }
    {
        SCOPED_TRACE("unread chunks accumulate until the buffer is full");
        AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk);
        for (int i = 0; i < 5; ++i) {
            stream.write(counting(i * 8000, 8000));
        }
        // 40000 written into 24000: 16000...39999 remain, two chunks due.
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        expectChunk(chunk->chunk, 16000, 0, 16000);
        // The start time 16000 / 16000 = 1.0 s counts the 16000 samples that were dropped.
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 1.0);
        EXPECT_TRUE(stream.readChunkIfAvailable());
        EXPECT_FALSE(stream.readChunkIfAvailable());
    }
}

TEST(AudioStream, DeliveryByStrategy) {
    {
        SCOPED_TRACE("fixed skip delivers every chunk in order");
        // A 0.25 s skip is 4000 samples, and the 10 s capacity means nothing is dropped.
        AudioStream stream(1.0, 0.25, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 10.0);
        Collected collected;
        stream.bind(collected.callback());
        // Chunks that end within the 40000 samples start at 0 through 24000 in steps of 4000,
        // seven in all, and are delivered during this write.
        stream.write(counting(0, 40000));
        ASSERT_EQ(collected.chunks.size(), 7u);  // starts 0, 4000, ..., 24000
        for (std::size_t i = 0; i < 7; ++i) {
            expectChunk(collected.chunks[i].chunk, 16000, 0, static_cast<float>(4000 * i));
        }
    }
    {
        SCOPED_TRACE("most recent delivers the newest chunk only");
        AudioStream stream(1.0, 0.25, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000, 10.0);
        Collected collected;
        stream.bind(collected.callback());
        stream.write(counting(0, 40000));
        // useMostRecent hands over only the newest of those seven, starting at 24000 (1.5 s).
        ASSERT_EQ(collected.chunks.size(), 1u);
        expectChunk(collected.chunks[0].chunk, 16000, 0, 24000);
        EXPECT_DOUBLE_EQ(collected.chunks[0].chunkStartTime, 1.5);
        // One more skip of 4000 samples makes exactly one new chunk due, starting at 28000.
        stream.write(counting(40000, 4000));
        ASSERT_EQ(collected.chunks.size(), 2u);
        expectChunk(collected.chunks[1].chunk, 16000, 0, 28000);
    }
}

TEST(AudioStream, CallbackErrorsAndUnbinding) {
    AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk);
    int calls = 0;
    stream.bind([&](std::vector<float>, double) {
        ++calls;
        throw std::runtime_error("receiver failed");
    });
    // 24000 samples make two chunks due (starts 0 and 8000); the callback's exception leaves write
    // after the first call, so calls is 1.
    EXPECT_THROW(stream.write(counting(0, 24000)), std::runtime_error);
    EXPECT_EQ(calls, 1);
    // The failed chunk is gone; the next one waits for a reader.
    const auto next = stream.readChunkIfAvailable();
    ASSERT_TRUE(next);
    expectChunk(next->chunk, 16000, 0, 8000);

    // A receiver that unbinds itself gets no further chunks from that write.
    AudioStream other(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk);
    int received = 0;
    other.bind([&](std::vector<float>, double) {
        ++received;
        other.unbind();
    });
    other.write(counting(0, 24000));
    EXPECT_EQ(received, 1);
    // The second chunk of that write stays due for polling after unbind.
    EXPECT_TRUE(other.hasNewChunk());

    // withChunkIfAvailable hands the chunk to the body and passes its result on.
    const auto size = other.withChunkIfAvailable([](std::vector<float> chunk, double) { return chunk.size(); });
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, 16000u);
    // The only due chunk was taken above, so an empty result comes back, even for a body that
    // returns nothing.
    EXPECT_FALSE(other.withChunkIfAvailable([](std::vector<float>, double) {}));
    auto failing = [](std::vector<float>, double) -> int { throw std::logic_error("body failed"); };
    EXPECT_FALSE(other.withChunkIfAvailable(failing));  // nothing due: the body does not run
    // 8000 more samples make the chunk starting at 16000 due.
    other.write(counting(24000, 8000));
    // The body's exception propagates, and the chunk it was handed is still consumed.
    EXPECT_THROW(other.withChunkIfAvailable(failing), std::logic_error);
    EXPECT_FALSE(other.hasNewChunk());
}

TEST(AudioStream, PlatformBuffersAreConvertedToTheStreamRate) {
    // 0.1 s at 16 kHz gives 1600-sample chunks; two writes ensure 1600 samples exist even if one
    // converted buffer comes up a frame short.
    AudioStream stream(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // 0.1 s at 48 kHz stereo becomes 1600 samples at 16 kHz (within the
    // resampler's rounding of a frame).
    platform::PCMBuffer stereo(2, 4800, 48000);
    stereo.setFrameLength(4800);
    std::fill_n(stereo.channel(0), 4800, 0.25f);
    std::fill_n(stereo.channel(1), 4800, -0.25f);
    stream.write(stereo);
    stream.write(stereo);
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.size(), 1600u);
    // The test expects the first channel's 0.25 in the middle of the chunk, not the 0.0 that
    // averaging with -0.25 would give.
    EXPECT_NEAR(chunk->chunk[800], 0.25f, 1e-3f);

    // A captured buffer already at the stream's rate and mono goes in as it is.
    AudioStream direct(0.001, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    direct.write(platform::SampleBuffer::fromChannels({counting(0, 16)}, 16000));
    const auto first = direct.readChunkIfAvailable();
    ASSERT_TRUE(first);
    expectChunk(first->chunk, 16, 0, 0);

    // Audio that cannot be converted writes nothing.
    const platform::SampleBuffer formatless(std::nullopt, {}, 10);
    EXPECT_THROW(direct.write(formatless), AudioConverterError);
    EXPECT_FALSE(direct.hasNewChunk());
}

TEST(AudioStream, AsynchronousReceiverGetsEveryChunk) {
    // Half-second chunks of 8000 samples with no overlap: 32000 samples yield four chunks at 0,
    // 0.5, 1.0 and 1.5 s.
    AudioStream stream(0.5, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 10.0);
    std::mutex mutex;
    std::condition_variable done;
    std::vector<double> times;
    // The callback runs off the writing thread, so results are guarded by the mutex and the
    // waiting thread is woken on every call.
    stream.bindAsync(TaskPriority::utility, [&](std::vector<float> chunk, double time) {
        std::lock_guard guard(mutex);
        if (chunk.size() == 8000) {
            times.push_back(time);
        }
        done.notify_all();
    });
    stream.write(counting(0, 32000));
    std::unique_lock guard(mutex);
    ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(10), [&] { return times.size() == 4; }));
    // Asynchronous calls may finish in any order, so times are sorted before comparing.
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, (std::vector<double>{0.0, 0.5, 1.0, 1.5}));
}

TEST(AudioStream, ConcurrentWritersAndReadersTakeEachChunkOnce) {
    // Large enough that nothing is dropped: every sample written shows up in
    // exactly the chunks that cover it.
    AudioStream stream(0.01, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 100.0);
    constexpr int writers = 4;
    constexpr int blocksPerWriter = 200;
    constexpr int blockSize = 160;  // one chunk each
    std::atomic<int> finished{0};
    std::atomic<std::int64_t> samplesRead{0};
    std::atomic<int> chunksRead{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // Every write is exactly one chunk long, so chunk boundaries always fall between writes
        // whatever the interleaving.
        threads.emplace_back([&, w] {
            for (int b = 0; b < blocksPerWriter; ++b) {
                stream.write(std::vector<float>(blockSize, static_cast<float>(w + 1)));
            }
            ++finished;
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            for (;;) {
                // finished is read before draining, so a reader that sees every writer done still
                // makes one last full drain and misses no chunk.
                const bool last = finished.load() == writers;
                while (auto chunk = stream.readChunkIfAvailable()) {
                    samplesRead += static_cast<std::int64_t>(chunk->chunk.size());
                    ++chunksRead;
                }
                if (last) {
                    return;
                }
                std::this_thread::yield();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Together the two readers take each of the 800 chunks exactly once.
    EXPECT_EQ(chunksRead.load(), writers * blocksPerWriter);
    EXPECT_EQ(samplesRead.load(), std::int64_t{writers} * blocksPerWriter * blockSize);
    EXPECT_FALSE(stream.hasNewChunk());
}

}  // namespace
}  // namespace sonvex
