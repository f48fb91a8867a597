/*
 * Builds, copies and refreshes the decoder state carried between windows: a zero-filled recurrent
 * state to start from, an independent copy with its own arrays, and the intake of a prediction
 * network's new hidden and cell outputs.
 */
#include "SonvexAudio/Transducer/TdtDecoderState.hpp"

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryUtils.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayUtilities.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Makes a fresh array of the source's shape through MLMultiArray::make rather than the aligned
// allocator, then copies the values in, so the result shares no storage with the source.
std::shared_ptr<MLMultiArray> plainCopy(const MLMultiArray& source, MLMultiArrayDataType dataType) {
    auto array = MLMultiArray::make(source.shape(), dataType);
    copy(*array, source);
    return array;
}

}  // namespace

// For 2 layers each array is [2, 1, 640], that is 1280 float32 values, and both start at zero
// through fill.
TdtDecoderState::TdtDecoderState(int decoderLayers) {
    const std::vector<std::int64_t> shape = {decoderLayers, 1, hiddenSize};
    hiddenState = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
    cellState = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
    fill(*hiddenState, 0);
    fill(*cellState, 0);
}

TdtDecoderState TdtDecoderState::make(int decoderLayers) { return TdtDecoderState(decoderLayers); }

TdtDecoderState TdtDecoderState::deepCopy(const TdtDecoderState& source) {
    // The plain copy takes the last token and time jump by value; the three array pointers are
    // then replaced so nothing stays shared, and a null projection stays null.
    TdtDecoderState copy = source;
    copy.hiddenState = plainCopy(*source.hiddenState, MLMultiArrayDataType::float32);
    copy.cellState = plainCopy(*source.cellState, MLMultiArrayDataType::float32);
    if (source.predictorOutput)
        copy.predictorOutput = plainCopy(*source.predictorOutput, source.predictorOutput->dataType());
    return copy;
}

// Each array is replaced only when its feature exists and holds an array, so a result lacking one
// keeps that part of the old state.
void TdtDecoderState::update(const platform::ml::MLFeatureProvider& result) {
    if (const auto hidden = result.featureValue("h_out"); hidden && hidden->multiArrayValue())
        hiddenState = hidden->multiArrayValue();
    if (const auto cell = result.featureValue("c_out"); cell && cell->multiArrayValue())
        cellState = cell->multiArrayValue();
}

}  // namespace sonvex
