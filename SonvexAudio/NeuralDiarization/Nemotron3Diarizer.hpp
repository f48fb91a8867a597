#pragma once

#include "SonvexAudio/NeuralDiarization/Nemotron3Config.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Models.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3StateUpdater.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3StreamingFrontend.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonvex {

// One run of a speaker slot above the threshold.
struct Nemotron3Segment {
    std::int64_t speakerIndex = 0;
    float startSeconds = 0;
    float endSeconds = 0;
    bool operator==(const Nemotron3Segment&) const = default;
};

// The Nemotron 3 streaming diarizer: 16 kHz mono audio becomes 10 ms
// probabilities of 8 speaker slots (frame-major), chunk by chunk, with the
// speaker cache and FIFO carried from chunk to chunk so that a slot means
// the same speaker through a whole stream or recording. It takes no lock:
// calls must not overlap.
class Nemotron3Diarizer {
public:
    struct PipelineProfile {
        double melSeconds = 0;
        double chunkSliceSeconds = 0;
        double inferenceSeconds = 0;
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
        double stateUpdateSeconds = 0;
        double outputAppendSeconds = 0;
        double totalSeconds = 0;
        std::int64_t chunkCount = 0;
        std::int64_t skippedChunks = 0;
    };

    struct Probabilities {
        std::vector<float> probabilities;
        std::int64_t frameCount = 0;
    };

    Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models);

    void reset();
    // Throws Nemotron3Error::invalidState after finishStream().
    void appendAudio(std::span<const float> samples);
    // Runs every chunk whose core and right context have arrived. When a
    // chunk fails, the results of the chunks before it are kept and handed
    // out first by the next call, and the failed chunk is run again then.
    std::vector<Nemotron3ChunkResult> processBufferedAudio();
    // Runs the rest of the stream; later calls return nothing. A failed
    // finish may be called again.
    std::vector<Nemotron3ChunkResult> finishStream();
    // One chunk the caller cut (features frame-major, chunkMelFrames ×
    // melFeatures values; offsets in mel frames) on the diarizer's state.
    Nemotron3ChunkResult step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                              std::int64_t leftOffsetMel, std::int64_t rightOffsetMel);
    // A whole recording from a fresh state; `speechMask` (one flag per
    // 10 ms mel frame) skips chunks whose core holds no speech.
    Probabilities processComplete(std::span<const float> samples,
                                  const std::optional<std::vector<bool>>& speechMask = std::nullopt);

    // Runs of each speaker above `threshold` lasting at least
    // minDurationSeconds, sorted by start (stable, so equal starts keep
    // speaker order). Negative counts or too few probabilities throw
    // Nemotron3Error::invalidState.
    static std::vector<Nemotron3Segment> segments(std::span<const float> probabilities, std::int64_t frameCount,
                                                  std::int64_t numSpeakers, float threshold, float frameSeconds,
                                                  float minDurationSeconds);

    const Nemotron3Config& config() const { return config_; }
    std::int64_t streamedFrameCount() const { return streamedFrameCount_; }
    const PipelineProfile& lastProfile() const { return lastProfile_; }
    const Nemotron3StreamingState& state() const { return state_; }
    const Nemotron3StreamingFrontend& frontend() const { return frontend_; }

private:
    struct ChunkRun {
        Nemotron3ChunkResult result;
        double inferenceSeconds = 0;
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
        double stateUpdateSeconds = 0;
    };

    void checkUsable() const;
    static void requireUsableAudio(std::span<const float> samples);
    ChunkRun runChunk(std::span<const float> features, std::int64_t length, std::int64_t leftOffset,
                      std::int64_t rightOffset);
    std::vector<Nemotron3ChunkResult> drain(bool final);

    Nemotron3Config config_;
    Nemotron3Models models_;
    Nemotron3StateUpdater updater_;
    Nemotron3StreamingState state_;
    Nemotron3StreamingFrontend frontend_;
    bool streamFinished_ = false;
    // finishStream() was called but its drain has not yet gone through.
    bool finishPending_ = false;
    std::int64_t streamedFrameCount_ = 0;
    PipelineProfile lastProfile_;
    // Results of a drain that failed after them, handed out by the next one.
    std::vector<Nemotron3ChunkResult> pendingResults_;
};

}  // namespace sonvex
