// The speculative-blank scan: windows of projected encoder frames scored
// against one prediction-network output, and the drain of each frame that
// answers a token.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayReading.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"

namespace sonvex {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLPredictionOptions;

namespace {

constexpr std::string_view decoderFailure = "Speculative decoder failed";
constexpr std::string_view encoderFailure = "Encoder failed to produce output";
// A frame gives at most this many tokens: the scan's own and the drain's.
constexpr int drainLimit = 9;

// Every layout check on the projection, the window and the logits throws this one processingFailed
// with the manager's speculativeJointFailure text, so the error alone does not say which check
// failed.
[[noreturn]] void failJoint() {
    throw ASRError::processingFailed(std::string(StreamingNemotronMultilingualAsrManager::speculativeJointFailure));
}

bool holdsFloats(const MLMultiArray& array) {
    return array.dataType() == MLMultiArrayDataType::float32 || array.dataType() == MLMultiArrayDataType::float16;
}

// A zero or negative extent on any axis fails the check. A rank-0 shape has no axes, so it passes.
bool hasNoEmptyAxis(const MLMultiArray& array) {
    for (const std::int64_t dimension : array.shape())
        if (dimension < 1) return false;
    return true;
}

// The first of equal maxima, NaN below every number; 0 when every value is
// NaN.
std::int64_t firstMaximum(std::span<const float> row) {
    // A best of -1 means no number has been seen yet, so the first non-NaN value always takes it.
    // The strict > then keeps the first of equal maxima: {NaN, 2, 5, 5} gives 2.
    std::int64_t best = -1;
    for (std::size_t index = 0; index < row.size(); ++index) {
        const float value = row[index];
        if (std::isnan(value)) continue;
        if (best < 0 || value > row[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(index);
    }
    // An empty row or an all-NaN row falls back to index 0, not to blank.
    return best < 0 ? 0 : best;
}

// From the blank at the most negative finite score, a value replacing the
// holder only when strictly greater (NaN never is).
std::int64_t maximumFromBlank(std::span<const float> row, std::int32_t blankIdx) {
    // The blank is kept only when no value is above lowest(), that is when every value is NaN,
    // -inf or lowest() itself: {-inf, NaN} with blankIdx 5 gives 5. blankIdx can lie past the
    // row's end, and the caller checks for that.
    std::int64_t best = blankIdx;
    float bestScore = std::numeric_limits<float>::lowest();
    for (std::size_t index = 0; index < row.size(); ++index) {
        if (row[index] > bestScore) {
            best = static_cast<std::int64_t>(index);
            bestScore = row[index];
        }
    }
    return best;
}

// A missing named output throws processingFailed with the text the caller chose, so a failure of
// the decoder and a failure of the joint read differently.
std::shared_ptr<MLMultiArray> requiredOutput(const MLFeatureProvider& output, std::string_view name,
                                             std::string_view failure) {
    auto array = StreamingModelArrays::outputArray(output, name);
    if (!array) throw ASRError::processingFailed(std::string(failure));
    return array;
}

std::shared_ptr<MLFeatureProvider> predictWith(const MLModel& model, MLDictionaryFeatureProvider::Dictionary inputs,
                                               const std::shared_ptr<MLPredictionOptions>& options) {
    const MLDictionaryFeatureProvider provider(std::move(inputs));
    // Null options fall back to a default-constructed MLPredictionOptions.
    return model.prediction(provider, options ? *options : MLPredictionOptions{});
}

}  // namespace

// Accepts a float32 or float16 array of rank 3 with at least one batch entry, at least frameCount
// frames on axis 1 and exactly speculativeProjectionWidth values per frame on axis 2. A frameCount
// of 0 checks only the type, rank, batch and width.
void StreamingNemotronMultilingualAsrManager::requireSpeculativeProjection(const MLMultiArray& projection,
                                                                           std::int64_t frameCount) {
    const auto& shape = projection.shape();
    if (!holdsFloats(projection) || shape.size() != 3 || shape[0] < 1 || shape[1] < frameCount ||
        shape[2] != speculativeProjectionWidth)
        failJoint();
}

void StreamingNemotronMultilingualAsrManager::fillSpeculativeWindow(MLMultiArray& window,
                                                                    const MLMultiArray& projection, std::int64_t start,
                                                                    std::int64_t count) {
    // The window must be a contiguous float32 [1, K, width] array because rows are written through
    // one raw pointer, k * width floats apart. count may be anything from 0 to K.
    constexpr std::int64_t width = speculativeProjectionWidth;
    const auto& shape = window.shape();
    if (window.dataType() != MLMultiArrayDataType::float32 || shape.size() != 3 || shape[0] != 1 || shape[2] != width ||
        !window.isContiguous() || start < 0 || count < 0 || count > shape[1])
        failJoint();
    requireSpeculativeProjection(projection, 0);
    // The check is written as a subtraction so that start + count stays within the projection's
    // frames without the two being added.
    if (count > projection.shape()[1] - start) failJoint();
    float* rows = window.data<float>();
    const auto& strides = projection.strides();
    for (std::int64_t k = 0; k < count; ++k)
        readFloatRun(projection, (start + k) * strides[1], width, strides[2], rows + k * width);
    // Rows from count up to K are zeroed, so a short last window does not carry the previous
    // window's frames into the joint. With K = 4 and count = 3, row 3 is all zeros.
    std::fill(rows + count * width, rows + shape[1] * width, 0.0f);
}

void StreamingNemotronMultilingualAsrManager::requireSpeculativeLogits(const MLMultiArray& logits, std::int64_t rows) {
    const auto& shape = logits.shape();
    // The vocabulary is read from axis 3 and rows from axis 1. Only the first `rows` rows have to
    // exist, because zero-padded rows past the valid ones are never read.
    if (!holdsFloats(logits) || shape.size() < 4 || !hasNoEmptyAxis(logits) || shape[1] < rows) failJoint();
}

StreamingNemotronMultilingualAsrManager::SpeculativeRow StreamingNemotronMultilingualAsrManager::readSpeculativeRow(
    const MLMultiArray& logits, std::int64_t row, std::int32_t blankIdx, std::vector<float>& scratch) {
    if (row < 0) failJoint();
    requireSpeculativeLogits(logits, row + 1);
    const std::int64_t vocabulary = logits.shape()[3];
    const std::int64_t start = row * logits.strides()[1];
    const std::int64_t step = logits.strides()[3];
    // With float32 storage and unit vocabulary stride, the span points straight into the logits,
    // and it stays valid only while that array lives. Otherwise the row is copied into scratch,
    // and the span is good only until the next call resizes it.
    if (logits.dataType() == MLMultiArrayDataType::float32 && step == 1) {
        const std::span<const float> values(logits.data<float>() + start, static_cast<std::size_t>(vocabulary));
        return {values, firstMaximum(values)};
    }
    scratch.resize(static_cast<std::size_t>(vocabulary));
    readFloatRun(logits, start, vocabulary, step, scratch.data());
    const std::span<const float> values(scratch);
    // The two paths differ on a row with no usable number: the direct path gives index 0 and the
    // copied path gives blankIdx.
    return {values, maximumFromBlank(values, blankIdx)};
}

void StreamingNemotronMultilingualAsrManager::decodeSmartSpeculativeLocked(
    ChunkDecode& chunk, const MLMultiArray& encoded, const std::shared_ptr<MLMultiArray>& encoderProj) {
    // Taken once: the models and K of this decode, and the window input.
    const std::shared_ptr<MLModel> decoder = decoder_;
    const std::shared_ptr<MLModel> batchedJoint = jointNoEncProjBatched_;
    const std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer = tokenizer_;
    // Local shared_ptr copies keep the models and the tokenizer alive for the whole decode even if
    // the members are replaced. A missing one means the manager is not ready.
    if (!decoder || !batchedJoint || !tokenizer) throw ASRError::notInitialized();
    if (encoded.shape().size() != 3) throw ASRError::processingFailed(std::string(encoderFailure));
    const std::int64_t frames = encoded.shape()[2];
    const std::int64_t windowFrames = jointNoEncProjBatchedK_;
    if (windowFrames < 1 || !encoderProj) failJoint();
    // The window buffer is reused across chunks and made again only when it is missing or K has
    // changed.
    if (!encProjBatchReusable_ || encProjBatchReusable_->shape()[1] != windowFrames)
        encProjBatchReusable_ =
            MLMultiArray::make({1, windowFrames, speculativeProjectionWidth}, MLMultiArrayDataType::float32);
    const std::shared_ptr<MLMultiArray> window = encProjBatchReusable_;
    requireSpeculativeProjection(*encoderProj, frames);

    // One scratch buffer serves every non-direct row of every window.
    std::vector<float> scratch;
    std::int64_t start = 0;
    while (start < frames) {
        // The last window may be short: with 10 frames, K = 4 and start = 8, valid is 2.
        const std::int64_t valid = std::min(frames - start, windowFrames);

        // The prediction network on the current token and state, once for
        // the whole window.
        std::shared_ptr<MLMultiArray> token = tokenInputBuf_;
        if (!token) token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
        token->setValue(0, chunk.lastToken);
        std::shared_ptr<MLMultiArray> tokenLength = tokenLenBuf_;
        if (!tokenLength) {
            tokenLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
            tokenLength->setValue(0, 1);
        }
        // h_out and c_out are kept aside and written to the chunk only when a non-blank is found,
        // so an all-blank window leaves the token and state untouched.
        const auto predicted = predictWith(
            *decoder, {{"token", token}, {"token_length", tokenLength}, {"h_in", chunk.hState}, {"c_in", chunk.cState}},
            decoderPredictionOptions_);
        const auto decoderOut = requiredOutput(*predicted, "decoder_out", decoderFailure);
        const auto h = requiredOutput(*predicted, "h_out", decoderFailure);
        const auto c = requiredOutput(*predicted, "c_out", decoderFailure);
        auto decoderStep = copyDecoderOutput(*decoderOut, decoderFailure);

        // Every frame of the window against that one output.
        fillSpeculativeWindow(*window, *encoderProj, start, valid);
        // The joint scores all K rows, padding included, but only the first `valid` rows are
        // checked and read.
        const auto joined = predictWith(*batchedJoint, {{"encoder_proj", window}, {"decoder", std::move(decoderStep)}},
                                        jointNoEncProjBatchedPredictionOptions_);
        const auto logits = requiredOutput(*joined, "logits", speculativeJointFailure);
        requireSpeculativeLogits(*logits, valid);
        const std::int64_t vocabulary = logits->shape()[3];
        // hit stays -1 while every row chooses blank. chosen keeps the last choice, which after a
        // hit is that row's token.
        std::int64_t hit = -1;
        std::int64_t chosen = config_.blankIdx;
        for (std::int64_t row = 0; row < valid && hit < 0; ++row) {
            const SpeculativeRow read = readSpeculativeRow(*logits, row, config_.blankIdx, scratch);
            // A blank outside the row (a row with no number above the most
            // negative finite one) has no logit for the bias to beat.
            chosen = read.winner < vocabulary ? biasedChoiceLocked(read.values.data(), vocabulary, read.winner)
                                              : read.winner;
            // The choice after biasing decides the hit, so the bias can turn a raw non-blank
            // winner into blank, or the reverse.
            if (chosen != config_.blankIdx) hit = row;
        }

        chunk.specWindowsTotal += 1;
        if (hit < 0) {
            chunk.specWindowsAllBlank += 1;
            // An all-blank window is consumed whole. The next window runs the prediction network
            // again on the same token and state.
            start += valid;
            continue;
        }
        chunk.specWindowsHitNonBlank += 1;

        // The hit frame's first token, with the state that fed the window;
        // the window's later frames were scored before it and are scanned
        // again.
        const std::int64_t frame = start + hit;
        // The token is stamped with its absolute frame in the chunk, start + hit.
        emitTokenLocked(chunk, chosen, frame, *tokenizer);
        chunk.lastToken = static_cast<std::int32_t>(chosen);
        chunk.hState = h;
        chunk.cState = c;
        // Up to drainLimit further steps run on that same frame, each through decodeStepLocked in
        // drain role. The first false return ends the drain.
        const StepFrame step = makeStepFrameLocked(encoded, encoderProj, frame, encoderFailure);
        for (int drained = 0; drained < drainLimit; ++drained) {
            if (!decodeStepLocked(chunk, step, StepRole::drain, decoder)) break;
        }
        // The scan resumes right after the hit frame: start 8 with hit 1 gives start 10, and the
        // rest of the old window is rescored with the new token.
        start = frame + 1;
    }
}

}  // namespace sonvex
