/*
 * Folds each Nemotron 3 model output into the streaming state and compresses the speaker cache
 * when it overflows. update checks every size first, copies the chunk's valid core out of the 10
 * ms predictions as the result, appends the core embeddings to the FIFO and moves the FIFO's
 * oldest frames into the speaker cache. When the cache plus those frames would pass spkcacheLen,
 * compress ranks the frames with scores, applies the SpeakerCacheCompression filtering, boosts and
 * selection, and rebuilds exactly spkcacheLen rows. Model predictions are read in the row order:
 * cache, FIFO, left context, core.
 */
#include "SonvexAudio/NeuralDiarization/Nemotron3StateUpdater.hpp"

#include "SonvexAudio/NeuralDiarization/Nemotron3Error.hpp"
#include "SonvexAudio/NeuralDiarization/SpeakerCacheCompression.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

namespace sonvex {

namespace {

constexpr float ln2 = 0.6931472f;
constexpr float twoLn2 = 1.3862944f;
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float positiveInfinity = std::numeric_limits<float>::infinity();
constexpr float largestFloat = std::numeric_limits<float>::max();

// Negative counts clamp to 0 before the cast, so a negative product gives an empty size rather
// than a huge unsigned one.
std::size_t size(std::int64_t value) { return static_cast<std::size_t>(std::max<std::int64_t>(value, 0)); }

// Throws inferenceFailed unless `values` holds at least rows × width floats; extra values are
// accepted.
void requireRows(std::span<const float> values, std::int64_t rows, std::int64_t width, const char* what) {
    if (static_cast<std::int64_t>(values.size()) < rows * width) {
        throw Nemotron3Error::inferenceFailed(std::string(what) + " holds " + std::to_string(values.size()) +
                                              " values, expected at least " + std::to_string(rows * width));
    }
}

}  // namespace

Nemotron3StreamingState::Nemotron3StreamingState(const Nemotron3Config& config)
    : spkcache(size(config.spkcacheLen * Nemotron3Config::preEncoderDims), 0.0f),
      spkcachePreds(size(config.spkcacheLen * Nemotron3Config::numSpeakers), 0.0f),
      fifo(size(config.fifoLen * Nemotron3Config::preEncoderDims), 0.0f),
      fifoPreds(size(config.fifoLen * Nemotron3Config::numSpeakers), 0.0f) {}

Nemotron3StateUpdater::Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding)
    : config_(std::move(config)), silenceEmbedding_(std::move(silenceEmbedding)) {
    // A short silence embedding is padded with zeros and a long one truncated, so compress can
    // always copy exactly D values from it.
    silenceEmbedding_.resize(size(Nemotron3Config::preEncoderDims), 0.0f);
}

Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   std::span<const float> chunkEmbeddings, std::int64_t chunkEncLength,
                                                   std::span<const float> predictions,
                                                   std::span<const float> highResPredictions, std::int64_t lc,
                                                   std::int64_t rc) const {
    const std::int64_t S = Nemotron3Config::numSpeakers;
    const std::int64_t D = Nemotron3Config::preEncoderDims;
    const std::int64_t U = Nemotron3Config::upsampleFactor;
    const std::int64_t L = config_.spkcacheLen;
    const std::int64_t F = config_.fifoLen;

    // Every size is checked before anything changes: a model that breaks
    // its contract must not make the update read past its outputs.
    if (lc < 0 || rc < 0 || lc + rc > config_.chunkEncFrames()) {
        throw Nemotron3Error::inferenceFailed("Chunk contexts (left " + std::to_string(lc) + ", right " +
                                              std::to_string(rc) + ") exceed the chunk of " +
                                              std::to_string(config_.chunkEncFrames()) + " frames");
    }
    if (state.spkcacheLength < 0 || state.spkcacheLength > L || state.fifoLength < 0 || state.fifoLength > F ||
        state.spkcache.size() < size(L * D) || state.spkcachePreds.size() < size(L * S) ||
        state.fifo.size() < size(F * D) || state.fifoPreds.size() < size(F * S)) {
        throw Nemotron3Error::invalidState("streaming state does not fit the configuration");
    }
    const std::int64_t capacity = config_.chunkEncFrames() - lc - rc;
    // The right context counts against the valid frames too: a right
    // context cut short by the end of the audio still occupies rc encoder
    // frames (rounded up), and counting them as core would repeat them at
    // the start of the next chunk and shift every later frame.
    const std::int64_t valid = std::min(std::max<std::int64_t>(chunkEncLength - lc - rc, 0), capacity);
    // The model's prediction rows run cache (h rows), FIFO (A rows), left context, then core, so
    // the core starts at coreRow; e.g. h 10, A 5 and lc 1 give row 16.
    const std::int64_t h = state.spkcacheLength;
    const std::int64_t A = state.fifoLength;
    const std::int64_t coreRow = h + A + lc;
    requireRows(predictions, coreRow + valid, S, "speaker_preds");
    requireRows(highResPredictions, (coreRow + valid) * U, S, "speaker_preds_10ms");
    requireRows(chunkEmbeddings, lc + valid, D, "chunk_pre_encode_embs");

    Nemotron3ChunkResult result;
    result.numSpeakers = S;
    // Each encoder frame has U high-res rows: with U 8, coreRow 16 and valid 6 the result copies
    // rows 128 to 175, a frameCount of 48.
    result.frameCount = valid * U;
    result.probabilities.assign(highResPredictions.begin() + coreRow * U * S,
                                highResPredictions.begin() + (coreRow + valid) * U * S);

    // The FIFO's valid frames, then the chunk's valid core, with the model's
    // fresh predictions of both.
    const std::int64_t J = A + valid;
    // pop is how many of the J sequence frames leave for the speaker cache. A chunk with no valid
    // core flushes the whole FIFO; otherwise frames move only on overflow, at least
    // spkcacheUpdatePeriod at a time and never more than J. E.g. F 10, A 8, valid 6 give J 14: a
    // period of 4 pops 4, a period of 6 pops 6 and keeps 8.
    std::int64_t pop = 0;
    if (valid == 0) {
        pop = A;
    } else if (J > F) {
        pop = std::min(std::max(config_.spkcacheUpdatePeriod, J - F), J);
    }
    std::vector<float> sequence(size(J * D));
    std::copy_n(state.fifo.begin(), A * D, sequence.begin());
    std::copy_n(chunkEmbeddings.begin() + lc * D, valid * D, sequence.begin() + A * D);
    std::vector<float> sequencePreds(size(J * S));
    // FIFO predictions come from the model's fresh rows h to h + A, not from state.fifoPreds.
    std::copy_n(predictions.begin() + h * S, A * S, sequencePreds.begin());
    std::copy_n(predictions.begin() + coreRow * S, valid * S, sequencePreds.begin() + A * S);

    const std::int64_t W = h + pop;
    // When the cache plus the popped frames exceed spkcacheLen, the combined W rows are compressed
    // back to L and the cache counts as full from then on.
    if (W > L) {
        std::vector<float> cache(size(W * D));
        std::copy_n(state.spkcache.begin(), h * D, cache.begin());
        std::copy_n(sequence.begin(), pop * D, cache.begin() + h * D);
        std::vector<float> cachePreds(size(W * S));
        // Once compressed, the stored predictions describe the selected cache rows; before that,
        // the model's fresh predictions for the h cache rows are used.
        if (state.spkcacheCompressed) {
            std::copy_n(state.spkcachePreds.begin(), h * S, cachePreds.begin());
        } else {
            std::copy_n(predictions.begin(), h * S, cachePreds.begin());
        }
        std::copy_n(sequencePreds.begin(), pop * S, cachePreds.begin() + h * S);
        compress(cache, cachePreds, W);
        cache.resize(size(L * D), 0.0f);
        cachePreds.resize(size(L * S), 0.0f);
        state.spkcache = std::move(cache);
        state.spkcachePreds = std::move(cachePreds);
        state.spkcacheLength = L;
        state.spkcacheCompressed = true;
    } else if (pop >= 1) {
        state.spkcache.resize(size(L * D), 0.0f);
        state.spkcachePreds.resize(size(L * S), 0.0f);
        std::copy_n(sequence.begin(), pop * D, state.spkcache.begin() + h * D);
        std::copy_n(sequencePreds.begin(), pop * S, state.spkcachePreds.begin() + h * S);
        state.spkcacheLength = W;
    }

    const std::int64_t kept = J - pop;
    // The FIFO is rebuilt from zeros so rows past `kept` stay 0, as the state requires.
    state.fifo.assign(size(F * D), 0.0f);
    state.fifoPreds.assign(size(F * S), 0.0f);
    std::copy_n(sequence.begin() + pop * D, kept * D, state.fifo.begin());
    std::copy_n(sequencePreds.begin() + pop * S, kept * S, state.fifoPreds.begin());
    state.fifoLength = kept;
    return result;
}

// Per frame and speaker: log p_k − log(1 − p_k) + the sum of log(1 − p_j) over all speakers + ln
// 2, which is log p_k plus the other speakers' log(1 − p_j) plus ln 2, with probabilities floored
// at predScoreThreshold. E.g. speaker k at 0.5 and all others at 0 (threshold at most 0.5): log
// 0.5 − log 0.5 + log 0.5 + ln 2 = 0.
std::vector<float> Nemotron3StateUpdater::scores(std::span<const float> predictions, std::int64_t frames) const {
    const std::int64_t S = Nemotron3Config::numSpeakers;
    const float theta = config_.predScoreThreshold;
    const std::size_t count = size(frames * S);
    std::vector<float> lp(count);
    std::vector<float> lq(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float p = predictions[i];
        // The cap keeps a +infinity logarithm, from an infinite input, at the largest finite
        // float.
        lp[i] = std::min(std::log(std::max(p, theta)), largestFloat);
        lq[i] = std::min(std::log(std::max(1.0f - p, theta)), largestFloat);
    }
    std::vector<float> result(count);
    for (std::int64_t t = 0; t < frames; ++t) {
        const std::size_t row = size(t * S);
        float sum = 0.0f;
        for (std::int64_t k = 0; k < S; ++k) sum += lq[row + size(k)];
        for (std::int64_t k = 0; k < S; ++k) {
            const std::size_t i = row + size(k);
            result[i] = lp[i] - lq[i] + sum + ln2;
        }
    }
    return result;
}

void Nemotron3StateUpdater::compress(std::vector<float>& embeddings, std::vector<float>& predictions,
                                     std::int64_t frames) const {
    const std::int64_t S = Nemotron3Config::numSpeakers;
    const std::int64_t D = Nemotron3Config::preEncoderDims;
    const std::int64_t L = config_.spkcacheLen;
    const std::int64_t s = config_.spkcacheSilFramesPerSpk;
    const std::int64_t n = frames;

    // Per-speaker share of the cache minus its silence rows, with integer division first: L 40, S
    // 4, s 2 give 8, and a strongBoostRate of 0.75 then gives a strong count of 6.
    const auto budget = static_cast<float>(L / S - s);
    const auto strong = static_cast<std::int64_t>(budget * config_.strongBoostRate);
    const auto weak = static_cast<std::int64_t>(budget * config_.weakBoostRate);
    const auto minPositive = static_cast<std::int64_t>(budget * config_.minPosScoresRate);

    auto table = scores(predictions, n);
    SpeakerCacheCompression::disableLowScores(predictions, table, n, S, minPositive);
    // Rows at index L and beyond are frames past the cache's capacity; after the first compression
    // they are exactly the frames just popped from the FIFO. Negative-infinity entries are left
    // unchanged.
    if (config_.scoresBoostLatest > 0.0f) {
        for (std::size_t i = size(L * S); i < table.size(); ++i) {
            if (table[i] != negativeInfinity) table[i] += config_.scoresBoostLatest;
        }
    }
    // Strong boost of 2 ln 2 first, then the weak boost of ln 2, each count capped at the n
    // frames.
    SpeakerCacheCompression::boostTopKScores(table, n, S, std::min(strong, n), twoLn2);
    SpeakerCacheCompression::boostTopKScores(table, n, S, std::min(weak, n), ln2);
    // Appends s rows scoring +infinity for every speaker, so they outrank any real score in the
    // selection.
    table.resize(size((n + s) * S), positiveInfinity);
    // The sentinel of an empty slot must lie beyond every real index.
    const std::int64_t sentinel = std::max(Nemotron3Config::maxIndex, (n + s) * S);
    const auto slots = SpeakerCacheCompression::topKIndices(table, n + s, s, S, L, sentinel);

    std::vector<float> cache(size(L * D), 0.0f);
    std::vector<float> cachePreds(size(L * S), 0.0f);
    for (std::size_t j = 0; j < slots.size(); ++j) {
        float* row = cache.data() + j * size(D);
        // A slot without an index gets the silence embedding and keeps zero predictions.
        if (!slots[j]) {
            std::copy_n(silenceEmbedding_.begin(), D, row);
            continue;
        }
        const std::size_t frame = size(*slots[j]);
        std::copy_n(embeddings.begin() + static_cast<std::ptrdiff_t>(frame * size(D)), D, row);
        std::copy_n(predictions.begin() + static_cast<std::ptrdiff_t>(frame * size(S)), S,
                    cachePreds.begin() + static_cast<std::ptrdiff_t>(j * size(S)));
    }
    // Both inputs are replaced by L-row arrays whatever n was.
    embeddings = std::move(cache);
    predictions = std::move(cachePreds);
}

}  // namespace sonvex
