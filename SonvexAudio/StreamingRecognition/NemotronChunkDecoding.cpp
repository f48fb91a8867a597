/*
 * Decodes one chunk of streaming speech. Audio becomes mel features, the previous chunk's mel tail
 * and the new features form a fixed-width window, and the encoder turns that window plus its
 * carried caches into encoded frames, which a greedy token loop then decodes frame by frame. All
 * carried state lives in States, namely the encoder caches, the mel tail, the decoder's h and c,
 * and the last token. freshStates makes the first States, and decodeChunk returns the next one, so
 * chunks must be decoded in order. Decoding runs either through one fused decoder_joint model or
 * through separate decoder and joint models.
 */
#include "SonvexAudio/StreamingRecognition/NemotronChunkDecoding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/ML/ArrayInputs.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayReading.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/EncoderCacheManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronStreamingConfig.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"

namespace sonvex::NemotronChunkDecoding {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
namespace arrays = StreamingModelArrays;

namespace {

// Caps the tokens emitted on one encoder frame, so a model that never predicts blank cannot loop
// on a frame without end.
constexpr int maxSymbolsPerFrame = 10;
// decodeChunk reads these names as the next states and leaves them out of the tapped outputs.
constexpr std::array<std::string_view, 3> cacheOutputNames{"cache_channel_out", "cache_time_out", "cache_len_out"};

// Only element 0 is written, so this helper suits single-element shapes such as [1] and [1, 1].
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

void requireMel(const MLMultiArray& mel, const NemotronStreamingConfig& config) {
    // Only the rank and the mel-band axis are checked; the batch and frame extents are not.
    if (mel.shape().size() != 3 || mel.shape()[1] != config.melFeatures)
        throw ASRError::processingFailed("Mel features are not shaped [1, " + std::to_string(config.melFeatures) +
                                         ", frames]");
}

std::shared_ptr<MLMultiArray> encoderInput(const std::shared_ptr<MLMultiArray>& mel, const States& states,
                                           const NemotronStreamingConfig& config,
                                           std::shared_ptr<platform::ml::MLFeatureProvider>& output,
                                           const platform::ml::MLModel& encoder) {
    // mel_length is always the full window width, totalMelFrames. The prediction is handed back
    // through output, because decodeChunk reads the caches and the tapped arrays from that same
    // prediction.
    output = encoder.prediction(MLDictionaryFeatureProvider({{"mel", mel},
                                                             {"mel_length", int32Array({1}, config.totalMelFrames)},
                                                             {"cache_channel", states.cacheChannel},
                                                             {"cache_time", states.cacheTime},
                                                             {"cache_len", states.cacheLen}}));
    return arrays::outputArray(*output, "encoded");
}

// The results of one decoding step: scores for the next token, and the decoder state to carry
// forward if a token is emitted.
struct StepOutput {
    std::shared_ptr<MLMultiArray> logits;
    std::shared_ptr<MLMultiArray> h;
    std::shared_ptr<MLMultiArray> c;
};

// `tokenInput` is the [1, 1] array of the token fed back and `tokenLength`
// the constant [1] array holding 1, both made once per chunk, as is
// `decoderVector`, the two-model path's prediction vector filled each step;
// no prediction keeps its inputs.
StepOutput decodingStep(const Models& models, const std::shared_ptr<MLMultiArray>& encoderStep,
                        const std::shared_ptr<MLMultiArray>& tokenInput,
                        const std::shared_ptr<MLMultiArray>& tokenLength, const std::shared_ptr<MLMultiArray>& h,
                        const std::shared_ptr<MLMultiArray>& c, std::shared_ptr<MLMultiArray>& decoderVector) {
    // The fused path takes the token, the state and the encoder frame together, returning logits
    // and the new state from a single prediction.
    if (models.decoderJoint) {
        const auto output = models.decoderJoint->prediction(ArrayInputs<5>({{{"token", &tokenInput},
                                                                             {"token_length", &tokenLength},
                                                                             {"h_in", &h},
                                                                             {"c_in", &c},
                                                                             {"encoder", &encoderStep}}}));
        StepOutput step{arrays::outputArray(*output, "logits"), arrays::outputArray(*output, "h_out"),
                        arrays::outputArray(*output, "c_out")};
        if (!step.logits || !step.h || !step.c) throw ASRError::processingFailed("Fused decoder_joint failed");
        return step;
    }
    // On the split path the prediction network runs first, then the joint combines its vector with
    // the encoder frame.
    const auto prediction = models.decoder->prediction(
        ArrayInputs<4>({{{"token", &tokenInput}, {"token_length", &tokenLength}, {"h_in", &h}, {"c_in", &c}}}));
    const auto decoderOut = arrays::outputArray(*prediction, "decoder_out");
    StepOutput step{nullptr, arrays::outputArray(*prediction, "h_out"), arrays::outputArray(*prediction, "c_out")};
    if (!decoderOut || !step.h || !step.c) throw ASRError::processingFailed("Decoder failed");
    // The prediction network's vector: its first step along the last axis.
    arrays::frameColumnInto(*decoderOut, 0, "decoder_out", decoderVector);
    const auto joint =
        models.joint->prediction(ArrayInputs<2>({{{"encoder", &encoderStep}, {"decoder", &decoderVector}}}));
    step.logits = arrays::outputArray(*joint, "logits");
    if (!step.logits) throw ASRError::processingFailed("Joint failed");
    return step;
}

}  // namespace

// Zero caches and zero decoder state are sized from the config, and the last token is set to blank
// so the first decoding step starts from it.
States freshStates(const NemotronStreamingConfig& config) {
    auto caches = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    // A fresh stream starts with cache length 1.
    caches.len->data<std::int32_t>()[0] = 1;
    States states;
    states.cacheChannel = std::move(caches.channel);
    states.cacheTime = std::move(caches.time);
    states.cacheLen = std::move(caches.len);
    // h and c share the shape [decoderLayers, 1, decoderHidden].
    const std::vector<std::int64_t> stateShape{config.decoderLayers, 1, config.decoderHidden};
    states.hState = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    states.cState = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    states.lastToken = config.blankIdx;
    return states;
}

// Example: with totalMelFrames 10, preEncodeCache 3, a 3-frame cache and a 7-frame chunk, the
// cache fills columns 0 to 2 and the chunk fills columns 3 to 9. Reads follow each source's
// strides, so the sources need not be contiguous.
std::shared_ptr<MLMultiArray> buildEncoderMel(const MLMultiArray& chunkMel, const MLMultiArray* melCache,
                                              const NemotronStreamingConfig& config) {
    requireMel(chunkMel, config);
    const std::int64_t mels = config.melFeatures;
    const std::int64_t total = config.totalMelFrames;
    auto input = MLMultiArray::make({1, mels, total}, MLMultiArrayDataType::float32);
    float* out = input->data<float>();
    if (melCache) {
        requireMel(*melCache, config);
        const std::int64_t carried = std::min(melCache->shape()[2], total);
        for (std::int64_t m = 0; m < mels; ++m)
            readFloatRun(*melCache, m * melCache->strides()[1], carried, melCache->strides()[2], out + m * total);
    }
    const std::int64_t pre = std::min<std::int64_t>(config.preEncodeCache, total);
    // The chunk is cut to the room left after the pre-encode region.
    const std::int64_t count = std::min(total - pre, chunkMel.shape()[2]);
    for (std::int64_t m = 0; m < mels; ++m)
        readFloatRun(chunkMel, m * chunkMel.strides()[1], count, chunkMel.strides()[2], out + m * total + pre);
    return input;
}

// Keeps the last min(frames, preEncodeCache) columns of this chunk for the next window: a 20-frame
// chunk with preEncodeCache 9 keeps frames 11 to 19.
std::shared_ptr<MLMultiArray> melCacheTail(const MLMultiArray& chunkMel, const NemotronStreamingConfig& config) {
    requireMel(chunkMel, config);
    const std::int64_t mels = config.melFeatures;
    const std::int64_t frames = chunkMel.shape()[2];
    const std::int64_t count = std::min<std::int64_t>(frames, config.preEncodeCache);
    auto tail = MLMultiArray::make({1, mels, count}, MLMultiArrayDataType::float32);
    for (std::int64_t m = 0; m < mels; ++m)
        readFloatRun(chunkMel, m * chunkMel.strides()[1] + (frames - count) * chunkMel.strides()[2], count,
                     chunkMel.strides()[2], tail->data<float>() + m * count);
    return tail;
}

ChunkResult decodeChunk(const Models& models, const NemotronStreamingConfig& config, const States& start,
                        std::span<const float> samples, bool wantsEncoderOutputs) {
    const auto mel = models.melExtractor.extract(samples);
    const auto input = buildEncoderMel(*mel, start.melCache.get(), config);
    std::shared_ptr<MLFeatureProvider> output;
    const auto encoded = encoderInput(input, start, config, output, *models.encoder);
    ChunkResult result;
    // start is copied, and only pointers in the copy are replaced below; the arrays received
    // through start are not written by this function.
    result.states = start;
    const auto caches = EncoderCacheManager::extractCachesFromOutput(*output, cacheOutputNames[0], cacheOutputNames[1],
                                                                     cacheOutputNames[2]);
    // A cache missing from the outputs keeps the previous one instead of failing.
    if (caches.channel) result.states.cacheChannel = caches.channel;
    if (caches.time) result.states.cacheTime = caches.time;
    if (caches.len) result.states.cacheLen = caches.len;
    if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    arrays::requireFrames(*encoded, "encoded");
    // The tail comes from this chunk's own mel, not from the window that already holds the old
    // cache.
    result.states.melCache = melCacheTail(*mel, config);
    result.frames = encoded->shape()[2];
    if (wantsEncoderOutputs) {
        for (const std::string& name : output->featureNames()) {
            // Tapped outputs skip the three cache names, leaving only the prediction's other
            // arrays.
            if (std::find(cacheOutputNames.begin(), cacheOutputNames.end(), name) != cacheOutputNames.end()) continue;
            if (auto array = arrays::outputArray(*output, name)) result.tapOutputs.emplace(name, std::move(array));
        }
    }

    // Decoding resumes from the previous chunk's last token and decoder state, so token context
    // carries across chunk boundaries.
    std::int32_t token = start.lastToken;
    std::shared_ptr<MLMultiArray> h = start.hState;
    std::shared_ptr<MLMultiArray> c = start.cState;
    std::vector<float> scratch;
    // The token arrays are made once per chunk and rewritten before each step, which relies on no
    // prediction keeping its inputs.
    const auto tokenLength = int32Array({1}, 1);
    const auto tokenInput = int32Array({1, 1}, token);
    std::shared_ptr<MLMultiArray> encoderStep;
    std::shared_ptr<MLMultiArray> decoderVector;
    for (std::int64_t t = 0; t < result.frames; ++t) {
        arrays::frameColumnInto(*encoded, t, "encoded", encoderStep);
        // Each pass emits the argmax token and steps again on the same frame, until blank or the
        // cap.
        for (int emitted = 0; emitted < maxSymbolsPerFrame; ++emitted) {
            tokenInput->data<std::int32_t>()[0] = token;
            StepOutput step = decodingStep(models, encoderStep, tokenInput, tokenLength, h, c, decoderVector);
            const std::int64_t best = arrays::argmax(*step.logits, "logits", scratch);
            // Blank ends the frame without updating token, h or c, so the state stays as it was
            // after the last emitted token.
            if (best == config.blankIdx) break;
            // Tokens are fed back as int32, so a larger column index cannot be represented.
            if (best > std::numeric_limits<std::int32_t>::max())
                throw ASRError::processingFailed("Model output \"logits\" has more columns than token ids");
            result.tokenIds.push_back(best);
            // Frame indices count from 0 within each chunk.
            result.tokenFrames.push_back(t);
            token = static_cast<std::int32_t>(best);
            h = std::move(step.h);
            c = std::move(step.c);
        }
    }
    result.states.lastToken = token;
    result.states.hState = std::move(h);
    result.states.cState = std::move(c);
    return result;
}

// Runs the encoder once from fresh states on a full window of the values 0.10 to 0.26 in steps of
// 0.01, repeating every 17 elements. It returns whether any encoded value is non-zero; an all-zero
// output gives false, and a missing output throws.
bool probeEncoder(const Models& models, const NemotronStreamingConfig& config) {
    const States states = freshStates(config);
    auto mel = MLMultiArray::make({1, config.melFeatures, config.totalMelFrames}, MLMultiArrayDataType::float32);
    float* values = mel->data<float>();
    for (std::int64_t index = 0; index < mel->count(); ++index)
        values[index] = static_cast<float>(index % 17) * 0.01f + 0.1f;
    std::shared_ptr<MLFeatureProvider> output;
    const auto encoded = encoderInput(mel, states, config, output, *models.encoder);
    if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
    std::vector<float> all;
    arrays::readAll(*encoded, "encoded", all);
    return std::any_of(all.begin(), all.end(), [](float value) { return value != 0.0f; });
}

}  // namespace sonvex::NemotronChunkDecoding
