#pragma once

#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Config.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3FeatureLoader.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonvex {

// The incremental mel front end of the Nemotron 3 diarizer: audio arrives
// in pieces, mel frames are computed once each (only those whose transform
// frame lies inside the received audio, until the final call pads the end),
// and model chunks are cut as soon as their core and right context exist.
// Only the audio and mel frames a later chunk still needs are kept.
class Nemotron3StreamingFrontend {
public:
    static constexpr float preemph = 0.97f;

    // The mel settings of the Nemotron 3 front ends with the given
    // pre-emphasis inside the transform.
    static AudioMelSpectrogram::Settings melSettings(float preemphasis);
    // out[i] = x[i] - 0.97 × x[i - 1], with `previous` before x[0]: the one
    // pre-emphasis of both the streaming and the whole-recording paths, so
    // that they give the same bits.
    static void preemphasise(std::span<const float> x, float previous, float* out);

    explicit Nemotron3StreamingFrontend(Nemotron3Config config);

    void appendAudio(std::span<const float> samples);
    void reset();
    void computeNewMelFrames(bool final);
    // The next chunk, consumed.
    std::optional<Nemotron3Chunk> nextChunk(bool final);
    // The next chunk without consuming it (its mel frames are computed);
    // consumeChunk() then moves past it.
    std::optional<Nemotron3Chunk> peekChunk(bool final);
    void consumeChunk();

    std::int64_t samplesReceived() const { return samplesReceived_; }
    std::int64_t melFramesComputed() const { return melFramesComputed_; }
    std::int64_t nextCoreMel() const { return nextCoreMel_; }
    // Retained buffers, for checks of what is kept.
    std::size_t retainedSamples() const { return audio_.size(); }
    std::size_t retainedMelFrames() const { return melCache_.size() / Nemotron3Config::melFeatures; }

private:
    Nemotron3Config config_;
    AudioMelSpectrogram mel_;
    std::vector<float> audio_;
    std::int64_t audioStart_ = 0;
    std::int64_t samplesReceived_ = 0;
    std::vector<float> melCache_;
    std::int64_t melCacheStart_ = 0;
    std::int64_t melFramesComputed_ = 0;
    std::int64_t nextCoreMel_ = 0;
    // The core end of the chunk that peekChunk() handed out.
    std::optional<std::int64_t> peekedCoreEnd_;
};

}  // namespace sonvex
