/*
 * Implements the shared presence check, download and load of a language's Parakeet models from a
 * plain LanguageModelFiles value, so the template wrapper only converts its configuration type.
 * Each path is resolved through repositoryFolder, so files are looked for in the repository folder
 * beside the given directory, not in that directory. download skips the hub when modelsExist
 * holds, unless it is forced. load asks the hub for the chosen files, requires the preprocessor,
 * encoder and decoder (and the joint when named), then reads the vocabulary from the same folder.
 */
#include "SonvexAudio/Transducer/ParakeetLanguageModels.hpp"

#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Transducer/AsrModelsError.hpp"
#include "SonvexAudio/Transducer/ModelFolders.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;

// The fp32 file is taken only when the set offers one, int8 is not asked for and a float name
// exists. Otherwise encoderFileName is used, so a set without a float encoder ignores
// useInt8Encoder.
std::string LanguageModelFiles::chosenEncoder(bool useInt8Encoder) const {
    if (offersFloatEncoder && !useInt8Encoder && floatEncoderFileName) return *floatEncoderFileName;
    return encoderFileName;
}

namespace LanguageModels {

namespace {

AppLogger logger(const LanguageModelFiles& files) {
    return AppLogger(AppLogger::defaultSubsystem(), files.loggerCategory);
}

// An error while checking counts as absent.
bool present(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

}  // namespace

MLModelConfiguration defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.setAllowLowPrecisionAccumulationOnGPU(true);
    configuration.setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    return configuration;
}

// A trailing slash is dropped first: both "/models/x/" and "/models/x" give "/models" joined with
// folderName(files.repo).
fs::path repositoryFolder(const LanguageModelFiles& files, const fs::path& directory) {
    const fs::path trimmed = directory.has_filename() ? directory : directory.parent_path();
    return trimmed.parent_path() / folderName(files.repo);
}

// When a float encoder is offered, either encoder file is enough; otherwise the one encoder file
// is required. The joint is required only when the set names one, and the vocabulary file is
// required in every case.
bool modelsExist(const LanguageModelFiles& files, const fs::path& directory) {
    const fs::path folder = repositoryFolder(files, directory);
    std::vector<std::string> names = {files.preprocessorFileName, files.decoderFileName};
    if (files.offersFloatEncoder && files.floatEncoderFileName) {
        if (!present(folder / files.encoderFileName) && !present(folder / *files.floatEncoderFileName)) return false;
    } else {
        names.push_back(files.encoderFileName);
    }
    if (files.jointFileName) names.push_back(*files.jointFileName);
    for (const auto& name : names) {
        if (!present(folder / name)) return false;
    }
    return present(folder / files.vocabularyFileName);
}

fs::path download(const LanguageModelFiles& files, const std::optional<fs::path>& to, bool useInt8Encoder,
                  bool downloadBothEncoders, bool force, const ProgressHandler& progressHandler,
                  std::stop_token stopToken) {
    const fs::path target = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory(files.repo));
    logger(files).info("Preparing " + files.displayName + " models at: " + target.string());
    const fs::path folder = repositoryFolder(files, target);
    // Forcing removes both the given folder and the repository folder the files are looked for in,
    // and it removes the latter only when it is a different path.
    if (force) {
        removeModelFolder(target);
        if (folder != target) removeModelFolder(folder);
    } else if (modelsExist(files, target)) {
        logger(files).info(files.displayName + " models already present at: " + target.string());
        return target;
    }
    const std::string chosen = files.chosenEncoder(useInt8Encoder);
    std::vector<std::string> names = {files.preprocessorFileName, files.decoderFileName, chosen};
    // The second encoder is whichever one was not chosen. It is added only when both are asked for
    // and the set offers a named float encoder.
    if (downloadBothEncoders && files.offersFloatEncoder && files.floatEncoderFileName) {
        names.push_back(chosen == files.encoderFileName ? *files.floatEncoderFileName : files.encoderFileName);
    }
    if (files.jointFileName) names.push_back(*files.jointFileName);
    (void)ModelHub::loadModels(files.repo, names, folder.parent_path(), MLComputeUnits::cpuAndNeuralEngine,
                               std::nullopt, DownloadConfig{}, progressHandler, std::move(stopToken));
    logger(files).info("Successfully downloaded " + files.displayName + " models");
    // The given folder is returned, not the repository folder; load resolves it again through
    // repositoryFolder.
    return target;
}

LanguageModelSet load(const LanguageModelFiles& files, const fs::path& from, bool useInt8Encoder,
                      const std::optional<MLModelConfiguration>& configuration, const ProgressHandler& progressHandler,
                      std::stop_token stopToken) {
    logger(files).info("Loading " + files.displayName + " models from: " + from.string());
    // The caller's configuration is used, else the default. Its compute units go to the hub, and
    // the value used is stored in the returned set.
    const MLModelConfiguration working = configuration.value_or(defaultConfiguration());
    const std::string chosen = files.chosenEncoder(useInt8Encoder);
    std::vector<std::string> names = {files.preprocessorFileName, chosen, files.decoderFileName};
    if (files.jointFileName) names.push_back(*files.jointFileName);
    const fs::path folder = repositoryFolder(files, from);
    // The hub is given the parent of the repository folder as its base, the same base download
    // uses.
    auto loaded = ModelHub::loadModels(files.repo, names, folder.parent_path(), working.computeUnits(), std::nullopt,
                                       DownloadConfig{}, progressHandler, std::move(stopToken));
    // A name missing from the hub's result maps to null, which the checks below turn into
    // loadingFailed.
    const auto take = [&](const std::string& name) {
        const auto found = loaded.find(name);
        return found == loaded.end() ? nullptr : found->second;
    };
    LanguageModelSet set;
    set.preprocessor = take(files.preprocessorFileName);
    set.encoder = take(chosen);
    set.decoder = take(files.decoderFileName);
    if (!set.preprocessor || !set.encoder || !set.decoder) {
        throw AsrModelsError::loadingFailed("Failed to load " + files.displayName +
                                            " models (preprocessor, encoder, or decoder missing)");
    }
    if (files.jointFileName) {
        set.joint = take(*files.jointFileName);
        if (!set.joint) throw AsrModelsError::loadingFailed("Failed to load " + files.displayName + " joint model");
    }
    // "default" is logged for sets that offer a single encoder, whichever flag was passed.
    const std::string label = files.offersFloatEncoder ? (useInt8Encoder ? "int8" : "fp32") : "default";
    logger(files).info("Loaded preprocessor, encoder (" + label + "), decoder" + (set.joint ? ", and joint" : ""));
    // The vocabulary is read only after all models are loaded, from the same repository folder.
    set.vocabulary = loadVocabulary(files, folder);
    logger(files).info("Successfully loaded " + files.displayName + " models with " +
                       std::to_string(set.vocabulary.size()) + " tokens");
    set.configuration = working;
    set.blankId = files.blankId;
    return set;
}

TokenVocabulary loadVocabulary(const LanguageModelFiles& files, const fs::path& folder) {
    const fs::path file = folder / files.vocabularyFileName;
    // An absent file is reported as modelNotFound. A file that exists but cannot be opened raises
    // a system_error carrying errno, or EIO when errno is 0.
    if (!present(file)) throw AsrModelsError::modelNotFound("vocab.json", file);
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot open " + file.string());
    std::ostringstream contents;
    contents << stream.rdbuf();
    TokenVocabulary vocabulary;
    // Any IdToPieceJson::Error, of either kind, becomes the same loadingFailed, and its own
    // message is dropped.
    try {
        vocabulary = IdToPieceJson::parse(contents.str());
    } catch (const IdToPieceJson::Error&) {
        throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    }
    logger(files).info("Loaded " + files.displayName + " vocabulary with " + std::to_string(vocabulary.size()) +
                       " tokens from " + file.string());
    return vocabulary;
}

}  // namespace LanguageModels
}  // namespace sonvex
