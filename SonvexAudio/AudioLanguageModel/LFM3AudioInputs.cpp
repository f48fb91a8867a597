/*
 * Builds the feature provider handed to each LFM3-Audio model call, together with the arrays it
 * carries. These are zero-filled inputs and output backings sized from a model description,
 * constant-filled arrays, and data files mapped at an exact size. The provider lists every name
 * given at creation as a feature name but stores only the values that wrap as defined. set() later
 * swaps, adds or drops the array behind a name, and the listed feature names stay as they are.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioInputs.hpp"

#include "Platform/ML/Float16.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"

#include <algorithm>
#include <system_error>

namespace sonvex {

using platform::ml::MLFeatureValue;
using platform::ml::MLModelDescription;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

LFM3AudioInputs::LFM3AudioInputs(const LFM3AudioArrays& values) {
    for (const auto& [name, array] : values) {
        featureNames_.insert(name);
        MLFeatureValue value(array);
        // A name whose array wraps as undefined is still listed in featureNames_ but has no stored
        // value, so featureValue() gives nullopt for it.
        if (!value.isUndefined()) values_.emplace(name, std::move(value));
    }
}

std::optional<MLFeatureValue> LFM3AudioInputs::featureValue(std::string_view featureName) const {
    const auto found = values_.find(featureName);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void LFM3AudioInputs::set(const std::shared_ptr<MLMultiArray>& array, const std::string& name) {
    const auto found = values_.find(name);
    // When the very same array is stored already, the existing value object is kept and nothing is
    // rebuilt.
    if (found != values_.end() && array && found->second.multiArrayValue() == array) return;
    // A null array removes the entry. The name stays in featureNames_, so the provider still lists
    // a feature that has no value.
    if (!array) {
        if (found != values_.end()) values_.erase(found);
        return;
    }
    values_.insert_or_assign(name, MLFeatureValue(array));
}

std::shared_ptr<MLMultiArray> makeArray(const std::vector<std::int64_t>& shape, std::int32_t value) {
    auto array = MLMultiArray::make(shape, MLMultiArrayDataType::int32);
    // Every one of count() elements is written as a raw int32.
    std::fill_n(array->data<std::int32_t>(), array->count(), value);
    return array;
}

std::shared_ptr<MLMultiArray> makeArray(const std::vector<std::int64_t>& shape, float value) {
    auto array = MLMultiArray::make(shape, MLMultiArrayDataType::float16);
    // Float16 storage is filled with the half-precision bit pattern of value, written as 16-bit
    // words.
    std::fill_n(array->data<std::uint16_t>(), array->count(), platform::ml::floatToHalfBits(value));
    return array;
}

namespace {

LFM3AudioArrays zeroArrays(const MLModelDescription::ByName& features, bool requireShape) {
    LFM3AudioArrays arrays;
    for (const auto& [name, feature] : features) {
        // Features without an array constraint get no entry in the result.
        if (!feature.multiArrayConstraint) continue;
        const auto& constraint = *feature.multiArrayConstraint;
        // Only outputs are checked for a static shape; inputs are built from whatever shape the
        // constraint declares.
        if (requireShape && constraint.shape.empty()) {
            throw LFM3AudioError::invalidModel("output " + name + " has no static shape");
        }
        // Only Int32 constraints get integer zeros. Every other data type, Float32 included,
        // becomes a Float16 array.
        arrays.emplace(name, constraint.dataType == MLMultiArrayDataType::int32
                                 ? makeArray(constraint.shape, std::int32_t{0})
                                 : makeArray(constraint.shape, 0.0f));
    }
    return arrays;
}

}  // namespace

LFM3AudioArrays zeroInputs(const MLModelDescription& description) {
    return zeroArrays(description.inputDescriptionsByName, false);
}

LFM3AudioArrays outputBackings(const MLModelDescription& description) {
    return zeroArrays(description.outputDescriptionsByName, true);
}

std::shared_ptr<const MappedData> readExactFile(const std::filesystem::path& url, std::int64_t expectedBytes) {
    const std::string name = url.filename().string();
    std::error_code error;
    // The error_code overload turns a filesystem error into false, so an unreadable path also
    // reports modelNotFound rather than throwing here.
    if (!std::filesystem::exists(url, error)) throw LFM3AudioError::modelNotFound(name);
    auto data = MappedData::read(url);
    const auto actual = static_cast<std::int64_t>(data->size());
    // The size must match exactly. For example, a 1024-byte "w.bin" expected at 2048 fails with
    // "w.bin is 1024 bytes, expected 2048".
    if (actual != expectedBytes) {
        throw LFM3AudioError::invalidModel(name + " is " + std::to_string(actual) + " bytes, expected " +
                                           std::to_string(expectedBytes));
    }
    return data;
}

}  // namespace sonvex
