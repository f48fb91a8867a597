#pragma once

#include <exception>
#include <mutex>
#include <optional>

#include "SonvexAudio/BatchTranscription/ProgressStream.hpp"

namespace sonvex {

// The batch recogniser's progress channel: one stream of fractions in
// [0, 1] at a time, opened by makeStream(), advanced by report(), ended by
// finish() or fail(). Its operations run one at a time.
class ProgressEmitter {
public:
    ProgressEmitter() = default;
    // An open stream ends without a final value.
    ~ProgressEmitter();
    ProgressEmitter(const ProgressEmitter&) = delete;
    ProgressEmitter& operator=(const ProgressEmitter&) = delete;

    // The open stream; otherwise opens one, marks the emitter active and
    // sends 0.0 on it first.
    ProgressStream makeStream();
    // While active with an open stream: sends the fraction clamped to [0, 1].
    void report(double fraction);
    // When active: sends 1.0, ends the stream and becomes idle; otherwise nothing.
    void finish();
    // Ends an open stream with the error and becomes idle, active or not.
    void fail(std::exception_ptr error);

    bool isActive() const;
    bool hasStream() const;

private:
    mutable std::mutex mutex_;
    std::optional<ProgressContinuation> continuation_;
    std::optional<ProgressStream> streamStorage_;
    bool isActive_ = false;
};

}  // namespace sonvex
