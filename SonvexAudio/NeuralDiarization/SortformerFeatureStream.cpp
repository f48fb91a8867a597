/*
 * Incremental mel front end. append() stores samples after a zero prefix of half an FFT and
 * computes each frame as soon as its window is covered. finish() pads the tail and computes the
 * frames still owed for the whole signal. The frames go into featureBuffer_, where nextChunk()
 * cuts chunks without changing state; commit() then advances the cursor and trims the buffer.
 * Audio already consumed by frames is erased from audioBuffer_, and its last sample is kept in
 * lastAudioSample_ and passed to the next extractor call.
 */
#include "SonvexAudio/NeuralDiarization/SortformerFeatureStream.hpp"

#include <algorithm>
#include <cmath>

namespace sonvex {

namespace {
constexpr std::int64_t nFFT = 512;
constexpr std::int64_t M = SortformerConfig::melFeatures;
constexpr std::int64_t hop = SortformerConfig::melStride;
constexpr std::int64_t win = SortformerConfig::melWindow;
}  // namespace

// The constructor delegates to reset(), so a new stream and a reset one start from the same state.
SortformerFeatureStream::SortformerFeatureStream(const SortformerConfig& config) : config_(config) { reset(); }

void SortformerFeatureStream::reset() {
    featureBuffer_.clear();
    // Room for one full chunk plus one more core, the most the buffer holds between commits when
    // chunks are taken as soon as they are ready.
    featureBuffer_.reserve(
        static_cast<std::size_t>(std::max<std::int64_t>(0, (config_.chunkMelFrames() + config_.coreFrames()) * M)));
    startFeat_ = 0;
    lastAudioSample_ = 0.0f;
    melFramesEmitted_ = 0;
    inputClosed_ = false;
    realSamplesReceived_ = 0;
    // The nFFT/2 zeros put the first frame's centre on the first real sample.
    audioBuffer_.assign(static_cast<std::size_t>(nFFT / 2), 0.0f);
}

bool SortformerFeatureStream::append(std::span<const float> samples) {
    if (inputClosed_) return false;
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
    emitAvailableMelFrames();
    return true;
}

void SortformerFeatureStream::emitAvailableMelFrames() {
    // Frame k is ready once win/2 + k*hop real samples have arrived. So win/2 samples give one
    // frame, and win/2 + hop samples give two.
    if (inputClosed_ || realSamplesReceived_ < win / 2) return;
    const std::int64_t ready = (realSamplesReceived_ - win / 2) / hop + 1 - melFramesEmitted_;
    if (ready >= 1) emitMelFrames(ready);
}

void SortformerFeatureStream::emitMelFrames(std::int64_t count) {
    // Every frame is transformed on its own inside the extractor's blocks,
    // so a frame's values do not depend on how many frames one call makes:
    // any split of the audio gives the frames of the whole signal.
    const auto result = melSpectrogram_.computeFlatTransposed(
        audioBuffer_, lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(count));
    // Any shortfall from the extractor is filled with zeros, so the buffer always grows by exactly
    // count frames and stays in step with melFramesEmitted_.
    const auto values = static_cast<std::size_t>(count * M);
    featureBuffer_.insert(featureBuffer_.end(), result.mel.begin(),
                          result.mel.begin() + static_cast<std::ptrdiff_t>(std::min(values, result.mel.size())));
    featureBuffer_.resize(featureBuffer_.size() + values - std::min(values, result.mel.size()), 0.0f);
    // Each frame moves the window forward by hop samples. Erasing them keeps the rest of the
    // window for the frames that follow.
    const auto consumed = std::min(static_cast<std::size_t>(count * hop), audioBuffer_.size());
    if (consumed > 0) {
        lastAudioSample_ = audioBuffer_[consumed - 1];
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    melFramesEmitted_ += count;
}

void SortformerFeatureStream::finish() {
    if (inputClosed_) return;
    inputClosed_ = true;
    if (realSamplesReceived_ == 0) return;
    // Frame count of the whole signal in centred framing. It can be more than append() produced,
    // because those later frames need the padded tail.
    const std::int64_t total = (realSamplesReceived_ + nFFT - win) / hop + 1;
    const std::int64_t remaining = total - melFramesEmitted_;
    if (remaining < 1) return;
    // A tail whose pre-emphasised form is zero, so the padding adds no edge.
    std::vector<float> tail(static_cast<std::size_t>(nFFT / 2), 0.0f);
    const float alpha = AudioMelSpectrogram::defaultPreemph;
    // With alpha zero, or nothing left in the buffer, the tail stays all zeros.
    if (alpha != 0.0f && !audioBuffer_.empty()) {
        float value = audioBuffer_.back();
        for (auto& sample : tail) {
            value *= alpha;
            sample = value;
        }
    }
    // The tail goes after the real samples, and the owed frames are computed over it.
    audioBuffer_.insert(audioBuffer_.end(), tail.begin(), tail.end());
    emitMelFrames(remaining);
}

std::optional<SortformerFeatureStream::Chunk> SortformerFeatureStream::nextChunk(bool flush) const {
    const std::int64_t sub = SortformerConfig::subsamplingFactor;
    const std::int64_t core = sub * config_.chunkLen;
    const std::int64_t lc = sub * config_.chunkLeftContext;
    const std::int64_t rc = sub * config_.chunkRightContext;
    const std::int64_t available = bufferedFrames();
    // The core ends at whichever comes first: the frames buffered so far or one full core.
    // Example: core 48, right context 8, 50 frames buffered. end is 48, but 50 < 56, so there is
    // no chunk unless flush is set; with flush the chunk gets rightOffset 2.
    const std::int64_t end = std::min(available, startFeat_ + core);
    if (startFeat_ >= end) return std::nullopt;
    if (!flush && available < end + rc) return std::nullopt;
    Chunk chunk;
    chunk.leftOffset = std::min(startFeat_, lc);
    chunk.rightOffset = std::min(available - end, rc);
    const std::int64_t first = startFeat_ - chunk.leftOffset;
    const std::int64_t last = end + chunk.rightOffset;
    chunk.features.assign(featureBuffer_.begin() + first * M, featureBuffer_.begin() + last * M);
    // chunkLength counts the context frames as well as the core.
    chunk.chunkLength = last - first;
    // end is a position in the current buffer, which commit() turns into the new cursor.
    chunk.end = end;
    return chunk;
}

void SortformerFeatureStream::commit(const Chunk& chunk) {
    const std::int64_t lc = SortformerConfig::subsamplingFactor * config_.chunkLeftContext;
    startFeat_ = chunk.end;
    // Keeps exactly lc frames before the new start, which become the next chunk's left context.
    // Example: end 48 and lc 16 give drop 32, so startFeat_ becomes 16.
    const std::int64_t drop = std::min(chunk.end - lc, bufferedFrames());
    if (drop > 0) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + drop * M);
        startFeat_ -= drop;
    }
}

}  // namespace sonvex
