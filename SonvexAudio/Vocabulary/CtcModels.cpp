/*
 * Finds, downloads and loads a variant's CTC model pair (mel spectrogram, then encoder) together
 * with its token vocabulary. load and download go through ModelHub into the repository folder
 * beside the path given, running the mel bundle first and the encoder second, each reporting half
 * of the caller's progress. loadDirect skips the hub and loads both bundles from the given folder
 * itself, compiling a bundle when it cannot be loaded as it is. In every loading route the
 * vocabulary is read last, from the same folder as the models, as a JSON object of token ids and
 * pieces. The mel model runs on the CPU only and the encoder on the CPU and Neural Engine.
 */
#include "SonvexAudio/Vocabulary/CtcModels.hpp"

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/System/FileContents.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesRecognition.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Transducer/AsrModelsError.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;

namespace {

// A function-local static, created on first use and shared by every function in this file.
AppLogger& logger() {
    static AppLogger instance("CtcModels");
    return instance;
}

// The error code is discarded, so a path that cannot be checked counts as absent instead of
// throwing.
bool isPresent(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// The folder the hub fills for `variant` when the caller names `folder`: the
// repository folder beside it (the same folder when the names agree).
fs::path repositoryFolder(const fs::path& folder, CtcModelVariant variant) {
    // A path ending in a separator has no filename, so its parent is taken first; "/cache/x/" and
    // "/cache/x" both give "/cache" as the root the hub folder is placed in.
    const fs::path trimmed = folder.has_filename() ? folder : folder.parent_path();
    return ModelHub::modelFolder(CtcModelVariants::repo(variant), trimmed.parent_path());
}

// The caller's handler seen by one hub stage: fractions moved into the
// stage's half, and the hub's closing report kept only for the last stage.
ProgressHandler stageHandler(const ProgressHandler& handler, double base, bool last) {
    // Without a caller handler the hub gets no handler either.
    if (!handler) return {};
    return [handler, base, last](const DownloadProgress& progress) {
        const auto* compiling = std::get_if<DownloadPhase::Compiling>(&progress.phase.value);
        // Only the stage that is not last drops compiling reports with an empty model name, so the
        // caller sees the hub's closing report once, from the encoder stage.
        if (!last && compiling != nullptr && compiling->modelName.empty()) return;
        // A stage fraction of 0.4 becomes 0.2 for the mel stage (base 0) and 0.7 for the encoder
        // stage (base 0.5).
        handler(DownloadProgress{base + 0.5 * progress.fractionCompleted, progress.phase});
    };
}

// Asks the hub for a single bundle; null when the hub's result has no entry under that bundle
// name.
std::shared_ptr<MLModel> hubStage(CtcModelVariant variant, std::string_view bundle, const fs::path& root,
                                  MLComputeUnits units, const ProgressHandler& handler, double base, bool last,
                                  std::stop_token stopToken) {
    const std::string name(bundle);
    auto loaded = ModelHub::loadModels(CtcModelVariants::repo(variant), {name}, root, units, std::nullopt,
                                       DownloadConfig{}, stageHandler(handler, base, last), std::move(stopToken));
    const auto found = loaded.find(name);
    return found == loaded.end() ? nullptr : found->second;
}

// A bundle loaded as it is, or else compiled (into a temporary folder,
// removed once loaded) and loaded from there.
std::shared_ptr<MLModel> loadBundle(const fs::path& folder, std::string_view name, std::string_view fileName,
                                    const MLModelConfiguration& configuration) {
    const fs::path url = folder / fs::path(fileName);
    // A missing bundle throws modelNotFound before any load is tried.
    if (!isPresent(url)) throw AsrModelsError::modelNotFound(std::string(name), url);
    try {
        auto model = MLModel::load(url, configuration);
        logger().info("Loaded " + std::string(name) + " directly from: " + folder.string());
        return model;
    } catch (const std::exception&) {
        logger().info("Direct load failed, attempting compilation...");
    }
    return loadCompilingPackage(url, configuration);
}

}  // namespace

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    return MLModelConfigurationUtils::defaultModelsDirectory(CtcModelVariants::repo(variant));
}

// The encoder's configuration; it is also the one stored in the returned CtcModels.
MLModelConfiguration CtcModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.setAllowLowPrecisionAccumulationOnGPU(true);
    configuration.setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    return configuration;
}

// The mel model is kept on the CPU.
MLModelConfiguration CtcModels::melSpectrogramConfiguration() {
    MLModelConfiguration configuration;
    configuration.setAllowLowPrecisionAccumulationOnGPU(true);
    configuration.setComputeUnits(MLComputeUnits::cpuOnly);
    return configuration;
}

CtcModels CtcModels::load(const fs::path& from, CtcModelVariant variant, const ProgressHandler& progressHandler,
                          std::stop_token stopToken) {
    const std::string displayName(CtcModelVariants::displayName(variant));
    logger().info("Loading CTC models (" + displayName + ") from: " + from.string());
    // from may name the repository folder or any sibling of it; the hub works on the folder
    // computed here and its parent.
    const fs::path folder = repositoryFolder(from, variant);
    const fs::path root = folder.parent_path();
    const MLModelConfiguration configuration = defaultConfiguration();
    // Only the compute units of the mel configuration reach the hub.
    const MLComputeUnits melUnits = melSpectrogramConfiguration().computeUnits();

    // The mel stage fills progress 0 to 0.5 and the encoder stage 0.5 to 1.
    auto mel =
        hubStage(variant, ModelNames::CTC::melSpectrogramPath, root, melUnits, progressHandler, 0.0, false, stopToken);
    auto encoder = hubStage(variant, ModelNames::CTC::audioEncoderPath, root, configuration.computeUnits(),
                            progressHandler, 0.5, true, stopToken);
    // Either bundle missing from the hub's result fails the whole load, after both stages have
    // run.
    if (!mel || !encoder)
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    // The vocabulary comes from the folder the models were loaded from, so
    // the two always belong together.
    TokenVocabulary vocabulary = loadVocabulary(folder);
    logger().info("Successfully loaded CTC models (" + displayName + ") and vocabulary");
    return CtcModels{std::move(mel), std::move(encoder), configuration, std::move(vocabulary), variant, folder};
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& to, CtcModelVariant variant,
                                     const ProgressHandler& progressHandler, std::stop_token stopToken) {
    // The default cache directory is used when no path is given.
    return load(to.value_or(defaultCacheDirectory(variant)), variant, progressHandler, std::move(stopToken));
}

CtcModels CtcModels::loadDirect(const fs::path& from, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + from.string());
    const MLModelConfiguration configuration = defaultConfiguration();
    const MLModelConfiguration melConfiguration = melSpectrogramConfiguration();
    // The mel bundle is loaded first, so its absence throws before the encoder is looked for.
    auto mel = loadBundle(from, ModelNames::CTC::melSpectrogram, ModelNames::CTC::melSpectrogramPath, melConfiguration);
    auto encoder = loadBundle(from, ModelNames::CTC::audioEncoder, ModelNames::CTC::audioEncoderPath, configuration);
    logger().info("CTC encoder loaded with computeUnits: " +
                  std::string(platform::ml::toString(configuration.computeUnits())) + " (MelSpectrogram: cpuOnly)");
    TokenVocabulary vocabulary = loadVocabulary(from);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) + " vocab tokens)");
    return CtcModels{std::move(mel), std::move(encoder), configuration, std::move(vocabulary), variant, from};
}

fs::path CtcModels::download(const std::optional<fs::path>& to, CtcModelVariant variant, bool force,
                             const ProgressHandler& progressHandler, std::stop_token stopToken) {
    const std::string displayName(CtcModelVariants::displayName(variant));
    // Removal, the presence test and the download all act on the folder the
    // hub fills, which is also the one returned.
    const fs::path folder = repositoryFolder(to.value_or(defaultCacheDirectory(variant)), variant);
    logger().info("Preparing CTC models (" + displayName + ") at: " + folder.string());
    // symlink_status makes a dangling symlink count as existing, and remove_all then removes the
    // link rather than following it.
    if (force) {
        std::error_code error;
        const auto status = fs::symlink_status(folder, error);
        if (!error && fs::exists(status)) {
            fs::remove_all(folder, error);
            // A removal failure is thrown as std::system_error; the download is then not
            // attempted.
            if (error) throw std::system_error(error, "cannot remove " + folder.string());
        }
    } else if (modelsExist(folder)) {
        logger().info("CTC models already present at: " + folder.string());
        return folder;
    }
    const fs::path root = folder.parent_path();
    // The hub's returned models are not checked here; success is reported once both stages return.
    hubStage(variant, ModelNames::CTC::melSpectrogramPath, root, melSpectrogramConfiguration().computeUnits(),
             progressHandler, 0.0, false, stopToken);
    hubStage(variant, ModelNames::CTC::audioEncoderPath, root, defaultConfiguration().computeUnits(), progressHandler,
             0.5, true, stopToken);
    logger().info("Successfully downloaded CTC models (" + displayName + ")");
    return folder;
}

// False as soon as any required file is missing or incomplete; true only when each one passes.
bool CtcModels::modelsExist(const fs::path& at) {
    for (const auto& name : ModelNames::CTC::requiredFiles()) {
        if (ModelHub::isModelMissingOrIncomplete(name, at)) return false;
    }
    return true;
}

TokenVocabulary CtcModels::loadVocabulary(const fs::path& from) {
    const fs::path file = from / fs::path(ModelNames::CTC::vocabularyPath);
    // An absent vocabulary file throws modelNotFound, as an absent bundle does.
    if (!isPresent(file)) throw AsrModelsError::modelNotFound(std::string(ModelNames::CTC::vocabularyPath), file);
    TokenVocabulary vocabulary = parseVocabulary(platform::readFileContents(file), file);
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

TokenVocabulary CtcModels::parseVocabulary(std::string_view bytes, const fs::path& file) {
    const nlohmann::json root = platform::json::parse(bytes);
    const auto notPieces = [&] {
        return AsrModelsError::loadingFailed("CTC vocabulary " + file.string() +
                                             " is not an object of token ids and pieces");
    };
    // The root must be a JSON object and every value a string; otherwise loadingFailed is thrown.
    if (!root.is_object()) throw notPieces();
    TokenVocabulary vocabulary;
    for (const auto& [key, value] : root.items()) {
        if (!value.is_string()) throw notPieces();
        // Keys that parseTokenId does not accept are skipped without error; insert_or_assign keeps
        // the last piece for an id that appears more than once.
        if (const auto id = IdToPieceJson::parseTokenId(key))
            vocabulary.insert_or_assign(*id, value.get<std::string>());
    }
    // A file whose keys all fail to parse counts as a failure, not as an empty vocabulary.
    if (vocabulary.empty()) {
        throw AsrModelsError::loadingFailed("CTC vocabulary " + file.string() + " holds no token ids");
    }
    return vocabulary;
}

}  // namespace sonvex
