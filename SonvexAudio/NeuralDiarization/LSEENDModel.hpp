#pragma once

#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDInput.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDMetadata.hpp"

#include "Platform/ML/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace platform::ml {
class MLModel;
}

namespace sonvex {

// One LS-EEND model (a training variant at one step size): reads its
// geometry from the bundle's "config" metadata and runs one chunk per call,
// the recurrent state updated in place through the input's output backings.
// Predictions are serialised by the model's own lock, so one model may serve
// several threads.
class LSEENDModel {
public:
    // Loads the compiled bundle at `modelURL`. Throws
    // LSEENDError::initializationFailed for a bundle without "config" text,
    // a config the front end cannot be built from, or declared input and
    // output shapes that disagree with it; decoding errors of the config pass
    // unchanged, as do the runtime's load errors.
    LSEENDModel(const std::filesystem::path& modelURL, platform::ml::MLComputeUnits computeUnits);

    // The model of a variant and step under the models root (the user's
    // default when absent), downloaded from its repository when it is not
    // there yet.
    static std::unique_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::cpuOnly,
        std::stop_token stopToken = {});

    const LSEENDMetadata& metadata() const { return metadata_; }

    // Runs one chunk; returns (chunkSize − warm-up) × maxSpeakers
    // probabilities, frame-major, the warm-up rows left out (empty when the
    // warm-up covers the chunk; the state has advanced all the same).
    std::vector<float> predict(LSEENDInput& input) const;

private:
    void checkDeclaredShapes() const;

    LSEENDMetadata metadata_;
    std::shared_ptr<platform::ml::MLModel> model_;
    mutable std::mutex lock_;
};

}  // namespace sonvex
