/*
 * Cuts one lane's sample stream into 1600-sample frames and keeps the tail that does not fill a
 * frame in pending_ until later samples complete it. append first completes a pending frame, then
 * copies whole frames straight from the input. flush emits the rest as one short frame, and finish
 * adds a zero-sample closing frame. take and cut both stamp each frame with seq_ and advance
 * first_ by its size, so first_ names the lane index of the next sample to be emitted.
 */
#include "KorvaneAudioKit/Capture/FrameBatcher.hpp"

namespace korvane {

std::vector<AudioFrame> FrameBatcher::append(std::span<const std::int16_t> samples, std::uint64_t index) {
    std::vector<AudioFrame> frames;
    // Only an empty buffer lets the caller's index set first_, since pending samples already fix
    // where the next frame starts.
    if (pending_.empty()) {
        first_ = index;
    }
    // Complete the pending frame first, then cut whole frames straight from
    // the input; only the rest is kept.
    if (!pending_.empty()) {
        // Example: with 1000 samples pending, needed is 600, so a 400-sample call is kept whole in
        // pending_ and returns no frame.
        const std::size_t needed = frameSamples - pending_.size();
        if (samples.size() < needed) {
            pending_.insert(pending_.end(), samples.begin(), samples.end());
            return frames;
        }
        pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(needed));
        samples = samples.subspan(needed);
        frames.push_back(take(frameSamples));
    }
    while (samples.size() >= frameSamples) {
        frames.push_back(cut(samples.first(frameSamples)));
        samples = samples.subspan(frameSamples);
    }
    pending_.assign(samples.begin(), samples.end());
    return frames;
}

std::optional<AudioFrame> FrameBatcher::flush() {
    if (pending_.empty()) {
        return std::nullopt;
    }
    return take(pending_.size());
}

std::vector<AudioFrame> FrameBatcher::finish() {
    std::vector<AudioFrame> frames;
    if (auto rest = flush()) {
        frames.push_back(std::move(*rest));
    }
    // The closing frame takes the next seq and the current first_ but holds no samples.
    frames.push_back(AudioFrame{lane_, seq_, first_, {}});
    ++seq_;
    return frames;
}

AudioFrame FrameBatcher::take(std::size_t count) {
    AudioFrame frame{
        lane_, seq_, first_,
        std::vector<std::int16_t>(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count))};
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    ++seq_;  // wraps at 2^32
    first_ += count;
    return frame;
}

AudioFrame FrameBatcher::cut(std::span<const std::int16_t> samples) {
    AudioFrame frame{lane_, seq_, first_, std::vector<std::int16_t>(samples.begin(), samples.end())};
    ++seq_;
    first_ += samples.size();
    return frame;
}

}  // namespace korvane
