#pragma once

#include "SonvexAudio/NeuralDiarization/LSEENDInput.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDMetadata.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDState.hpp"
#include "SonvexAudio/NeuralDiarization/StreamingChunkQueue.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sonvex {

class AudioConverter;
class AudioMelSpectrogram;

// The streaming front end of the LS-EEND diarizer: audio in any pieces →
// resampled → overlapping audio chunks → log10 mel frames normalised by
// their running mean → overlapping model-sized mel chunks, each loaded with
// its slice of the valid-frame mask into the one LSEENDInput it reuses.
// Snapshot and rollback let a caller try something and undo it. Every public
// operation takes the provider's lock.
class LSEENDFeatureProvider {
public:
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount;
        std::int64_t decoderMaskEnd;
    };

    // The metadata must be valid (LSEENDMetadata::validate). With a
    // snapshot, queues, normalisation and mask position come from it and the
    // input is built on its state arrays themselves.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                   std::optional<Snapshot> restoringFrom = std::nullopt);
    ~LSEENDFeatureProvider();

    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    // Without a rate the samples are taken to be at the model's rate. With
    // eager preprocessing the pending audio becomes mel frames at once.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate = std::nullopt,
                      bool eagerPreprocessing = true);
    // Reads and resamples a whole file, appends it and converts it; returns
    // the samples appended.
    std::int64_t enqueueAudioFile(const std::filesystem::path& file);
    // Appends the closing silence (mel right context, the network's delay,
    // half an FFT window) and pads the audio to a chunk boundary.
    void drainRightContextWithSilence(bool flush = true);
    // The next chunk loaded into the input (the same object every time), or
    // nothing when no chunk is complete. A size mismatch throws
    // LSEENDError::invalidInputSize; the chunk is then already consumed.
    LSEENDInput* emitNextChunk();
    std::int64_t readyChunks() const;
    // Puts the chunk the last emitNextChunk() returned back at the head of
    // the queue and the mask window where it was, so that a chunk whose
    // prediction failed is not lost. Does nothing when no chunk is pending.
    void restoreLastChunk();

    Snapshot takeSnapshot() const;
    // Restores queues, normalisation and mask position; unless keepingState
    // the snapshot's state arrays become the input's (and are overwritten by
    // the next prediction).
    void rollback(Snapshot snapshot, bool keepingState = false);
    void reset();

    // The mask window's end, for callers that undo a failed chunk.
    std::int64_t decoderMaskEnd() const;
    const LSEENDMetadata& metadata() const { return metadata_; }
    std::int64_t flushSampleCount() const { return flushSampleCount_; }

private:
    void convertPendingAudio();

    const LSEENDMetadata metadata_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    std::unique_ptr<AudioConverter> converter_;
    std::unique_ptr<LSEENDInput> input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    // Mask position before the chunk last emitted, while it can be restored.
    std::optional<std::int64_t> lastChunkMaskEnd_;
    std::vector<float> decoderMask_;
    std::int64_t flushSampleCount_;
    mutable std::mutex lock_;
};

}  // namespace sonvex
