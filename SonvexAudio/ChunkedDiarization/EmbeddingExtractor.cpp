/*
 * Turns one audio chunk and a set of per-speaker frame masks into fixed-size speaker embeddings,
 * running the embedding model once for each mask that is active enough. Each call allocates one
 * waveform buffer and one mask buffer, each of three rows, from the memory optimizer. Every
 * prediction reuses both buffers, and only the mask contents are rewritten between masks. Inputs
 * go to the model by name through a zero-copy feature provider, and the first 256 floats of the
 * "embedding" output are copied out. repeatPrefix fills short audio and mask rows by tiling their
 * valid start.
 */
#include "SonvexAudio/ChunkedDiarization/EmbeddingExtractor.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/ChunkedDiarization/DiarizerError.hpp"
#include "SonvexAudio/Core/ML/ZeroCopyDiarizerFeatureProvider.hpp"

namespace sonvex {

using platform::ml::MLMultiArrayDataType;

namespace {

// Repeats the first `filled` values of `row` until it holds `length`,
// doubling the copied stretch each step.
void repeatPrefix(float* row, std::int64_t filled, std::int64_t length) {
    // With nothing filled there is nothing to tile, and a step of zero would otherwise loop
    // forever.
    if (filled < 1) return;
    while (filled < length) {
        // Since step never exceeds filled, the source and target ranges of the copy never overlap.
        // Example with filled 3 and length 10: the copies add 3, 3 and then 1 values, so filled
        // goes 6, 9, 10 and the row is a repeat of its first three values.
        const std::int64_t step = std::min(filled, length - filled);
        std::memcpy(row + filled, row, static_cast<std::size_t>(step) * sizeof(float));
        filled += step;
    }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<const platform::ml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)) {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
    if (masks.empty()) return {};
    const auto frames = static_cast<std::int64_t>(masks.front().size());
    for (const auto& mask : masks)
        if (static_cast<std::int64_t>(mask.size()) != frames)
            throw DiarizerError::processingFailed("Masks of differing lengths: " + std::to_string(frames) + " and " +
                                                  std::to_string(mask.size()) + " frames");

    const auto waveform = memoryOptimizer_.createAlignedArray({3, windowSamples}, MLMultiArrayDataType::float32);
    const auto maskArray = memoryOptimizer_.createAlignedArray({3, frames}, MLMultiArrayDataType::float32);
    const auto n = static_cast<std::int64_t>(audio.size());
    float* wave = waveform->data<float>();
    // Audio is copied contiguously up to three rows' worth, so input longer than one window runs
    // on into rows 2 and 3 instead of being cut at the window.
    const std::int64_t copied = std::min<std::int64_t>(n, 3 * windowSamples);
    if (copied > 0) std::memcpy(wave, audio.data(), static_cast<std::size_t>(copied) * sizeof(float));
    // Only row 0 is tiled, and only when the audio is shorter than one window. Example: 40000
    // samples appear four times across the 160000-sample row.
    if (n >= 1 && n < windowSamples) repeatPrefix(wave, n, windowSamples);

    // The mask frames the audio covers, rounded to the nearest frame.
    const std::int64_t valid =
        std::min(frames, (frames * std::min(n, windowSamples) + windowSamples / 2) / windowSamples);

    // Example of valid: with 100 frames and 40000 samples, (100 * 40000 + 80000) / 160000 = 25.5,
    // which truncates to 25 frames.
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    for (const auto& mask : masks) {
        // Activity is the plain sum of the mask, so for 0/1 masks it counts active frames. An
        // activity equal to the threshold still gets a prediction.
        const float activity = std::accumulate(mask.begin(), mask.end(), 0.0f);
        if (minActivityThreshold > activity) {
            // The zero vector keeps output index i matched to mask index i.
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        float* row = maskArray->data<float>();
        // All three rows are cleared on every pass so that nothing from the previous mask
        // survives; only row 0 then receives this mask.
        std::fill(row, row + 3 * frames, 0.0f);
        if (valid > 0) std::memcpy(row, mask.data(), static_cast<std::size_t>(valid) * sizeof(float));
        // The covered frames are tiled exactly as the audio was. When valid is 0, repeatPrefix
        // returns at once and row 0 stays all zero.
        repeatPrefix(row, valid, frames);

        const auto output =
            wespeakerModel_->prediction(ZeroCopyDiarizerFeatureProvider({{"waveform", waveform}, {"mask", maskArray}}));
        const auto value = output->featureValue("embedding");
        // A missing output gives zeros for this speaker, whereas a present but malformed one
        // throws below.
        if (!value || !value->multiArrayValue()) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        const auto& array = *value->multiArrayValue();
        // These checks must pass before the raw float read. Values beyond the first 256 are
        // ignored.
        if (array.count() < static_cast<std::int64_t>(embeddingSize) ||
            array.dataType() != MLMultiArrayDataType::float32 || !array.isContiguous())
            throw DiarizerError::processingFailed("Unusable embedding output: " + std::to_string(array.count()) +
                                                  " values where 256 are needed");
        const float* data = array.data<float>();
        embeddings.emplace_back(data, data + embeddingSize);
    }
    return embeddings;
}

}  // namespace sonvex
