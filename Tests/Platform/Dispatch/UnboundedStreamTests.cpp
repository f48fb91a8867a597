// The unbounded hand-over stream: order, how an error ends it for each
// delivery rule, the reader leaving, and a waiting reader woken or stopped.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "Platform/Dispatch/UnboundedStream.hpp"

namespace platform {
namespace {

// For each delivery rule the stream gets two values and then an error; with afterQueuedValues the
// reader still gets 1 and 2 before the throw, while with immediately the first next() throws and
// the queued values are never read.
TEST(UnboundedStream, AnErrorComesAfterTheQueuedValuesOrAtOnce) {
    for (const auto delivery :
         {UnboundedStream<int>::ErrorDelivery::afterQueuedValues, UnboundedStream<int>::ErrorDelivery::immediately}) {
        UnboundedStream<int> stream(delivery);
        EXPECT_FALSE(stream.offer(1));
        EXPECT_FALSE(stream.offer(2));
        stream.finish(std::make_exception_ptr(std::runtime_error("boom")));
        // The error from the first finish is what next() later throws; this plain finish changes
        // nothing.
        stream.finish();  // only the first finish counts
        EXPECT_TRUE(stream.isTerminated());
        // Once terminated, offer returns true, where it returned false while the stream was open.
        EXPECT_TRUE(stream.offer(3));
        if (delivery == UnboundedStream<int>::ErrorDelivery::afterQueuedValues) {
            EXPECT_EQ(stream.next(), 1);
            EXPECT_EQ(stream.next(), 2);
        }
        EXPECT_THROW((void)stream.next(), std::runtime_error);
    }
}

// Only the reader's destruction ends the stream here: it stays open while the reader lives, and
// offer turns to true once the reader's scope has closed.
TEST(UnboundedStream, DroppingTheReaderTellsTheProducer) {
    auto stream = std::make_shared<UnboundedStream<int>>();
    {
        StreamReader<int> reader(stream);
        EXPECT_FALSE(stream->offer(1));
        EXPECT_EQ(reader.next(), 1);
        EXPECT_FALSE(stream->isTerminated());
    }
    EXPECT_TRUE(stream->isTerminated());
    EXPECT_TRUE(stream->offer(2));
}

// next() blocks until the producer's value arrives about 20 ms later and returns nullopt after a
// plain finish; a stream that never gets a value is left only through the stop token, as
// CancellationError.
TEST(UnboundedStream, AWaitingReaderIsWokenByAValueAndStoppedByItsToken) {
    UnboundedStream<int> stream;
    std::jthread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stream.offer(7);
        stream.finish();
    });
    EXPECT_EQ(stream.next(), 7);
    EXPECT_EQ(stream.next(), std::nullopt);

    UnboundedStream<int> idle;
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    EXPECT_THROW((void)idle.next(stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace platform
