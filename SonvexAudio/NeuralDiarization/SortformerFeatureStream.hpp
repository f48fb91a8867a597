#pragma once

#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerConfig.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonvex {

// The streaming Sortformer diarizer's front end: turns pushed 16 kHz audio
// into log-mel frames as soon as the samples under a frame's window have
// arrived, and cuts the frames into model chunks with left and right
// context. A chunk is looked at first and committed only once the model
// step on it has succeeded, so a failed step leaves the cursor where it was
// and the same chunk is cut again by the next call.
class SortformerFeatureStream {
public:
    struct Chunk {
        std::vector<float> features;   // frame-major, melFeatures values per frame
        std::int64_t chunkLength = 0;  // mel frames in features
        std::int64_t leftOffset = 0;   // mel frames of left context
        std::int64_t rightOffset = 0;  // mel frames of right context
        std::int64_t end = 0;          // buffer position just past the core
    };

    explicit SortformerFeatureStream(const SortformerConfig& config);

    // An empty, open stream: the first frame is centred on the first sample.
    void reset();
    // Appends samples and computes every frame they complete. Returns false
    // (dropping the samples) once the input is closed.
    bool append(std::span<const float> samples);
    // Closes the input: pads the tail and computes the frames the whole
    // signal has in the centred framing. Later calls do nothing.
    void finish();

    // The next chunk, or none: without flush only when its core and right
    // context are complete; with flush also a partial one.
    std::optional<Chunk> nextChunk(bool flush) const;
    // Moves the cursor past the chunk's core and drops every frame but the
    // next chunk's left context.
    void commit(const Chunk& chunk);

    bool isClosed() const { return inputClosed_; }
    std::int64_t realSamplesReceived() const { return realSamplesReceived_; }
    std::int64_t melFramesEmitted() const { return melFramesEmitted_; }
    std::int64_t bufferedFrames() const {
        return static_cast<std::int64_t>(featureBuffer_.size()) / SortformerConfig::melFeatures;
    }

private:
    void emitAvailableMelFrames();
    void emitMelFrames(std::int64_t count);

    SortformerConfig config_;
    AudioMelSpectrogram melSpectrogram_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0.0f;
    std::int64_t melFramesEmitted_ = 0;
    bool inputClosed_ = false;
    std::int64_t realSamplesReceived_ = 0;
    std::vector<float> featureBuffer_;
    std::int64_t startFeat_ = 0;
};

}  // namespace sonvex
