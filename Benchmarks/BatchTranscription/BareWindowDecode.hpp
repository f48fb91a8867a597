#pragma once

// One 15 s window through the v3 models without the recogniser around them:
// the preprocessor and encoder predictions and the greedy decode, back to
// back on hand-made inputs. The benchmarks of the recognisers put their
// window's time beside this.

#include <algorithm>
#include <cstdint>
#include <span>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Transducer/AsrModels.hpp"
#include "SonvexAudio/Transducer/TdtDecoder.hpp"
#include "SonvexAudio/Transducer/TimeMajorEncoderOutput.hpp"

namespace korvane::bench {

// `samples` fill the 240000-sample window from its start; returns the
// number of tokens decoded.
inline std::size_t decodeWindowBare(const sonvex::AsrModels& models, std::span<const float> samples, bool isLastChunk) {
    using platform::ml::MLDictionaryFeatureProvider;
    using platform::ml::MLMultiArray;
    using platform::ml::MLMultiArrayDataType;
    static const sonvex::TdtDecoderV3 decoder{sonvex::ASRConfig()};
    const platform::ml::MLPredictionOptions options;
    auto audio = MLMultiArray::make({1, 240000}, MLMultiArrayDataType::float32);
    std::fill_n(audio->data<float>(), 240000, 0.0f);
    std::copy_n(samples.begin(), std::min<std::size_t>(samples.size(), 240000), audio->data<float>());
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->data<std::int32_t>()[0] = 240000;
    const auto mel = models.preprocessor->prediction(
        MLDictionaryFeatureProvider({{"audio_signal", audio}, {"audio_length", length}}), options);
    // The encoder writes its output time-major, as the recogniser has it do.
    const auto encoded =
        models.encoder->prediction(*mel, sonvex::withTimeMajorEncoderOutput(options, *models.encoder, 1024));
    const auto output = encoded->featureValue("encoder")->multiArrayValue();
    const auto frames = static_cast<std::int64_t>(encoded->featureValue("encoder_length")->multiArrayValue()->value(0));
    sonvex::TdtDecoderState decoderState(2);
    sonvex::TdtDecodeOptions decodeOptions;
    decodeOptions.isLastChunk = isLastChunk;
    decodeOptions.vocabulary = &models.vocabulary;
    const auto hypothesis =
        decoder.decodeWithTimings(output, frames, 188, *models.decoder, *models.joint, decoderState, decodeOptions);
    return hypothesis.ySequence.size();
}

}  // namespace korvane::bench
