/*
 * Loads the end-of-utterance streaming recogniser's models and can dump its debug features. The
 * path overload loads the encoder, decoder, joint and vocabulary. It also loads a fused model when
 * the fused environment variable reads "1" and that file exists. It then builds an RnntDecoder
 * over them and installs everything under mutex_. The optional-arguments overload picks a base
 * folder and the repository for chunkSize_, then hands the path overload to
 * ModelHub::loadWithRecovery as its load step; the stop-token overload calls it with defaults.
 * saveDebugFeatures writes the collected debug features as indented JSON.
 */
#include <nlohmann/json.hpp>

#include "Platform/ML/MLModel.hpp"
#include "Platform/System/AtomicFile.hpp"
#include "Platform/System/Environment.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesRecognition.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Hub/DownloadConfig.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/StreamingRecognition/EncoderCacheManager.hpp"
#include "SonvexAudio/StreamingRecognition/RnntDecoder.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingEouAsrManager.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace sonvex {

namespace fs = std::filesystem;

void StreamingEouAsrManager::loadModels(const fs::path& folder) {
    logger_.info("Loading CoreML models from " + folder.string() + "...");
    // Taken once so that every model in this load uses the same configuration.
    const platform::ml::MLModelConfiguration configuration = this->configuration();
    // Everything is loaded aside and lands together, so a failed reload
    // leaves the models held before.
    auto encoder = platform::ml::MLModel::load(folder / ModelNames::ParakeetEOU::encoderFile, configuration);
    auto decoder = platform::ml::MLModel::load(folder / ModelNames::ParakeetEOU::decoderFile, configuration);
    auto joint = platform::ml::MLModel::load(folder / ModelNames::ParakeetEOU::jointFile, configuration);
    auto tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetEOU::vocab);
    std::shared_ptr<platform::ml::MLModel> fused;
    // Only the exact value "1" enables the fused path. Any other value leaves fused null, and the
    // RnntDecoder then runs on the separate decoder and joint.
    if (platform::environmentValue(std::string(fusedEnvironmentVariable).c_str()) == "1") {
        const fs::path fusedPath = folder / fusedModelFile;
        if (fs::exists(fusedPath)) {
            fused = platform::ml::MLModel::load(fusedPath, configuration);
            logger_.info("SONVEX_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            // A missing fused file is not an error: the load goes on with fused left null.
            logger_.warning("SONVEX_EOU_FUSED=1 set but " + std::string(fusedModelFile) + " not found in " +
                            folder.string() + "; using reference decoder+joint path");
        }
    }
    // fused may be null here; the decoder and joint are passed in either way.
    auto rnntDecoder = std::make_shared<RnntDecoder>(decoder, joint, fused);

    const std::lock_guard guard(mutex_);
    // Caches are cleared and generation_ is advanced under the same lock as the swap, so code
    // holding an older generation can tell that the models changed.
    resetEncoderCaches();
    ++generation_;
    streamingEncoder_ = std::move(encoder);
    decoder_ = std::move(decoder);
    joint_ = std::move(joint);
    tokenizer_ = std::move(tokenizer);
    rnntDecoder_ = std::move(rnntDecoder);
    // Buffered audio is dropped together with the old models.
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& to,
                                        const std::optional<platform::ml::MLModelConfiguration>& configuration,
                                        const ProgressHandler& progressHandler, std::stop_token stopToken) {
    if (configuration) {
        const std::lock_guard guard(mutex_);
        configuration_ = *configuration;
    }
    // Without a destination, the models go in a "parakeet-eou-streaming" subfolder of the default
    // models directory. The repository, and so the folder name, follow chunkSize_.
    const fs::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming";
    const Repo repository = repo(chunkSize_);
    const fs::path folder = base / folderName(repository);
    // The lambda captures folder by reference; it stays valid because loadWithRecovery runs the
    // lambda within this call.
    ModelHub::loadWithRecovery(
        repository, base, ModelNames::ParakeetEOU::requiredModels(), std::nullopt, DownloadConfig{}, progressHandler,
        [&] { loadModels(folder); }, std::move(stopToken));
}

void StreamingEouAsrManager::loadModels(std::stop_token stopToken) {
    loadModels(std::nullopt, std::nullopt, {}, std::move(stopToken));
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& location) const {
    nlohmann::json document;
    std::size_t count = 0;
    {
        const std::lock_guard guard(mutex_);
        document["mel_features"] = debugFeatureBuffer_;
        count = debugFeatureBuffer_.size();
    }
    document["count"] = count;
    platform::writeFileAtomically(location, document.dump(2));
    logger_.info("Dumped " + std::to_string(count) + " features to " + location.string());
}

}  // namespace sonvex
