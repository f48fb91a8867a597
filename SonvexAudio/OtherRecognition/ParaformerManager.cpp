/*
 * Runs one Paraformer transcription as a fixed chain. The chain is preprocessor features, then the
 * encoder in a padded bucket, CIF weights, host-side integrate-and-fire and one decoder pass,
 * ending with an argmax per token row. decode performs the chain and returns the logits, the token
 * count and the weights. The transcribe and transcribeWithTimestamps overloads hold the manager's
 * mutex around decode and turn its result into text or timed segments. The run steps are public
 * and const, read only the models and take no lock, so they can be called one at a time. The file
 * overloads resample first and then call the sample overloads, which take the lock.
 */
#include "SonvexAudio/OtherRecognition/ParaformerManager.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayUtilities.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/ParaformerCif.hpp"
#include "SonvexAudio/OtherRecognition/StackedFeatureArrays.hpp"
#include "SonvexAudio/Vocabulary/CtcDecoding.hpp"

namespace sonvex {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
namespace Arrays = StackedFeatureArrays;

namespace {

// Logits must hold `tokenCount` rows of at least one score before any is read.
void requireLogitRows(const MLMultiArray& logits, std::int64_t tokenCount) {
    const auto& shape = logits.shape();
    // This runs before argmaxPerRow reads any row. A third dimension of 0 would leave no score to
    // pick.
    if (shape.size() < 3 || shape[0] < 1 || shape[1] < tokenCount || shape[2] < 1) {
        throw ASRError::processingFailed("Paraformer decoder `logits` has shape " + Arrays::shapeText(logits) +
                                         "; expected [1, " + std::to_string(tokenCount) + " or more, V]");
    }
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

std::unique_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const ProgressHandler& progressHandler,
                                                           std::stop_token stopToken) {
    return std::make_unique<ParaformerManager>(
        ParaformerModels::downloadAndLoad(precision, progressHandler, std::move(stopToken)));
}

std::shared_ptr<MLMultiArray> ParaformerManager::runPreprocessor(std::span<const float> audio) const {
    // Every transcription starts here: a NaN, an infinity or a sample past
    // the SDK's range is refused before any model hears it.
    Arrays::requireModel(models_.preprocessor, "Paraformer preprocessor");
    // Every sample is checked before the waveform array is allocated.
    if (!allSamplesUsable(audio)) throw ASRError::unusableAudioData();
    const auto count = static_cast<std::int64_t>(audio.size());
    auto waveform = MLMultiArray::make({1, count}, MLMultiArrayDataType::float32);
    float* samples = waveform->data<float>();
    for (std::int64_t index = 0; index < count; ++index)
        samples[index] = audio[static_cast<std::size_t>(index)] * ParaformerConfig::waveformScale;
    const auto outputs = models_.preprocessor->prediction(MLDictionaryFeatureProvider({{"waveform", waveform}}));
    return Arrays::outputArray(*outputs, "features", "Paraformer preprocessor produced no `features`");
}

std::shared_ptr<MLMultiArray> ParaformerManager::runEncoder(const MLMultiArray& features, std::int64_t frames,
                                                            std::int64_t bucket) const {
    Arrays::requireModel(models_.encoder, "Paraformer encoder");
    const std::int64_t available =
        Arrays::featureFrames(features, ParaformerConfig::featureDim, "Paraformer preprocessor");
    // The clamp keeps the padded copy within both the features and the bucket. Asking for 300
    // frames with 280 available and a bucket of 512 uses 280, and speech_lengths carries that real
    // count.
    frames = std::clamp<std::int64_t>(frames, 0, std::min(available, bucket));
    auto speech = Arrays::paddedFeatures(features, frames, bucket, ParaformerConfig::featureDim);
    const auto outputs = models_.encoder->prediction(MLDictionaryFeatureProvider(
        {{"speech", speech}, {"speech_lengths", Arrays::scalarInt32(static_cast<std::int32_t>(frames))}}));
    return Arrays::outputArray(*outputs, "enc_out", "Paraformer encoder produced no `enc_out`");
}

std::vector<float> ParaformerManager::runCifAlphas(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                                   std::int64_t frames) const {
    Arrays::requireModel(models_.cifAlphas, "Paraformer CifAlphas");
    const auto outputs = models_.cifAlphas->prediction(MLDictionaryFeatureProvider({{"enc_out", encoderOutput}}));
    const auto alphas = Arrays::outputArray(*outputs, "alphas", "Paraformer CifAlphas produced no `alphas`");
    const auto& shape = alphas->shape();
    // Weights past `frames`, which belong to the bucket's padding, are not read.
    if (shape.size() != 2 || shape[0] < 1 || shape[1] < frames) {
        throw ASRError::processingFailed("Paraformer CifAlphas `alphas` has shape " + Arrays::shapeText(*alphas) +
                                         "; expected [1, " + std::to_string(frames) + " or more]");
    }
    std::vector<float> weights(static_cast<std::size_t>(frames));
    Arrays::readRun(*alphas, 0, frames, alphas->strides()[1], weights.data());
    return weights;
}

std::shared_ptr<MLMultiArray> ParaformerManager::runDecoder(MatrixView<const float> hidden, std::int64_t frames,
                                                            MatrixView<const float> acousticEmbeddings,
                                                            std::int64_t tokenCount) const {
    Arrays::requireModel(models_.decoder, "Paraformer decoder");
    using namespace ParaformerConfig;
    // Copies at most `capacity` rows and at most encoderDim columns into a fixed [1, capacity,
    // 512] float array. Any rows past `kept` are left as make produced them.
    const auto copyRows = [](MatrixView<const float> rows, std::int64_t count, std::int64_t capacity) {
        auto array = MLMultiArray::make({1, capacity, encoderDim}, MLMultiArrayDataType::float32);
        float* destination = array->data<float>();
        const auto kept = std::min<std::int64_t>({count, capacity, static_cast<std::int64_t>(rows.rows())});
        const auto width = std::min<std::size_t>(rows.columns(), static_cast<std::size_t>(encoderDim));
        for (std::int64_t row = 0; row < kept; ++row)
            std::memcpy(destination + row * encoderDim, rows[static_cast<std::size_t>(row)].data(),
                        width * sizeof(float));
        return array;
    };
    // The lengths are clamped to the decoder's fixed row counts, so elen and tn never exceed the
    // rows the arrays have.
    frames = std::clamp<std::int64_t>(frames, 0, decoderEncFrames);
    tokenCount = std::clamp<std::int64_t>(tokenCount, 0, decoderMaxTokens);
    const auto outputs = models_.decoder->prediction(MLDictionaryFeatureProvider({
        {"enc", copyRows(hidden, frames, decoderEncFrames)},
        {"elen", Arrays::scalarInt32(static_cast<std::int32_t>(frames))},
        {"ac", copyRows(acousticEmbeddings, tokenCount, decoderMaxTokens)},
        {"tn", Arrays::scalarInt32(static_cast<std::int32_t>(tokenCount))},
    }));
    return Arrays::outputArray(*outputs, "logits", "Paraformer decoder produced no `logits`");
}

std::vector<std::string> ParaformerManager::pieces(const MLMultiArray& logits, std::int64_t tokenCount) const {
    std::vector<std::string> result;
    for (const int id : argmaxPerRow(logits, tokenCount)) {
        // Ids 0 to 2 are the blank, start and end markers, and they give no piece.
        if (id <= ParaformerConfig::eosId) continue;
        const auto found = models_.vocabulary.find(id);
        // Ids missing from the vocabulary and empty pieces are skipped instead of failing.
        if (found == models_.vocabulary.end() || found->second.empty()) continue;
        result.push_back(found->second);
    }
    return result;
}

std::string ParaformerManager::decodeText(const MLMultiArray& logits, std::int64_t tokenCount) const {
    requireLogitRows(logits, tokenCount);
    std::vector<int> ids;
    for (const int id : argmaxPerRow(logits, tokenCount)) {
        // The same filter as pieces applies. decodeCtcTokenIds then maps the remaining ids to
        // text.
        if (id > ParaformerConfig::eosId) ids.push_back(id);
    }
    return decodeCtcTokenIds(ids, models_.vocabulary);
}

std::vector<TimestampedSegment> ParaformerManager::buildTimestamps(const MLMultiArray& logits, std::int64_t tokenCount,
                                                                   std::span<const float> alphas,
                                                                   std::span<const float> audio) const {
    const auto& shape = logits.shape();
    // Logits that cannot hold the tokens return no segments instead of throwing.
    if (tokenCount < 0 || shape.size() < 3 || shape[0] < 1 || shape[1] < tokenCount || shape[2] < 1) return {};
    return ParaformerTimestamps::segments(pieces(logits, tokenCount), alphas, audio);
}

ParaformerManager::Decoded ParaformerManager::decode(std::span<const float> audio) const {
    Decoded decoded;
    // A default or partial record is refused before any model runs.
    Arrays::requireModel(models_.preprocessor, "Paraformer preprocessor");
    Arrays::requireModel(models_.encoder, "Paraformer encoder");
    Arrays::requireModel(models_.cifAlphas, "Paraformer CifAlphas");
    Arrays::requireModel(models_.decoder, "Paraformer decoder");
    // No samples, nothing said: the preprocessor takes at least one.
    if (audio.empty()) return decoded;
    const auto features = runPreprocessor(audio);
    std::int64_t frames = Arrays::featureFrames(*features, ParaformerConfig::featureDim, "Paraformer preprocessor");
    // 512 frames is the decoder's row count, so longer input is cut before a bucket is picked. For
    // example, 700 frames become 512 and pick the 512 bucket, while 100 frames pick 128.
    if (frames > ParaformerConfig::decoderEncFrames) {
        logger_.warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                        std::to_string(ParaformerConfig::decoderEncFrames));
        frames = ParaformerConfig::decoderEncFrames;
    }
    const std::int64_t bucket = ParaformerConfig::pickEncoderBucket(frames);
    const auto encoderOutput = runEncoder(*features, frames, bucket);
    // The weights are kept in the result for timestamps, even when no token fires.
    decoded.alphas = runCifAlphas(encoderOutput, frames);
    const auto hidden = encoderFrameRows(*encoderOutput, frames, ParaformerConfig::encoderDim);
    // hidden and alphas both cover exactly `frames`, so every weight has its row.
    const auto embeddings = cifIntegrateAndFire(hidden, decoded.alphas);
    const auto fired = static_cast<std::int64_t>(embeddings.rows());
    // When no token fires, logits stay null and tokenCount stays 0. Both transcribe paths test
    // tokenCount before touching logits.
    if (fired == 0) return decoded;
    // More than 128 fired tokens are cut to the decoder's 128 embedding rows.
    decoded.tokenCount = std::min(fired, ParaformerConfig::decoderMaxTokens);
    decoded.logits = runDecoder(hidden, frames, embeddings, decoded.tokenCount);
    // The shape is checked here, before the callers' argmax reads the logits.
    requireLogitRows(*decoded.logits, decoded.tokenCount);
    return decoded;
}

std::string ParaformerManager::transcribe(std::span<const float> audio) {
    // One lock covers the whole chain, so concurrent calls wait. decode keeps no state, so a throw
    // releases the lock and leaves the manager usable.
    std::lock_guard guard(lock_);
    const auto decoded = decode(audio);
    if (decoded.tokenCount == 0) return {};
    return decodeText(*decoded.logits, decoded.tokenCount);
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
    // Resampling runs outside the lock; only the inner call takes it.
    return transcribe(AudioConverter().resampleAudioFile(audioURL));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(std::span<const float> audio) {
    std::lock_guard guard(lock_);
    const auto decoded = decode(audio);
    if (decoded.tokenCount == 0) return {};
    // The original samples go along with the pieces and weights so that the segments can be timed
    // against the audio.
    return buildTimestamps(*decoded.logits, decoded.tokenCount, decoded.alphas, audio);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::filesystem::path& audioURL) {
    return transcribeWithTimestamps(AudioConverter().resampleAudioFile(audioURL));
}

}  // namespace sonvex
