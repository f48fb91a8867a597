/*
 * Maps each window size to its fixed geometry and repository, and keeps a bounded tail of the
 * audio shifts consumed while an end-of-utterance candidate is open.
 */
#include "SonvexAudio/StreamingRecognition/StreamingChunkSize.hpp"

#include <algorithm>

namespace sonvex {

const StreamingChunkGeometry& geometry(StreamingChunkSize size) noexcept {
    static constexpr StreamingChunkGeometry ms160{2560, 1280, 17, 2, 160, 16, "160ms"};
    static constexpr StreamingChunkGeometry ms320{10080, 5120, 64, 4, 630, 9, "320ms"};
    static constexpr StreamingChunkGeometry ms1280{20480, 20480, 129, 16, 1280, 16, "1280ms"};
    // A value matching no case leaves the switch and gets the 1280 ms entry.
    switch (size) {
        case StreamingChunkSize::ms160:
            return ms160;
        case StreamingChunkSize::ms320:
            return ms320;
        case StreamingChunkSize::ms1280:
            break;
    }
    return ms1280;
}

Repo repo(StreamingChunkSize size) noexcept {
    switch (size) {
        case StreamingChunkSize::ms160:
            return Repo::parakeetEou160;
        case StreamingChunkSize::ms320:
            return Repo::parakeetEou320;
        case StreamingChunkSize::ms1280:
            break;
    }
    return Repo::parakeetEou1280;
}

void EouReplayTail::append(std::span<const float> shift) {
    samples.insert(samples.end(), shift.begin(), shift.end());
    shiftLengths.push_back(static_cast<std::int64_t>(shift.size()));
    std::size_t dropShifts = 0;
    std::int64_t dropSamples = 0;
    // Example with maxSamples 3000 and shifts of 1280: a third shift brings the tail to 3840, so
    // the oldest shift is dropped, leaving 2560. A single shift longer than maxSamples is dropped
    // as well, which empties the tail.
    while (static_cast<std::int64_t>(samples.size()) - dropSamples > maxSamples && dropShifts < shiftLengths.size())
        dropSamples += shiftLengths[dropShifts++];
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(dropSamples));
    shiftLengths.erase(shiftLengths.begin(), shiftLengths.begin() + static_cast<std::ptrdiff_t>(dropShifts));
}

void EouReplayTail::clear() {
    samples.clear();
    shiftLengths.clear();
}

}  // namespace sonvex
