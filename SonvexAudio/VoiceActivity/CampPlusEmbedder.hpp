#pragma once

#include "SonvexAudio/VoiceActivity/CampPlusModels.hpp"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

namespace platform::ml {
class MLMultiArray;
}

namespace sonvex {

// One unit-length CAM++ speaker vector per stretch of 16 kHz speech: the
// preprocessor's filter-bank features, centred per bin, through the CAM++
// network. Calls are served one at a time.
class CampPlusEmbedder {
public:
    // The published model's vector length; the embedder returns as many
    // values as the model gives.
    static constexpr std::size_t embeddingDim = 192;

    explicit CampPlusEmbedder(CampPlusModels models);
    // Downloads the models when missing, loads them and makes an embedder.
    static CampPlusEmbedder load(const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

    std::vector<float> embed(std::span<const float> audio);
    // The file converted to 16 kHz mono first.
    std::vector<float> embed(const std::filesystem::path& audioURL);

    // The sum of a[i] * b[i] over the positions both have; 0 when a is empty.
    // For embed()'s unit-length vectors, their cosine similarity.
    static float cosine(std::span<const float> a, std::span<const float> b);

    // Subtracts from every bin of features [1, T, F] its mean over the T
    // frames, in place (through the array's strides). Anything but float32 of
    // three dimensions: ASRError::processingFailed.
    static void centreFeatures(platform::ml::MLMultiArray& features);

private:
    CampPlusModels models_;
    std::mutex lock_;
};

}  // namespace sonvex
