/*
 * Turns one audio chunk into per-frame on/off activity for three local speakers. The chunk is
 * copied into a [1, 1, chunkSize] float buffer from the memory optimizer, zero-padded, and passed
 * to the model as "audio". The "segments" output is checked as a contiguous float32 array of at
 * least [*, F, C]. For each frame, the class with the highest score is mapped through the powerset
 * table to its set of active speakers. The model's output provider is returned with the segments,
 * so its arrays stay alive for the caller.
 */
#include "SonvexAudio/ChunkedDiarization/SegmentationProcessor.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/ChunkedDiarization/DiarizerError.hpp"
#include "SonvexAudio/Core/ML/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonvex {

using platform::ml::MLMultiArrayDataType;

// The table is indexed by class number: class 0 is silence, classes 1 to 3 are single speakers,
// and classes 4 to 6 are pairs, giving seven classes in all.
std::vector<std::vector<int>> SegmentationProcessor::powerset() { return {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}}; }

SegmentationProcessor::Result SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const platform::ml::MLModel& segmentationModel,
                                                                 std::int64_t chunkSize) {
    const auto input = memoryOptimizer_.createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
    float* samples = input->data<float>();
    const auto count = std::min<std::int64_t>(static_cast<std::int64_t>(audioChunk.size()), chunkSize);
    if (count > 0) std::memcpy(samples, audioChunk.data(), static_cast<std::size_t>(count) * sizeof(float));
    // Everything after the copied samples is zeroed. Example: a 100000-sample chunk with chunkSize
    // 160000 leaves samples 100000 to 159999 at 0.
    std::fill(samples + std::max<std::int64_t>(count, 0), samples + chunkSize, 0.0f);

    auto output = segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", input}}));
    const auto value = output->featureValue("segments");
    if (!value || !value->multiArrayValue())
        throw DiarizerError::processingFailed("Missing segments output from segmentation model");
    const auto& scores = *value->multiArrayValue();
    const auto& shape = scores.shape();
    // Reading a shorter or differently shaped output as [1, F, C] would run
    // past its end.
    if (shape.size() < 3 || shape[1] < 1 || shape[2] < 1 || scores.count() < shape[1] * shape[2] ||
        scores.dataType() != MLMultiArrayDataType::float32 || !scores.isContiguous())
        throw DiarizerError::processingFailed("Unusable segments output from segmentation model: shape " +
                                              platform::ml::shapeDescription(shape));
    // Only the first F * C floats are read, so with a batch dimension above 1, only batch entry 0
    // is used.
    const std::int64_t frames = shape[1];
    const std::int64_t classes = shape[2];
    const float* data = scores.data<float>();
    const auto table = powerset();

    Segments segments(
        1, std::vector<std::vector<float>>(static_cast<std::size_t>(frames), std::vector<float>(localSpeakers, 0.0f)));
    for (std::int64_t f = 0; f < frames; ++f) {
        const float* row = data + f * classes;
        // The first of equal scores wins.
        const auto best = static_cast<std::size_t>(std::max_element(row, row + classes) - row);
        // When the model has more classes than the table and one of them wins, the frame stays
        // silent.
        if (best < table.size())
            for (int speaker : table[best])
                segments[0][static_cast<std::size_t>(f)][static_cast<std::size_t>(speaker)] = 1.0f;
    }
    // The segments are always shaped [1][frames][3], whatever the chunk length.
    return {std::move(segments), std::move(output)};
}

}  // namespace sonvex
