#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace sonvex {

// A stream of progress fractions that may end with an error: the consuming
// end of what ProgressEmitter produces. Values are buffered without limit
// until read. Copies of a stream are the same stream (shared state); each
// value is read once, by whichever copy reads it first.
class ProgressStream {
public:
    // The next value; nothing once the stream has finished normally (or the
    // stop token was set while waiting). Rethrows the error the stream
    // finished with, after every value before it has been read.
    std::optional<double> next(std::stop_token stopToken = {});

    // Whether two handles are the same stream.
    bool operator==(const ProgressStream& other) const noexcept { return state_ == other.state_; }

private:
    friend class ProgressContinuation;
    struct State {
        std::mutex mutex;
        std::condition_variable_any changed;
        std::deque<double> values;
        bool finished = false;
        std::exception_ptr error;
    };
    explicit ProgressStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

// The producing end of a ProgressStream. After finish() further calls do
// nothing.
class ProgressContinuation {
public:
    // A new stream and its continuation.
    static std::pair<ProgressStream, ProgressContinuation> makeStream();

    void yield(double value) const;
    // Ends the stream, with the error when one is given.
    void finish(std::exception_ptr error = nullptr) const;

private:
    explicit ProgressContinuation(std::shared_ptr<ProgressStream::State> state) : state_(std::move(state)) {}

    std::shared_ptr<ProgressStream::State> state_;
};

}  // namespace sonvex
