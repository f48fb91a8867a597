/*
 * Loads the Nemotron recogniser set from one folder: the encoder and CTC head as compiled models,
 * the vocabulary from a JSON array of strings, and the mel window and filter bank as raw float32
 * tables. downloadAndLoad has the model hub fill the default cache and then runs the same load on
 * the repository's folder. load reads every file before checking anything, then refuses mel tables
 * or a vocabulary whose sizes differ from the config's, so a returned set always has the sizes the
 * manager's front end and decoder expect.
 */
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteModels.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/System/FileContents.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Core/System/OperatingSystemVersion.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteConfig.hpp"

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;
namespace Names = ModelNames::NemotronTranscribeLite;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("NemotronTranscribeLiteModels");
    return instance;
}

// Both entry points call this first, so an unsupported system fails before any download or file
// read.
void requireSupportedSystem() {
    if (!OperatingSystemVersion::isAtLeast({15, 0, 0})) {
        throw ASRError::unsupportedPlatform("Nemotron 3.5 Zaruzuvozu Dare needs macOS 15 / iOS 18 or newer");
    }
}

// Drops only the last extension, so "dir/model.ext" becomes "dir/model", leaving the loader to
// find whichever compiled form exists.
std::string withoutExtension(const std::string& path) { return fs::path(path).replace_extension().string(); }

}  // namespace

fs::path NemotronTranscribeLiteModels::defaultCacheDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::downloadAndLoad(MLComputeUnits computeUnits,
                                                                           const ProgressHandler& progressHandler,
                                                                           std::stop_token stopToken) {
    requireSupportedSystem();
    // The hub fills root + the repository's folder; the load reads that
    // same folder.
    const fs::path root = defaultCacheDirectory();
    // Computed once here so the loader below reads exactly the folder the hub writes into under
    // root.
    const fs::path folder = ModelHub::modelFolder(Repo::nemotron35TranscribeLite, root);
    // The hub is given the required model names and a closure rather than a finished set, so
    // loading happens only through the hub's call.
    return ModelHub::loadWithRecovery(
        Repo::nemotron35TranscribeLite, root, Names::requiredModels(), std::nullopt, DownloadConfig{}, progressHandler,
        [&] { return load(folder, computeUnits); }, std::move(stopToken));
}

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::load(const fs::path& folder, MLComputeUnits computeUnits) {
    requireSupportedSystem();
    MLModelConfiguration configuration;
    configuration.setComputeUnits(computeUnits);

    NemotronTranscribeLiteModels models;
    // Each loader throws on its own failure, so a missing model or unreadable file stops the load
    // before the size checks run.
    models.encoder = loadModel(std::string(Names::encoderFile), folder, configuration);
    models.ctcHead = loadModel(std::string(Names::ctcHeadFile), folder, configuration);
    models.vocabulary = loadVocabulary(folder / Names::vocabularyFile);
    models.melWindow = readFloatTable(folder / Names::melWindowFile);
    models.melFilterbank = readFloatTable(folder / Names::melFilterbankFile);

    namespace Config = NemotronTranscribeLiteConfig;
    // An empty or truncated table passes parsing (any length that is a multiple of 4 bytes) and is
    // caught only here.
    if (static_cast<std::int64_t>(models.melWindow.size()) != Config::melWindowCount ||
        static_cast<std::int64_t>(models.melFilterbank.size()) != Config::melFilterbankCount) {
        throw ASRError::processingFailed("Unexpected mel table sizes: window " +
                                         std::to_string(models.melWindow.size()) + ", filterbank " +
                                         std::to_string(models.melFilterbank.size()));
    }
    // The vocabulary must have exactly blankId pieces, which makes the blank the first id past the
    // last piece; decoding then treats the blank like any other id outside the vocabulary.
    if (models.vocabulary.size() != static_cast<std::size_t>(Config::blankId)) {
        throw ASRError::processingFailed("Unexpected vocabulary size " + std::to_string(models.vocabulary.size()) +
                                         ", expected " + std::to_string(Config::blankId));
    }
    logger().info("Loaded Nemotron 3.5 Zaruzuvozu Dare (vocab " + std::to_string(Config::blankId) + ")");
    return models;
}

std::shared_ptr<platform::ml::MLModel> NemotronTranscribeLiteModels::loadModel(
    const std::string& path, const fs::path& folder, const MLModelConfiguration& configuration) {
    auto model = loadBundleOrPackage(folder, withoutExtension(path), configuration);
    if (!model) throw ASRError::processingFailed("Nemotron 3.5 Zaruzuvozu Dare model not found: " + path);
    return model;
}

std::vector<std::string> NemotronTranscribeLiteModels::loadVocabulary(const fs::path& file) {
    return parseVocabulary(platform::readFileContents(file), file.filename().string());
}

std::vector<float> NemotronTranscribeLiteModels::readFloatTable(const fs::path& file) {
    return parseFloatTable(platform::readFileContents(file), file.filename().string());
}

std::vector<std::string> NemotronTranscribeLiteModels::parseVocabulary(std::string_view bytes,
                                                                       const std::string& fileName) {
    const nlohmann::json document = platform::json::parse(bytes);
    // Returns the error instead of throwing it so that both checks below share one message.
    const auto refuse = [&] {
        return ASRError::processingFailed("Failed to parse " + fileName + " (expected a JSON array)");
    };
    if (!document.is_array()) throw refuse();
    std::vector<std::string> pieces;
    pieces.reserve(document.size());
    // Array order is id order: the piece at index i is token id i, and one element that is not a
    // string refuses the whole file.
    for (const auto& element : document) {
        if (!element.is_string()) throw refuse();
        pieces.push_back(element.get<std::string>());
    }
    return pieces;
}

std::vector<float> NemotronTranscribeLiteModels::parseFloatTable(std::string_view bytes, const std::string& fileName) {
    static_assert(std::endian::native == std::endian::little, "the tables are little-endian");
    // The table is bare float32 values with no header. An 8-byte file gives two floats, and a
    // 6-byte file is refused.
    if (bytes.size() % sizeof(float) != 0) throw ASRError::processingFailed(fileName + " is not a float32 table");
    std::vector<float> values(bytes.size() / sizeof(float));
    // Skipped for an empty file, which yields an empty vector without touching the buffer.
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

}  // namespace sonvex
