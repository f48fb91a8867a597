// The prefetch of the next chunk: its mel and encoder output, computed on
// values captured when the current chunk's decode starts, off the
// recogniser's lock.
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/Environment.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualEncoderRun.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualEncoder.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;

// Staging counts as off as soon as SONVEXAUDIO_DISABLE_TRIPLE_STAGE is present in the environment,
// whatever its value, an empty one included.
bool StreamingNemotronMultilingualAsrManager::tripleStageEnabled() {
    return !platform::environmentValue("SONVEXAUDIO_DISABLE_TRIPLE_STAGE").has_value();
}

// A prefetch needs a stateless encoder and every captured cache, extractor and encoder; without
// any one of them the next chunk is left to the normal path.
bool StreamingNemotronMultilingualAsrManager::prefetchWanted(const PrefetchInputs& inputs) {
    if (!tripleStageEnabled() || inputs.encoderIsStateful || !inputs.cacheChannel || !inputs.cacheTime ||
        !inputs.cacheLen || !inputs.melExtractor || !inputs.encoder)
        return false;
    // No hangover here: a quiet next chunk is never prefetched.
    return !(inputs.vadRmsThreshold > 0 && multilingualencoder::isQuiet(inputs.nextChunk, inputs.vadRmsThreshold));
}

std::optional<StreamingNemotronMultilingualAsrManager::PrefetchResult>
StreamingNemotronMultilingualAsrManager::prefetchNextChunk(const PrefetchInputs& inputs) {
    // Uses the prefetch's own extractor from the inputs, so the live stream's extractor is not
    // touched.
    const auto mel = inputs.melExtractor->extract(inputs.nextChunk);
    // The model input prepends the captured mel cache to this mel, and the frame count and prompt
    // are the values captured at decode start.
    const platform::ml::MLDictionaryFeatureProvider input({
        {"mel",
         makeMelInput(inputs.melCache.get(), *mel, inputs.totalMelFrames, inputs.melFeatures, inputs.preEncodeCache)},
        {"mel_length", multilingualencoder::int32Scalar(inputs.totalMelFrames)},
        {"cache_channel", inputs.cacheChannel},
        {"cache_time", inputs.cacheTime},
        {"cache_len", inputs.cacheLen},
        {"prompt_id", multilingualencoder::int32Scalar(inputs.promptId)},
    });
    const auto output = inputs.encoder->prediction(input);
    multilingualencoder::Outputs outputs = multilingualencoder::read(*output);
    // Without all three updated caches the result could not carry the stream forward, so the whole
    // prefetch is dropped and nullopt returned.
    if (!outputs.cacheChannel || !outputs.cacheTime || !outputs.cacheLen) return std::nullopt;
    return PrefetchResult{
        std::move(outputs.encoded),      std::move(outputs.projection),
        std::move(outputs.cacheChannel), std::move(outputs.cacheTime),
        std::move(outputs.cacheLen),     makeMelCacheTail(*mel, inputs.melFeatures, inputs.preEncodeCache)};
}

}  // namespace sonvex
