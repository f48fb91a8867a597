/*
 * Implements the shared queue behind a progress stream. The continuation appends values or marks
 * the end under the state's mutex and then wakes waiters; next pops values in order, blocking
 * until one arrives, the stream ends or a stop is requested.
 */
#include "SonvexAudio/BatchTranscription/ProgressStream.hpp"

namespace sonvex {

std::optional<double> ProgressStream::next(std::stop_token stopToken) {
    std::unique_lock lock(state_->mutex);
    // On a stop request this wait returns with the predicate still false, which falls through to
    // nullopt below.
    state_->changed.wait(lock, stopToken, [this] { return !state_->values.empty() || state_->finished; });
    if (!state_->values.empty()) {
        const double value = state_->values.front();
        state_->values.pop_front();
        return value;
    }
    // The error is kept, so once the queue is drained every later call rethrows it again.
    if (state_->finished && state_->error) std::rethrow_exception(state_->error);
    return std::nullopt;
}

std::pair<ProgressStream, ProgressContinuation> ProgressContinuation::makeStream() {
    auto state = std::make_shared<ProgressStream::State>();
    return {ProgressStream(state), ProgressContinuation(state)};
}

void ProgressContinuation::yield(double value) const {
    {
        std::lock_guard lock(state_->mutex);
        // Values after the end are discarded, so nothing can follow a final 1.0.
        if (state_->finished) return;
        state_->values.push_back(value);
    }
    state_->changed.notify_all();
}

void ProgressContinuation::finish(std::exception_ptr error) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->finished) return;
        state_->finished = true;
        state_->error = std::move(error);
    }
    state_->changed.notify_all();
}

}  // namespace sonvex
