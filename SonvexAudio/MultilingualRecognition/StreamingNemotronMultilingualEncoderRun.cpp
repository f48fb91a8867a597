/*
 * Helpers shared by the multilingual recogniser's chunk pipeline for one encoder run. read() pulls
 * the encoder's outputs and checks their frame counts against each other before anything is kept.
 * isQuiet() and windowLevels() give root-mean-square loudness, and both sum squares in double
 * precision in sample order, so a window's level equals isQuiet()'s value for the same samples.
 * copyState() clones a model state buffer by buffer, so a run can work on a copy.
 */
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualEncoderRun.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLState.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"

namespace sonvex::multilingualencoder {

using platform::ml::MLMultiArray;

std::shared_ptr<MLMultiArray> int32Scalar(std::int64_t value) {
    auto array = MLMultiArray::make({1}, platform::ml::MLMultiArrayDataType::int32);
    // The value goes in through the double setter of the new int32 [1] array.
    array->setValue(0, static_cast<double>(value));
    return array;
}

Outputs read(const platform::ml::MLFeatureProvider& output) {
    Outputs outputs;
    outputs.encoded = StreamingModelArrays::outputArray(output, "encoded");
    if (!outputs.encoded) throw ASRError::processingFailed("Encoder failed to produce output");
    const auto& shape = outputs.encoded->shape();
    if (shape.size() < 3) throw ASRError::processingFailed("Encoder output has fewer than three dimensions");
    // T comes from axis 2 of "encoded", while the projection must hold T on axis 1: [1, C, T]
    // against [1, T, W].
    outputs.frames = shape[2];
    outputs.projection = StreamingModelArrays::outputArray(output, "encoder_proj");
    if (outputs.projection) {
        const auto& projected = outputs.projection->shape();
        if (projected.size() != 3 || projected[1] != outputs.frames)
            throw ASRError::processingFailed("Encoder projection frames differ from the encoder output's");
    }
    outputs.cacheChannel = StreamingModelArrays::outputArray(output, "cache_channel_out");
    outputs.cacheTime = StreamingModelArrays::outputArray(output, "cache_time_out");
    outputs.cacheLen = StreamingModelArrays::outputArray(output, "cache_len_out");
    if (outputs.cacheLen && outputs.cacheLen->dataType() != platform::ml::MLMultiArrayDataType::int32)
        throw ASRError::processingFailed("Encoder cache_len_out is not int32");
    return outputs;
}

namespace {

// A run's root mean square from its sum of squares, summed in sample order.
float rootMeanSquare(double sumOfSquares, std::size_t count) {
    // count must be nonzero. isQuiet returns early on an empty run, and windowLevels calls this
    // only when windowSize gives at least one window.
    return static_cast<float>(std::sqrt(sumOfSquares / static_cast<double>(count)));
}

}  // namespace

bool isQuiet(std::span<const float> samples, float threshold) {
    if (samples.empty()) return true;
    double sum = 0.0;
    // Example: {0.1, -0.1} sums to 0.02, the mean square is 0.01 and the level is 0.1, so a
    // threshold of 0.2 counts as quiet. A NaN level fails the < test and counts as loud.
    for (const float sample : samples) sum += static_cast<double>(sample) * sample;
    return rootMeanSquare(sum, samples.size()) < threshold;
}

std::vector<float> windowLevels(std::span<const float> samples, std::size_t windowSize) {
    // A window size of 0 gives no levels, and trailing samples short of a window are dropped: 3000
    // samples with windows of 1280 give 2 levels.
    const std::size_t count = windowSize == 0 ? 0 : samples.size() / windowSize;
    std::vector<float> levels(count);
    // Eight windows at a time: eight independent sums, each still added up
    // in sample order, so every level is the one isQuiet() computes.
    constexpr std::size_t lanes = 8;
    for (std::size_t first = 0; first < count; first += lanes) {
        // The last block may hold fewer than eight windows. The separate loop below stops at that
        // count, so no read reaches past the last whole window.
        const std::size_t windows = std::min(lanes, count - first);
        const float* const base = samples.data() + first * windowSize;
        double sums[lanes] = {};
        if (windows == lanes) {
            for (std::size_t at = 0; at < windowSize; ++at) {
                for (std::size_t window = 0; window < lanes; ++window) {
                    // The inner loop steps across windows while the outer loop walks sample
                    // positions, so each window's sum still grows in its own sample order.
                    const float sample = base[window * windowSize + at];
                    sums[window] += static_cast<double>(sample) * sample;
                }
            }
        } else {
            for (std::size_t at = 0; at < windowSize; ++at) {
                for (std::size_t window = 0; window < windows; ++window) {
                    const float sample = base[window * windowSize + at];
                    sums[window] += static_cast<double>(sample) * sample;
                }
            }
        }
        for (std::size_t window = 0; window < windows; ++window)
            levels[first + window] = rootMeanSquare(sums[window], windowSize);
    }
    return levels;
}

std::shared_ptr<platform::ml::MLState> copyState(const platform::ml::MLModel& model, platform::ml::MLState& source) {
    auto copy = model.makeState();
    for (const std::string& name : source.stateNames()) {
        source.withMultiArray(name, [&](MLMultiArray& from) {
            copy->withMultiArray(name, [&](MLMultiArray& to) {
                // When type, shape, strides and storage size all match, the whole storage is
                // copied in one memcpy.
                if (from.dataType() == to.dataType() && from.shape() == to.shape() && from.strides() == to.strides() &&
                    from.storageByteCount() == to.storageByteCount()) {
                    std::memcpy(to.dataPointer(), from.dataPointer(), from.storageByteCount());
                    return;
                }
                // Otherwise elements are copied one by one through double values, up to the
                // smaller count. Any further elements of the new state keep the values it was made
                // with.
                for (std::int64_t index = 0; index < to.count() && index < from.count(); ++index)
                    to.setValue(index, from.value(index));
            });
        });
    }
    return copy;
}

}  // namespace sonvex::multilingualencoder
