/*
 * Turns a context and its option texts into the model's three int32 inputs, checks a model's
 * declared inputs and outputs against that layout, and turns the model's 32-slot outputs into a
 * choice. encodeInputs fills fixed arrays, and makeInt32Array wraps those arrays in tensors. After
 * prediction, readOutputVector copies each output into a 32-value array, and decide checks those
 * values and picks the option. The shapes that validateModelDescription requires are the same
 * shapes scoring builds from the encoding, and slotShape is shared by the mask input and both
 * outputs.
 */
#include "SonvexAudio/OtherRecognition/TamselContract.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/OtherRecognition/TamselError.hpp"
#include "SonvexAudio/OtherRecognition/TamselManager.hpp"

namespace sonvex {

using platform::ml::MLFeatureType;
using platform::ml::MLModelDescription;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Shared by the option_mask input and both outputs: one batch row of 32 slots.
const std::vector<std::int64_t> slotShape = {1, TamselLimits::maximumOptions};

// Writes up to `limit` bytes of `text`, each plus 1, into `ids`; true when
// the text had more.
bool writeByteIds(std::string_view text, std::int64_t limit, std::int32_t* ids) {
    // Bytes past `limit` are dropped with no regard for UTF-8 character edges. Positions past
    // `kept` keep whatever the caller left there, which is 0 in a value-initialized array.
    const auto kept = std::min(text.size(), static_cast<std::size_t>(limit));
    for (std::size_t index = 0; index < kept; ++index)
        ids[index] = static_cast<std::int32_t>(static_cast<unsigned char>(text[index])) + 1;
    return text.size() > kept;
}

// The array constraint of a feature when it is an array of `dataType` whose
// declared shape is exactly `shape`.
bool fitsArray(const MLModelDescription::ByName& features, std::string_view name, MLMultiArrayDataType dataType,
               const std::vector<std::int64_t>& shape) {
    const auto found = features.find(name);
    // A missing name fails the same way as a wrong type or a wrong shape.
    if (found == features.end()) return false;
    const auto& feature = found->second;
    return feature.type == MLFeatureType::multiArray && feature.multiArrayConstraint &&
           feature.multiArrayConstraint->dataType == dataType && feature.multiArrayConstraint->shape == shape;
}

}  // namespace

TamselEncodedInput TamselManager::encodeInputs(std::string_view context, const std::vector<std::string>& options) {
    if (context.empty()) throw TamselError::emptyContext();
    const auto count = static_cast<std::int64_t>(options.size());
    if (count < TamselLimits::minimumOptions || count > TamselLimits::maximumOptions)
        throw TamselError::invalidOptionCount(count);
    TamselEncodedInput encoded;
    // The context is written before any option is checked; a later throw discards the whole
    // encoding.
    encoded.contextWasTruncated = writeByteIds(context, contextByteLimit, encoded.contextIds.data());
    for (std::int64_t slot = 0; slot < count; ++slot) {
        const std::string& option = options[static_cast<std::size_t>(slot)];
        if (option.empty()) throw TamselError::emptyOption(slot);
        // Slot k starts at k * 96, so slot 2's bytes fill positions 192 to 287.
        if (writeByteIds(option, optionByteLimit, encoded.optionIds.data() + slot * optionByteLimit))
            encoded.truncatedOptionIndices.push_back(slot);
        // Only live slots get a mask of 1; slots from count to 31 stay 0 in the mask and in the
        // option bytes.
        encoded.optionMask[static_cast<std::size_t>(slot)] = 1;
    }
    return encoded;
}

void TamselManager::validateModelDescription(const MLModelDescription& description) {
    // Inputs must be exactly these three names, so a missing or extra input fails here, before any
    // shape is checked.
    const std::set<std::string, std::less<>> expected = {std::string(TamselTensors::contextIds),
                                                         std::string(TamselTensors::optionIds),
                                                         std::string(TamselTensors::optionMask)};
    std::set<std::string, std::less<>> names;
    for (const auto& [name, feature] : description.inputDescriptionsByName) names.insert(name);
    if (names != expected) throw TamselError::invalidModel("Unexpected input names");
    const std::pair<std::string_view, std::vector<std::int64_t>> inputs[] = {
        {TamselTensors::contextIds, {1, contextByteLimit}},
        {TamselTensors::optionIds, {1, maximumOptions, optionByteLimit}},
        {TamselTensors::optionMask, slotShape},
    };
    for (const auto& [name, shape] : inputs) {
        if (!fitsArray(description.inputDescriptionsByName, name, MLMultiArrayDataType::int32, shape))
            throw TamselError::invalidModel("Unexpected shape or type for " + std::string(name));
    }
    // Outputs are only looked up by name, so a model may declare further outputs besides these
    // two.
    for (const auto name : {TamselTensors::logits, TamselTensors::probabilities}) {
        if (!fitsArray(description.outputDescriptionsByName, name, MLMultiArrayDataType::float32, slotShape))
            throw TamselError::invalidModel("Unexpected shape or type for " + std::string(name));
    }
}

TamselDecision TamselManager::decide(std::span<const float> logits, std::span<const float> probabilities,
                                     std::int64_t optionCount) {
    const auto slots = static_cast<std::size_t>(maximumOptions);
    // Both spans must hold all 32 slots even when fewer options are live.
    if (optionCount < TamselLimits::minimumOptions || optionCount > maximumOptions || logits.size() != slots ||
        probabilities.size() != slots)
        throw TamselError::invalidOutput("Unexpected output size");
    const auto isFinite = [](float value) { return std::isfinite(value); };
    if (!std::all_of(logits.begin(), logits.end(), isFinite) ||
        !std::all_of(probabilities.begin(), probabilities.end(), isFinite))
        throw TamselError::invalidOutput("Model outputs contain a nonfinite value");
    // A NaN would pass this comparison, which is why the finiteness check runs first.
    if (std::any_of(probabilities.begin(), probabilities.end(), [](float p) { return p < 0.0f || p > 1.0f; }))
        throw TamselError::invalidOutput("Probabilities must be between zero and one");
    // Padded slots must carry exactly zero probability; their logits are only checked for being
    // finite.
    const auto count = static_cast<std::size_t>(optionCount);
    // Negative zero compares equal to zero, so it is no mass.
    if (std::any_of(probabilities.begin() + static_cast<std::ptrdiff_t>(count), probabilities.end(),
                    [](float p) { return p != 0.0f; }))
        throw TamselError::invalidOutput("Padded options received probability mass");

    TamselDecision decision;
    // Only the live logits feed the softmax, so a padded slot can never be selected, whatever its
    // logit.
    decision.liveLogits.assign(logits.begin(), logits.begin() + static_cast<std::ptrdiff_t>(count));
    decision.liveRawProbabilities.assign(probabilities.begin(),
                                         probabilities.begin() + static_cast<std::ptrdiff_t>(count));
    // Subtracting the largest logit keeps every exponent at or below 0, so exp cannot overflow.
    // The largest weight is then 1, which keeps the sum at least 1.
    const double largest = *std::max_element(decision.liveLogits.begin(), decision.liveLogits.end());
    std::vector<double> weights(count);
    double sum = 0.0;
    for (std::size_t index = 0; index < count; ++index) {
        // Example: logits 2 and 0 give weights 1 and about 0.1353, a sum of about 1.1353, and
        // probabilities of about 0.881 and 0.119, so option 0 is selected.
        weights[index] = std::exp(static_cast<double>(decision.liveLogits[index]) - largest);
        sum += weights[index];
    }
    // The choice comes from this softmax, computed in double precision. The model's own
    // probabilities are only checked and passed along.
    decision.probabilities.resize(count);
    for (std::size_t index = 0; index < count; ++index)
        decision.probabilities[index] = static_cast<float>(weights[index] / sum);
    // max_element keeps the first of equal values.
    decision.selectedIndex =
        std::max_element(decision.probabilities.begin(), decision.probabilities.end()) - decision.probabilities.begin();
    return decision;
}

namespace TamselTensors {

std::shared_ptr<MLMultiArray> makeInt32Array(std::span<const std::int32_t> values, std::vector<std::int64_t> shape) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    // copyFromInt32 takes only a pointer, so the value count is checked against the shape's
    // element count before copying.
    if (array->count() != static_cast<std::int64_t>(values.size()))
        throw platform::ml::MLModelError::generic("Cannot fill an array of shape " +
                                                  platform::ml::shapeDescription(array->shape()) + " with " +
                                                  std::to_string(values.size()) + " values");
    array->copyFromInt32(values.data());
    return array;
}

TamselSlotValues readOutputVector(std::string_view name, const platform::ml::MLFeatureProvider& provider) {
    const auto value = provider.featureValue(name);
    // A missing feature and a value that is not an array both become null and take the throw
    // below.
    const MLMultiArray* array = value ? value->multiArrayValue().get() : nullptr;
    if (array == nullptr || array->dataType() != MLMultiArrayDataType::float32 || array->shape() != slotShape)
        throw TamselError::invalidOutput(std::string(name) + " must be float32 [1, 32]");
    TamselSlotValues values{};
    // value() takes a flat index; with shape [1, 32], indices 0 to 31 cover the single row.
    for (std::size_t index = 0; index < values.size(); ++index)
        values[index] = static_cast<float>(array->value(static_cast<std::int64_t>(index)));
    return values;
}

}  // namespace TamselTensors

}  // namespace sonvex
