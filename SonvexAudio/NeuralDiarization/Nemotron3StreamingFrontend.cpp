/*
 * Turns streamed 16 kHz samples into log-mel frames incrementally and slices them into chunks of
 * left context, core and right context for the model. appendAudio buffers samples; peekChunk
 * computes every mel frame the buffered audio now allows, caches it, and builds the next chunk
 * without advancing; consumeChunk advances past the peeked core and drops mel frames no later
 * chunk needs. Pre-emphasis runs here over the stream, carrying the previous sample across calls,
 * so the mel transform is built with none. nextChunk is peek and consume together; reset returns
 * to an empty stream.
 */
#include "SonvexAudio/NeuralDiarization/Nemotron3StreamingFrontend.hpp"

#include <algorithm>

namespace sonvex {

namespace {
// Frame t is centred on sample t × hop with an nFFT window, half on each side; at 16 kHz a hop of
// 160 is 10 ms.
constexpr std::int64_t nFFT = 512;
constexpr std::int64_t half = nFFT / 2;
constexpr std::int64_t hop = 160;
}  // namespace

AudioMelSpectrogram::Settings Nemotron3StreamingFrontend::melSettings(float preemphasis) {
    AudioMelSpectrogram::Settings settings;
    settings.sampleRate = 16000;
    settings.nFFT = static_cast<int>(nFFT);
    settings.hopLength = static_cast<int>(hop);
    settings.winLength = 400;
    settings.preemph = preemphasis;
    settings.logFloor = 5.9604645e-8f;
    settings.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
    settings.nMels = static_cast<int>(Nemotron3Config::melFeatures);
    settings.padTo = 1;
    settings.windowPeriodic = false;
    return settings;
}

// The only filter state is the carried previous sample, so splitting the stream anywhere gives the
// same output as one pass.
void Nemotron3StreamingFrontend::preemphasise(std::span<const float> x, float previous, float* out) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        out[i] = x[i] - preemph * previous;
        previous = x[i];
    }
}

Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(Nemotron3Config config)
    : config_(std::move(config)), mel_(melSettings(0.0f)) {}

void Nemotron3StreamingFrontend::appendAudio(std::span<const float> samples) {
    audio_.insert(audio_.end(), samples.begin(), samples.end());
    samplesReceived_ += static_cast<std::int64_t>(samples.size());
}

void Nemotron3StreamingFrontend::reset() {
    audio_.clear();
    melCache_.clear();
    audioStart_ = 0;
    samplesReceived_ = 0;
    melCacheStart_ = 0;
    melFramesComputed_ = 0;
    nextCoreMel_ = 0;
    peekedCoreEnd_.reset();
}

void Nemotron3StreamingFrontend::computeNewMelFrames(bool final) {
    const std::int64_t n = samplesReceived_;
    std::int64_t target = 0;
    // Non-final, a frame counts only once its whole window has arrived: n 16000 gives (16000 −
    // 256) / 160 + 1 = 99 frames. Final also takes frames reaching past the end into zero padding:
    // n 16000 gives (16000 + 512 − 400) / 160 + 1 = 101.
    if (final) {
        target = n >= 1 ? (n + 2 * half - 400) / hop + 1 : 0;
    } else {
        target = n >= half ? (n - half) / hop + 1 : 0;
    }
    if (melFramesComputed_ >= target) return;
    const std::int64_t count = target - melFramesComputed_;
    // s0 is negative for the first frames; those samples, and any past n, stay 0 in the
    // zero-filled segment.
    const std::int64_t s0 = melFramesComputed_ * hop - half;
    const std::int64_t s1 = (target - 1) * hop + half;
    std::vector<float> segment(static_cast<std::size_t>((count - 1) * hop + nFFT), 0.0f);
    const std::int64_t from = std::max<std::int64_t>(s0, 0);
    const std::int64_t to = std::min(s1, n);
    if (to > from) {
        // The sample before `from` is still held unless `from` starts the stream.
        const float previous = from == 0 ? 0.0f : audio_[static_cast<std::size_t>(from - 1 - audioStart_)];
        preemphasise(std::span<const float>(audio_).subspan(static_cast<std::size_t>(from - audioStart_),
                                                            static_cast<std::size_t>(to - from)),
                     previous, segment.data() + (from - s0));
    }
    const auto frames =
        mel_.computeFlatTransposed(segment, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(count));
    melCache_.insert(melCache_.end(), frames.mel.begin(), frames.mel.begin() + count * Nemotron3Config::melFeatures);
    melFramesComputed_ = target;

    // Keeps audio from the next frame's window start, target × hop − half, plus one earlier sample
    // for the pre-emphasis carry.
    const std::int64_t keepFrom = std::min(n, std::max<std::int64_t>(target * hop - half - 1, 0));
    if (keepFrom > audioStart_) {
        audio_.erase(audio_.begin(), audio_.begin() + (keepFrom - audioStart_));
        audioStart_ = keepFrom;
    }
}

std::optional<Nemotron3Chunk> Nemotron3StreamingFrontend::peekChunk(bool final) {
    computeNewMelFrames(final);
    peekedCoreEnd_.reset();
    const std::int64_t sub = Nemotron3Config::subsamplingFactor;
    const std::int64_t lcMel = config_.chunkLeftContext * sub;
    const std::int64_t rcMel = config_.chunkRightContext * sub;
    const std::int64_t coreMel = config_.chunkLen * sub;
    const std::int64_t M = melFramesComputed_;
    // Without a core the walk would stand still.
    if (coreMel < 1) return std::nullopt;
    std::int64_t coreEnd = nextCoreMel_ + coreMel;
    // Non-final, a chunk needs its full core and right context; final, any frame not yet in a core
    // makes a chunk, with core and right context cut short at M. E.g. sub 8, contexts 1 and 2,
    // chunkLen 6, nextCoreMel_ 48: non-final needs M ≥ 112, and the chunk spans mel frames 40 to
    // 111, length 72, offsets 8 and 16.
    if (final ? nextCoreMel_ >= M : M < coreEnd + rcMel) return std::nullopt;
    coreEnd = std::min(M, coreEnd);
    const std::int64_t right = std::min(M - coreEnd, rcMel);
    const std::int64_t left = std::min(nextCoreMel_, lcMel);
    const std::int64_t start = nextCoreMel_ - left;
    const std::int64_t length = coreEnd + right - start;

    const std::int64_t F = Nemotron3Config::melFeatures;
    Nemotron3Chunk chunk;
    // Features are zero-padded to chunkMelFrames rows and a longer span is cut to that size, while
    // `length` still reports the full span.
    chunk.features.assign(static_cast<std::size_t>(config_.chunkMelFrames() * F), 0.0f);
    std::copy_n(melCache_.begin() + (start - melCacheStart_) * F, std::min(length, config_.chunkMelFrames()) * F,
                chunk.features.begin());
    chunk.length = length;
    chunk.leftOffset = left;
    chunk.rightOffset = right;
    // Peeking again without consuming rebuilds the same chunk, since nextCoreMel_ has not moved.
    peekedCoreEnd_ = coreEnd;
    return chunk;
}

void Nemotron3StreamingFrontend::consumeChunk() {
    // Only a chunk just peeked can be consumed; otherwise nothing changes.
    if (!peekedCoreEnd_) return;
    const std::int64_t coreEnd = *peekedCoreEnd_;
    peekedCoreEnd_.reset();
    nextCoreMel_ = coreEnd;
    // The next chunk's left context starts no earlier than coreEnd minus the left context in mel
    // frames, so cached frames before that are dropped.
    const std::int64_t keep = coreEnd - config_.chunkLeftContext * Nemotron3Config::subsamplingFactor;
    if (keep - melCacheStart_ > 0) {
        melCache_.erase(melCache_.begin(), melCache_.begin() + (keep - melCacheStart_) * Nemotron3Config::melFeatures);
        melCacheStart_ = keep;
    }
}

std::optional<Nemotron3Chunk> Nemotron3StreamingFrontend::nextChunk(bool final) {
    auto chunk = peekChunk(final);
    if (chunk) consumeChunk();
    return chunk;
}

}  // namespace sonvex
