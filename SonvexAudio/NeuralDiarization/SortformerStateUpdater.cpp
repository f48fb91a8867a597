/*
 * Keeps the streaming Sortformer memory between model steps. streamingUpdate checks every length
 * first. It then slices one step's predictions into FIFO, confirmed and tentative parts and
 * appends the core embeddings to the FIFO. When the FIFO passes fifoLen, its oldest frames move
 * into the speaker cache, and silent ones feed a running silence mean. Once the cache passes
 * spkcacheLen, compressSpeakerCache scores, disables and boosts its frames through
 * SpeakerCacheCompression and rebuilds exactly spkcacheLen frames.
 */
#include "SonvexAudio/NeuralDiarization/SortformerStateUpdater.hpp"

#include "SonvexAudio/NeuralDiarization/SortformerError.hpp"
#include "SonvexAudio/NeuralDiarization/SpeakerCacheCompression.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace sonvex {

namespace {

// Amounts in log-probability units: ln2 is the score offset and the weak boost, and twice that is
// the strong boost.
constexpr float ln2 = 0.6931472f;
constexpr float twoLn2 = 1.3862944f;
constexpr float positiveInfinity = std::numeric_limits<float>::infinity();

std::string lengthMessage(const char* what, std::int64_t required, std::size_t available) {
    return std::string("Not enough ") + what + " in streaming update: " + std::to_string(required) + " < " +
           std::to_string(available);
}

}  // namespace

// Reserves room for spkcacheLen + spkcacheUpdatePeriod cache frames and fifoLen + chunkLen FIFO
// frames. A negative sum reserves nothing.
SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(SortformerConfig::preEncoderDims), 0.0f) {
    const auto dims = SortformerConfig::preEncoderDims;
    spkcache.reserve(
        static_cast<std::size_t>(std::max<std::int64_t>(0, config.spkcacheLen + config.spkcacheUpdatePeriod) * dims));
    fifo.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, config.fifoLen + config.chunkLen) * dims));
}

// The silence mean is emptied rather than zeroed. Later updates therefore add nothing to it, and
// compressed silence slots stay zero.
void SortformerStreamingState::cleanup() {
    // Swapping with empty vectors also releases the reserved room.
    std::vector<float>().swap(spkcache);
    std::vector<float>().swap(fifo);
    std::vector<float>().swap(meanSilenceEmbedding);
    spkcacheLength = 0;
    fifoLength = 0;
    silenceFrameCount = 0;
    spkcachePreds.reset();
    fifoPreds.reset();
}

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : logger_("SortformerStateUpdater"), config_(std::move(config)) {}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> result(values.size());
    // Logistic function per element. For large negative inputs, exp overflows to infinity and the
    // result is 0.
    std::transform(values.begin(), values.end(), result.begin(), [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    return result;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
    const std::int64_t S = SortformerConfig::numSpeakers;
    const std::int64_t D = SortformerConfig::preEncoderDims;
    const std::int64_t c0 = state.spkcacheLength;
    const std::int64_t f0 = state.fifoLength;
    const auto predCount = static_cast<std::int64_t>(preds.size());
    const auto chunkCount = static_cast<std::int64_t>(chunk.size());

    // Every length is checked before anything changes, so a failed update
    // leaves the state as it was and the same step can be run again.
    if (f0 > 0 && predCount < S * (c0 + f0)) {
        throw SortformerError::insufficientPredsLength(
            lengthMessage("predictions for FIFO", S * (c0 + f0), preds.size()));
    }
    // h counts only whole frames in chunk, so a trailing partial frame is ignored. g is the core
    // that this step confirms.
    const std::int64_t h = chunkCount / D;
    const std::int64_t g = h - leftContext - rightContext;
    if (g < 0 || leftContext < 0 || rightContext < 0) {
        throw SortformerError::insufficientChunkLength(
            "Chunk of " + std::to_string(h) + " frames is shorter than its context (left " +
            std::to_string(leftContext) + ", right " + std::to_string(rightContext) + ")");
    }
    if (chunkCount < (leftContext + g) * D) {
        throw SortformerError::insufficientChunkLength(
            lengthMessage("chunk embeddings", (leftContext + g) * D, chunk.size()));
    }
    // preds holds c0 cache rows, then f0 FIFO rows, then the chunk's left context, core and right
    // context. Say S = 4, c0 = 10, f0 = 5, leftContext = 1, g = 6 and rightContext = 7: base = 16,
    // p0 = 64, p1 = 88 and p2 = 116.
    const std::int64_t base = c0 + f0 + leftContext;
    const std::int64_t p0 = S * base;
    const std::int64_t p1 = S * (base + g);
    const std::int64_t p2 = S * (base + g + rightContext);
    if (predCount < p2) {
        throw SortformerError::insufficientPredsLength(
            predCount >= p1 ? lengthMessage("predictions for tentative predictions", p2, preds.size())
                            : lengthMessage("predictions for chunk", p1, preds.size()));
    }

    if (f0 > 0) {
        // The model's newest opinion of the FIFO frames replaces the stored one.
        state.fifoPreds.emplace(preds.begin() + S * c0, preds.begin() + S * (c0 + f0));
    }
    std::vector<float> confirmed(preds.begin() + p0, preds.begin() + p1);
    std::vector<float> tentative(preds.begin() + p1, preds.begin() + p2);

    // Only the core frames enter the FIFO. Left- and right-context embeddings are dropped.
    state.fifo.insert(state.fifo.end(), chunk.begin() + leftContext * D, chunk.begin() + (leftContext + g) * D);
    state.fifoLength = f0 + g;
    // On the first chunk there are no FIFO predictions yet, so the core's predictions start them.
    // Later they are appended to the refreshed ones.
    if (state.fifoPreds) {
        state.fifoPreds->insert(state.fifoPreds->end(), confirmed.begin(), confirmed.end());
    } else {
        state.fifoPreds = confirmed;
    }

    if (state.fifoLength > config_.fifoLen) {
        // Pops at least spkcacheUpdatePeriod frames and at least the excess, but never more than
        // the FIFO holds. With fifoLen 40, period 16 and 46 frames, the excess is 6, so 16 frames
        // move and 30 stay.
        const std::int64_t pop =
            std::min(state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
        auto& fifoPreds = *state.fifoPreds;
        const std::int64_t popPredCount = std::min<std::int64_t>(pop * S, static_cast<std::int64_t>(fifoPreds.size()));
        const std::span<const float> poppedEmbeddings(state.fifo.data(), static_cast<std::size_t>(pop * D));
        const std::span<const float> poppedPreds(fifoPreds.data(), static_cast<std::size_t>(popPredCount));
        // Runs on the popped frames' newest predictions, before the frames leave the FIFO.
        updateSilenceProfile(state, poppedEmbeddings, poppedPreds, pop);

        state.spkcache.insert(state.spkcache.end(), poppedEmbeddings.begin(), poppedEmbeddings.end());
        state.spkcacheLength = c0 + pop;
        // Until the first compression, the cache stores no predictions, because each step's preds
        // already cover the cache rows. They are stored once compression needs them, and after
        // that they are only appended to.
        const bool firstCompression = !state.spkcachePreds && state.spkcacheLength > config_.spkcacheLen;
        if (state.spkcachePreds) {
            state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
        } else if (firstCompression) {
            // The model's current predictions of the cache frames, then the
            // popped frames' own.
            std::vector<float> cachePreds(preds.begin(), preds.begin() + S * c0);
            cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
            state.spkcachePreds = std::move(cachePreds);
        }
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + pop * D);
        fifoPreds.erase(fifoPreds.begin(), fifoPreds.begin() + popPredCount);
        state.fifoLength -= pop;

        // A cache still within capacity is left uncompressed.
        if (state.spkcacheLength > config_.spkcacheLen) {
            compressSpeakerCache(state);
        }
    }
    return StreamingUpdateResult(std::move(confirmed), std::move(tentative), S);
}

// A frame is silent only when its speaker probabilities sum strictly below silenceThreshold. A NaN
// sum is never silent, and prediction rows missing at the end sum to 0. Each silent frame enters
// the mean as (mean·n + x)/(n + 1): with n = 3, mean 0.2 and x = 0.6, the mean becomes 0.3.
void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                                                  std::span<const float> preds, std::int64_t frames) const {
    const auto S = static_cast<std::size_t>(SortformerConfig::numSpeakers);
    const auto D = static_cast<std::size_t>(SortformerConfig::preEncoderDims);
    for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < S && i * S + k < preds.size(); ++k) {
            sum += preds[i * S + k];
        }
        if (!(config_.silenceThreshold > sum)) {
            continue;
        }
        const auto n = static_cast<float>(state.silenceFrameCount);
        // The loop is bounded by all three sizes. An emptied mean or a short embedding span skips
        // values, but the frame is still counted.
        for (std::size_t j = 0; j < D && j < state.meanSilenceEmbedding.size() && i * D + j < embeddings.size(); ++j) {
            state.meanSilenceEmbedding[j] = (state.meanSilenceEmbedding[j] * n + embeddings[i * D + j]) / (n + 1.0f);
        }
        state.silenceFrameCount += 1;
    }
}

// For frame t and speaker k, the score is log p_k + Σ_{j≠k} log(1 − p_j) + ln2, with p clamped
// into [predScoreThreshold, 1 − predScoreThreshold] inside the logs. With a threshold of at most
// 0.5, a lone speaker at p = 0.5 scores 0. With two speakers at 0.9 and 0.1 and a threshold below
// 0.1, speaker 0 scores −0.105 − 0.105 + 0.693 ≈ 0.482.
std::vector<float> SortformerStateUpdater::logPredScores(std::span<const float> preds) const {
    const auto S = static_cast<std::size_t>(SortformerConfig::numSpeakers);
    const float thr = config_.predScoreThreshold;
    std::vector<float> a(preds.size());
    std::vector<float> b(preds.size());
    for (std::size_t i = 0; i < preds.size(); ++i) {
        a[i] = std::log(std::max(preds[i], thr));
        b[i] = std::log(1.0f - std::min(std::max(preds[i], 0.0f), 1.0f - thr));
    }
    std::vector<float> scores(preds.size());
    for (std::size_t t = 0; t * S < preds.size(); ++t) {
        float sumB = 0.0f;
        for (std::size_t k = 0; k < S && t * S + k < preds.size(); ++k) {
            sumB += b[t * S + k];
        }
        for (std::size_t k = 0; k < S && t * S + k < preds.size(); ++k) {
            const std::size_t i = t * S + k;
            scores[i] = a[i] - b[i] + ln2 + sumB;
        }
    }
    return scores;
}

// These three fix the shared selection steps to numSpeakers, and topKIndices also to spkcacheLen
// and maxIndex.
void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              std::int64_t frames, std::int64_t minPositive) const {
    SpeakerCacheCompression::disableLowScores(preds, scores, frames, SortformerConfig::numSpeakers, minPositive);
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t frames, std::int64_t count,
                                             float boost) const {
    SpeakerCacheCompression::boostTopKScores(scores, frames, SortformerConfig::numSpeakers, count, boost);
}

std::vector<std::optional<std::int64_t>> SortformerStateUpdater::topKIndices(const std::vector<float>& scores,
                                                                             std::int64_t frames,
                                                                             std::int64_t silenceFrames) const {
    return SpeakerCacheCompression::topKIndices(scores, frames, silenceFrames, SortformerConfig::numSpeakers,
                                                config_.spkcacheLen, SortformerConfig::maxIndex);
}

// Each speaker gets per = L / S − Q real slots, using integer division first: L = 188, S = 4, Q =
// 3 gives 44. per sets the strong, weak and minimum-positive counts. Q padded rows at +infinity
// rank first and become silence-mean slots. The rest go to each speaker's best frames, so a frame
// picked for two speakers fills two slots.
void SortformerStateUpdater::compressSpeakerCache(SortformerStreamingState& state) const {
    // Without stored predictions nothing is scored. streamingUpdate stores them before its first
    // compression.
    if (!state.spkcachePreds) {
        return;
    }
    const std::int64_t S = SortformerConfig::numSpeakers;
    const std::int64_t D = SortformerConfig::preEncoderDims;
    const std::int64_t L = config_.spkcacheLen;
    const std::int64_t N = state.spkcacheLength;
    const std::int64_t Q = config_.spkcacheSilFramesPerSpk;
    // Predictions of every cache frame; missing ones count as 0.
    std::vector<float> preds = *state.spkcachePreds;
    preds.resize(static_cast<std::size_t>(N * S), 0.0f);

    const auto per = static_cast<float>(L / S - Q);
    const auto strong = static_cast<std::int64_t>(config_.strongBoostRate * per);
    const auto weak = static_cast<std::int64_t>(config_.weakBoostRate * per);
    const auto minPositive = static_cast<std::int64_t>(config_.minPosScoresRate * per);

    std::vector<float> scores = logPredScores(preds);
    disableLowScores(preds, scores, N, minPositive);
    // Frames at or past L, the newest ones beyond capacity, get scoresBoostLatest for every
    // speaker.
    for (std::int64_t t = L; t < N; ++t) {
        for (std::int64_t k = 0; k < S; ++k) {
            scores[static_cast<std::size_t>(t * S + k)] += config_.scoresBoostLatest;
        }
    }
    if (N > 0) {
        if (strong > 0) {
            boostTopKScores(scores, N, std::min(N, strong), twoLn2);
        }
        if (weak > 0) {
            // The weak boost ranks scores that already carry the strong boost.
            boostTopKScores(scores, N, std::min(N, weak), ln2);
        }
    }
    scores.resize(static_cast<std::size_t>((N + Q) * S), positiveInfinity);
    const auto slots = topKIndices(scores, N + Q, Q);

    std::vector<float> cache(static_cast<std::size_t>(L * D), 0.0f);
    std::vector<float> cachePreds(static_cast<std::size_t>(L * S), 0.0f);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        float* destination = cache.data() + i * static_cast<std::size_t>(D);
        // A silence slot takes the silence mean and keeps all-zero predictions.
        if (!slots[i]) {
            std::copy_n(state.meanSilenceEmbedding.begin(),
                        std::min<std::size_t>(state.meanSilenceEmbedding.size(), static_cast<std::size_t>(D)),
                        destination);
            continue;
        }
        const auto u = static_cast<std::size_t>(*slots[i]);
        const std::size_t from = u * static_cast<std::size_t>(D);
        // A frame index past the stored embeddings leaves the slot's embedding zero. Its
        // predictions are still copied when present.
        if (from < state.spkcache.size()) {
            std::copy_n(state.spkcache.begin() + static_cast<std::ptrdiff_t>(from),
                        std::min(static_cast<std::size_t>(D), state.spkcache.size() - from), destination);
        }
        for (std::size_t k = 0; k < static_cast<std::size_t>(S) && u * S + k < preds.size(); ++k) {
            cachePreds[i * static_cast<std::size_t>(S) + k] = preds[u * static_cast<std::size_t>(S) + k];
        }
    }
    state.spkcache = std::move(cache);
    state.spkcacheLength = L;
    state.spkcachePreds = std::move(cachePreds);
}

}  // namespace sonvex
