/*
 * Computes the mel frames of the whole signal once, in centred framing, and hands them out in
 * order. Each call to next() returns a core of chunkLen_ frames with up to lc_ frames of left
 * context and rc_ frames of right context. It then moves startFeat_ past the core, so the next
 * call starts where this core ended.
 */
#include "SonvexAudio/NeuralDiarization/SortformerFeatureLoader.hpp"

#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"

#include <algorithm>

namespace sonvex {

namespace {
constexpr std::int64_t M = SortformerConfig::melFeatures;
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc_(config.chunkLeftContext * SortformerConfig::subsamplingFactor),
      rc_(SortformerConfig::subsamplingFactor * config.chunkRightContext),
      chunkLen_(config.coreFrames()) {
    // A core of 0 frames would never advance.
    config.check();
    AudioMelSpectrogram melSpectrogram;
    auto result = melSpectrogram.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    featSeq_ = std::move(result.mel);
    featLength_ = result.melLength;
    featSeqLength_ = result.numFrames;
    // Ceiling division: for example, 250 frames with a 100-frame core give 3 chunks, the last with
    // a 50-frame core.
    numChunks_ = (featLength_ + chunkLen_ - 1) / chunkLen_;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat_ = std::min(startFeat_ + chunkLen_, featLength_);
    // Once startFeat_ reaches featLength_ the core would be empty, so every later call also
    // returns nothing.
    if (startFeat_ >= endFeat_) return std::nullopt;
    Chunk chunk;
    // Context is clipped at the signal edges: the first chunk has leftOffset 0, and a chunk near
    // the end gets only the frames that remain.
    chunk.leftOffset = std::min(startFeat_, lc_);
    chunk.rightOffset = std::min(featLength_ - endFeat_, rc_);
    const std::int64_t first = startFeat_ - chunk.leftOffset;
    const std::int64_t last = endFeat_ + chunk.rightOffset;
    chunk.chunkFeatures.assign(featSeq_.begin() + first * M, featSeq_.begin() + last * M);
    // The count of valid frames never runs past featSeqLength_ and never drops below zero, even
    // when the copied span reaches further.
    chunk.chunkLength = std::max<std::int64_t>(0, std::min(last - first, featSeqLength_ - first));
    startFeat_ = endFeat_;
    return chunk;
}

}  // namespace sonvex
