/*
 * Allocates, zeroes, duplicates and copies the six recurrent arrays of an LS-EEND state. Their
 * shapes come from the metadata in one fixed order, and that order must match featureNames, the
 * field order and arrays(): the constructor picks shapes by index, and the model's shape check
 * pairs names with shapes by index. reset and copy(destination) write into existing arrays, so
 * every state value sharing those arrays sees the change. copy() instead allocates new ones.
 */
#include "SonvexAudio/NeuralDiarization/LSEENDState.hpp"

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryUtils.hpp"

#include <cstring>

namespace sonvex {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// The memset covers storageByteCount, the whole allocation, so any padding beyond the logical
// elements is zeroed as well.
LSEENDState::Array zeroArray(const std::vector<std::int64_t>& shape) {
    auto array = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
    std::memset(array->dataPointer(), 0, array->storageByteCount());
    return array;
}

// The new array takes its shape and data type from the source, not from the metadata. Its contents
// are transferred with strideAwareCopy rather than a byte copy of the storage.
LSEENDState::Array duplicate(const MLMultiArray& source) {
    auto array = ANEMemoryUtils::createAlignedArray(source.shape(), source.dataType(), true);
    ANEMemoryUtils::strideAwareCopy(source, *array);
    return array;
}

}  // namespace

// Example: nUnits 256 and nHeads 4 give head 64, so enc_kv is [encNLayers, 1, 4, 64, 64]. The
// cnn_window width is 2 * convDelay, which is zero when validation lets convDelay be 0.
std::vector<std::vector<std::int64_t>> LSEENDState::shapes(const LSEENDMetadata& m) {
    const auto head = m.headDim();
    return {
        {m.encNLayers, 1, m.nHeads, head, head},          {m.encNLayers, 1},
        {m.encNLayers, 1, m.convKernelSize, m.nUnits},    {1, m.nUnits, 2 * m.convDelay},
        {m.decNLayers, m.maxNspks, m.nHeads, head, head}, {m.decNLayers, 1},
    };
}

const std::vector<std::string_view>& LSEENDState::featureNames() {
    static const std::vector<std::string_view> names = {"enc_kv",     "enc_scale", "enc_conv_cache",
                                                        "cnn_window", "dec_kv",    "dec_scale"};
    return names;
}

LSEENDState::LSEENDState(const LSEENDMetadata& metadata) {
    const auto all = shapes(metadata);
    encRetKv = zeroArray(all[0]);
    encRetScale = zeroArray(all[1]);
    encConvCache = zeroArray(all[2]);
    cnnWindow = zeroArray(all[3]);
    decRetKv = zeroArray(all[4]);
    decRetScale = zeroArray(all[5]);
}

LSEENDState::LSEENDState(Array encRetKv_, Array encRetScale_, Array encConvCache_, Array cnnWindow_, Array decRetKv_,
                         Array decRetScale_)
    : encRetKv(std::move(encRetKv_)),
      encRetScale(std::move(encRetScale_)),
      encConvCache(std::move(encConvCache_)),
      cnnWindow(std::move(cnnWindow_)),
      decRetKv(std::move(decRetKv_)),
      decRetScale(std::move(decRetScale_)) {}

// The arrays are zeroed in place and not replaced, so a model input that holds the same array
// pointers starts from zero too.
void LSEENDState::reset() {
    for (const auto& array : arrays()) std::memset(array->dataPointer(), 0, array->storageByteCount());
}

LSEENDState LSEENDState::copy() const {
    return LSEENDState(duplicate(*encRetKv), duplicate(*encRetScale), duplicate(*encConvCache), duplicate(*cnnWindow),
                       duplicate(*decRetKv), duplicate(*decRetScale));
}

// Pairs the arrays by position in arrays(); the destination must hold arrays that strideAwareCopy
// can fill from these, normally a state built from the same metadata.
void LSEENDState::copy(LSEENDState& destination) const {
    const auto from = arrays();
    const auto to = destination.arrays();
    for (std::size_t i = 0; i < from.size(); ++i) ANEMemoryUtils::strideAwareCopy(*from[i], *to[i]);
}

}  // namespace sonvex
