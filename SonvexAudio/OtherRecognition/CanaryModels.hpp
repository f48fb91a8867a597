#pragma once

#include <filesystem>
#include <memory>
#include <stop_token>

#include "SonvexAudio/Core/Catalogue/CanaryPrecision.hpp"
#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace platform::ml {
class MLModel;
}

namespace sonvex {

// The loaded Canary model set ("canary-1b-v2"): preprocessor (audio to
// log-mel, CPU only), encoder and decoder of one precision (CPU only for
// int8, CPU and Neural Engine otherwise), projection (CPU and Neural
// Engine) and the vocabulary. A plain record: copies share the models, which
// never change after loading.
//
// Errors: ASRError::processingFailed("Canary model not found: <base name>")
// for a bundle present neither compiled nor as a package; the runtime's,
// the tokenizer's and the hub's errors unchanged.
struct CanaryModels {
    std::shared_ptr<platform::ml::MLModel> preprocessor;
    std::shared_ptr<platform::ml::MLModel> encoder;
    std::shared_ptr<platform::ml::MLModel> decoder;
    std::shared_ptr<platform::ml::MLModel> projection;
    std::shared_ptr<const Tokenizer> tokenizer;

    // Loads the four bundles of the precision and "vocab.json" from a
    // complete folder; never downloads. A bundle present only as a package
    // is compiled for this load.
    static CanaryModels load(const std::filesystem::path& folder, CanaryPrecision precision);

    // Makes the "canary-1b-v2" folder under the models root hold the
    // precision's files and returns it; with `force` the folder is removed
    // and fetched again.
    static std::filesystem::path download(CanaryPrecision precision, bool force = false,
                                          const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

    // download() without forcing, then load().
    static CanaryModels downloadAndLoad(CanaryPrecision precision, const ProgressHandler& progressHandler = {},
                                        std::stop_token stopToken = {});

    // Whether every name of the precision's set exists in the folder (its
    // contents are not examined). Never throws.
    static bool modelsExist(const std::filesystem::path& folder, CanaryPrecision precision);

    // The five names of a complete folder for the precision.
    static ModelFileSet requiredModels(CanaryPrecision precision);
    // The models root: Application Support, "SonvexAudio", "Models".
    static std::filesystem::path defaultCacheDirectory();
};

}  // namespace sonvex
