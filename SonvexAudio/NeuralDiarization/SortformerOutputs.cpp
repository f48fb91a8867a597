/*
 * Reads named outputs of a model prediction. The feature must be a multi-array of exactly the
 * requested element type, and all its elements are copied into a new vector: as 32-bit floats for
 * the float readers, or as int32 values of which only the first is returned. A missing output, a
 * non-array feature or any other element type gives none.
 */
#include "SonvexAudio/NeuralDiarization/SortformerOutputs.hpp"

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLMultiArray.hpp"

namespace sonvex::SortformerOutputs {

namespace {

using platform::ml::MLMultiArrayDataType;

std::optional<std::vector<float>> values(const platform::ml::MLFeatureProvider& output, std::string_view name,
                                         MLMultiArrayDataType type) {
    const auto value = output.featureValue(name);
    if (!value || !value->multiArrayValue()) return std::nullopt;
    const auto& array = *value->multiArrayValue();
    // The check is exact, so a float16 output read through float32Values gives none.
    if (array.dataType() != type) return std::nullopt;
    std::vector<float> result(static_cast<std::size_t>(array.count()));
    array.copyToFloat32(result.data());
    return result;
}

}  // namespace

std::optional<std::vector<float>> float32Values(const platform::ml::MLFeatureProvider& output, std::string_view name) {
    return values(output, name, MLMultiArrayDataType::float32);
}

std::optional<std::vector<float>> float16Values(const platform::ml::MLFeatureProvider& output, std::string_view name) {
    return values(output, name, MLMultiArrayDataType::float16);
}

std::optional<std::int64_t> firstInt32(const platform::ml::MLFeatureProvider& output, std::string_view name) {
    const auto value = output.featureValue(name);
    if (!value || !value->multiArrayValue()) return std::nullopt;
    const auto& array = *value->multiArrayValue();
    // An empty array gives none, so front() is never read on an empty vector.
    if (array.dataType() != MLMultiArrayDataType::int32 || array.count() < 1) return std::nullopt;
    std::vector<std::int32_t> result(static_cast<std::size_t>(array.count()));
    array.copyToInt32(result.data());
    return result.front();
}

}  // namespace sonvex::SortformerOutputs
