/*
 * Turns per-frame scores into speech segments in milliseconds. A frame counts as speech when its
 * score is at most speechScoreBound. A running vote over the last voteWindow frames opens a
 * segment at onsetVotes and holds it at stayVotes. A segment closes after endSilenceFrames
 * non-speech frames in a row, at maxSegmentFrames, or at the last frame.
 */
#include "SonvexAudio/VoiceActivity/FsmnSegmentBuilder.hpp"

#include <algorithm>
#include <array>

namespace sonvex {

std::vector<FsmnVadSegment> FsmnSegmentBuilder::segments(std::span<const float> scores) {
    std::vector<FsmnVadSegment> output;
    const auto frames = static_cast<std::int64_t>(scores.size());
    // The ring is never cleared: after a segment closes, the vote of the
    // next frames still includes the frames before it.
    std::array<int, voteWindow> ring{};
    std::size_t oldest = 0;
    int votes = 0;
    bool inSpeech = false;
    std::int64_t start = 0;
    int silence = 0;
    bool previousWasSpeech = false;

    for (std::int64_t frame = 0; frame < frames; ++frame) {
        const int flag = scores[static_cast<std::size_t>(frame)] <= speechScoreBound ? 1 : 0;
        // Keeps votes equal to the sum of the ring by subtracting the flag being overwritten,
        // which is 0 until the window first fills.
        votes += flag - ring[oldest];
        ring[oldest] = flag;
        oldest = (oldest + 1) % ring.size();

        if (!inSpeech) {
            if (votes < onsetVotes) continue;
            inSpeech = true;
            // The start backs up startLookBack frames to catch the onset, clamped at frame 0.
            start = std::max<std::int64_t>(frame - startLookBack, 0);
            silence = 0;
            previousWasSpeech = true;
        } else {
            // The lower stayVotes threshold applies only right after a speech frame. After a
            // non-speech frame, onsetVotes is needed again.
            const bool speech = votes >= (previousWasSpeech ? stayVotes : onsetVotes);
            previousWasSpeech = speech;
            if (speech) {
                silence = 0;
            } else if (silence == endSilenceFrames - 1) {
                output.push_back({start * frameMs, (frame - endLookBack) * frameMs});
                inSpeech = false;
                continue;
            } else {
                ++silence;
            }
        }
        // Forces a split once the segment spans maxSegmentFrames. The next segment must reach
        // onsetVotes again, and its start backs up by startLookBack.
        if (frame - start >= maxSegmentFrames) {
            output.push_back({start * frameMs, frame * frameMs});
            inSpeech = false;
        } else if (frame == frames - 1) {
            // A segment still open at the last frame ends one frame past it, at frames * frameMs.
            output.push_back({start * frameMs, frames * frameMs});
        }
    }
    return output;
}

}  // namespace sonvex
