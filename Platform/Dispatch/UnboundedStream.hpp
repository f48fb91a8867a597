#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "Platform/System/PlatformError.hpp"

namespace platform {

// First-in, first-out, unbounded hand-over of values from a producer to one
// reader. The producer never waits. Finishing carries an optional error,
// which the reader gets once the values queued before it are read (or at
// once, with `ErrorDelivery::immediately`); only the first finish counts.
// The reader may leave (cancelReading), which tells the producer through
// offer()'s result and isTerminated() that nobody reads any more.
template <typename T>
class UnboundedStream {
public:
    enum class ErrorDelivery {
        // Values queued before the error are read first.
        afterQueuedValues,
        // An error ends the stream at once; what is queued is dropped.
        immediately,
    };

    explicit UnboundedStream(ErrorDelivery errorDelivery = ErrorDelivery::afterQueuedValues)
        : errorDelivery_(errorDelivery) {}
    UnboundedStream(const UnboundedStream&) = delete;
    UnboundedStream& operator=(const UnboundedStream&) = delete;

    // Queues the value; true when the stream is terminated (finished, or its
    // reader gone) and the value was not queued.
    bool offer(T value) {
        {
            std::lock_guard lock(mutex_);
            if (finished_ || readerGone_) return true;
            queue_.push_back(std::move(value));
        }
        ready_.notify_all();
        return false;
    }

    void finish(std::exception_ptr error = nullptr) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            error_ = std::move(error);
            if (error_ && errorDelivery_ == ErrorDelivery::immediately) queue_.clear();
        }
        ready_.notify_all();
    }

    // The reader will not read any more.
    void cancelReading() {
        {
            std::lock_guard lock(mutex_);
            readerGone_ = true;
            queue_.clear();
        }
        ready_.notify_all();
    }

    // Finished, or its reader gone: nothing offered is queued any more.
    bool isTerminated() const {
        std::lock_guard lock(mutex_);
        return finished_ || readerGone_;
    }

    // The next value; nothing once the stream finished normally. Throws the
    // finishing error, or CancellationError when `stopToken` asks to stop
    // while waiting.
    std::optional<T> next(std::stop_token stopToken = {}) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, stopToken, [&] { return !queue_.empty() || finished_; });
        if (!queue_.empty()) {
            T value = std::move(queue_.front());
            queue_.pop_front();
            return value;
        }
        if (finished_) {
            if (error_) std::rethrow_exception(error_);
            return std::nullopt;
        }
        throw CancellationError();
    }

private:
    const ErrorDelivery errorDelivery_;
    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<T> queue_;
    bool finished_ = false;
    bool readerGone_ = false;
    std::exception_ptr error_;
};

// The reading end of a shared UnboundedStream, as an API hands it out: the
// producer keeps the stream too. Dropping the reader tells the producer that
// nobody reads any more.
template <typename T>
class StreamReader {
public:
    explicit StreamReader(std::shared_ptr<UnboundedStream<T>> stream) : stream_(std::move(stream)) {}
    StreamReader(StreamReader&&) noexcept = default;
    StreamReader& operator=(StreamReader&& other) noexcept {
        if (this != &other) {
            leave();
            stream_ = std::move(other.stream_);
        }
        return *this;
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    ~StreamReader() { leave(); }

    // See UnboundedStream::next.
    std::optional<T> next(std::stop_token stopToken = {}) { return stream_->next(std::move(stopToken)); }
    // Stops reading: the producer's later values are dropped.
    void cancel() { leave(); }

private:
    void leave() {
        if (stream_) stream_->cancelReading();
        stream_.reset();
    }

    std::shared_ptr<UnboundedStream<T>> stream_;
};

}  // namespace platform
