/*
 * Turns 16 kHz audio into a unit-length speaker vector. Samples are scaled to 16-bit magnitude and
 * run through the preprocessor model. Its features are centred per bin in place and fed to the
 * CAM++ network. The network output is copied out and divided by its length. A mutex serialises
 * embed calls, since both models are run from one shared CampPlusModels.
 */
#include "SonvexAudio/VoiceActivity/CampPlusEmbedder.hpp"

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"

#include <cmath>

namespace sonvex {

namespace ml = platform::ml;

namespace {

// Null when the output is missing or is not a multi-array. Callers turn null into a
// processingFailed error naming the output.
std::shared_ptr<ml::MLMultiArray> outputArray(const ml::MLFeatureProvider& result, std::string_view name) {
    const auto value = result.featureValue(name);
    if (!value || value->type() != ml::MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}

}  // namespace

CampPlusEmbedder::CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}

CampPlusEmbedder CampPlusEmbedder::load(const ProgressHandler& progressHandler, std::stop_token stopToken) {
    return CampPlusEmbedder(
        CampPlusModels::load(CampPlusModels::download(false, progressHandler, std::move(stopToken))));
}

void CampPlusEmbedder::centreFeatures(ml::MLMultiArray& features) {
    const auto& shape = features.shape();
    if (features.dataType() != ml::MLMultiArrayDataType::float32 || shape.size() != 3) {
        throw ASRError::processingFailed("CAM++ preprocessor features: expected float32 [1, T, 80], got " +
                                         std::string(ml::toString(features.dataType())) + " " +
                                         ml::shapeDescription(shape));
    }
    const std::int64_t frames = shape[1];
    const std::int64_t bins = shape[2];
    // Only the type and rank are checked, not the sizes 1 and 80. With no frames there is nothing
    // to centre.
    if (frames <= 0) return;
    const std::int64_t frameStride = features.strides()[1];
    const std::int64_t binStride = features.strides()[2];
    float* data = features.data<float>();
    // The mean is summed in double. For example, a bin holding 1, 2, 3 over three frames has mean
    // 2 and becomes -1, 0, 1.
    for (std::int64_t bin = 0; bin < bins; ++bin) {
        double sum = 0;
        for (std::int64_t t = 0; t < frames; ++t) sum += data[t * frameStride + bin * binStride];
        const auto mean = static_cast<float>(sum / static_cast<double>(frames));
        for (std::int64_t t = 0; t < frames; ++t) data[t * frameStride + bin * binStride] -= mean;
    }
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
    std::lock_guard guard(lock_);
    const auto waveform =
        ml::MLMultiArray::make({1, static_cast<std::int64_t>(audio.size())}, ml::MLMultiArrayDataType::float32);
    float* samples = waveform->data<float>();
    // Multiplies by 32768, so a sample of 0.5 becomes 16384, the scale of 16-bit PCM.
    for (std::size_t i = 0; i < audio.size(); ++i) samples[i] = audio[i] * 32768.0f;

    const auto prepared = models_.preprocessor->prediction(ml::MLDictionaryFeatureProvider({{"waveform", waveform}}));
    const auto features = outputArray(*prepared, "features");
    if (!features) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
    // Centres the preprocessor's own output array in place, and that same array is then the
    // network's input.
    centreFeatures(*features);

    const auto result = models_.model->prediction(ml::MLDictionaryFeatureProvider({{"feats", features}}));
    const auto embedding = outputArray(*result, "embedding");
    if (!embedding) throw ASRError::processingFailed("CAM++ produced no `embedding`");
    std::vector<float> values(static_cast<std::size_t>(embedding->count()));
    // The bulk copy applies only to contiguous float32. Any other layout or type is read element
    // by element through value() with a linear index.
    if (embedding->dataType() == ml::MLMultiArrayDataType::float32 && embedding->isContiguous()) {
        std::copy_n(embedding->data<float>(), values.size(), values.begin());
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<float>(embedding->value(static_cast<std::int64_t>(i)));
        }
    }
    float squares = 0;
    for (const float value : values) squares += value * value;
    const float norm = std::sqrt(squares);
    // The 1e-9 floor keeps an all-zero embedding as zeros instead of dividing by zero.
    const float divisor = norm > 1e-9f ? norm : 1e-9f;
    for (float& value : values) value /= divisor;
    return values;
}

std::vector<float> CampPlusEmbedder::embed(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    // The lock is taken by the span overload this delegates to, so the file conversion runs
    // outside it.
    return embed(converter.resampleAudioFile(audioURL));
}

float CampPlusEmbedder::cosine(std::span<const float> a, std::span<const float> b) {
    float sum = 0;
    const std::size_t count = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace sonvex
