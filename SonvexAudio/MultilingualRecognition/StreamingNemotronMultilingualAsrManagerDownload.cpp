// Model downloads of the multilingual recogniser: the variant folders of the
// two model families, the newer encoder's top-up, the split encoder, and the
// repair of cached tokenizers with a stray "<blank>".
#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesRecognition.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/NetworkDownloader.hpp"
#include "SonvexAudio/MultilingualRecognition/ModelFolderItems.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualStreamingConfig.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronSplitEncoder.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace sonvex {

namespace fs = std::filesystem;
namespace Names = ModelNames::NemotronMultilingualStreaming;

namespace {

constexpr Repo repository = Repo::nemotronMultilingual;
// Every download lands under <root>/nemotron-multilingual, where root is `to` or the default
// models directory.
constexpr std::string_view cacheFolder = "nemotron-multilingual";
constexpr std::string_view blankPiece = "<blank>";
// downloadSplitEncoder skips the network only when all three of these are present and complete.
constexpr std::string_view splitPieces[] = {NemotronSplitEncoder::frontendFile, NemotronSplitEncoder::lowerLayersFile,
                                            NemotronSplitEncoder::upperLayersFile};

// This is a substring match, so any file inside a package folder matches too, not just the folder
// itself.
bool isPackagePath(std::string_view path) { return path.find(".mlpackage") != std::string_view::npos; }

// For example, 160 becomes "160ms", the name of a variant's subfolder.
std::string chunkFolder(int chunkMs) { return std::to_string(chunkMs) + "ms"; }

fs::path cacheRoot(const std::optional<fs::path>& to) {
    return (to ? *to : MLModelConfigurationUtils::defaultModelsDirectory()) / cacheFolder;
}

// Chunk sizes listed in encoderV2ChunkMs use the encoder_v2 model in place of the plain encoder.
bool hasNewerEncoder(int chunkMs) {
    return std::find(Names::encoderV2ChunkMs.begin(), Names::encoderV2ChunkMs.end(), chunkMs) !=
           Names::encoderV2ChunkMs.end();
}

// The first of two downloads reported as one: its half of the fraction, and
// no anonymous compile events (the second download is still to come).
ProgressHandler firstHalf(const ProgressHandler& handler) {
    // A null handler stays null, so a download with no observer reports nothing.
    if (!handler) return {};
    return [handler](const DownloadProgress& progress) {
        const auto* compiling = std::get_if<DownloadPhase::Compiling>(&progress.phase.value);
        if (compiling && compiling->modelName.empty()) return;
        // For example, 0.6 of the first download is reported as 0.3.
        handler({progress.fractionCompleted * 0.5, progress.phase});
    };
}

ProgressHandler secondHalf(const ProgressHandler& handler) {
    if (!handler) return {};
    return [handler](const DownloadProgress& progress) {
        // Maps 0–1 onto 0.5–1 (0.4 becomes 0.7) and passes every phase through, compile events
        // included.
        handler({0.5 + 0.5 * progress.fractionCompleted, progress.phase});
    };
}

}  // namespace

std::string StreamingNemotronMultilingualAsrManager::languageDirectory(std::string_view languageCode) {
    std::string code(languageCode);
    std::transform(code.begin(), code.end(), code.begin(),
                   [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
    static constexpr std::array<std::string_view, 6> latin{"en", "es", "fr", "it", "pt", "de"};
    // The code is lowercased first, so "EN" gives "latin"; any code outside the six, the empty one
    // included, gives "multilingual".
    return std::find(latin.begin(), latin.end(), code) != latin.end() ? "latin" : "multilingual";
}

bool StreamingNemotronMultilingualAsrManager::hasCorruptDuplicateBlank(std::string_view tokenizerJson,
                                                                       std::int64_t blankIndex) noexcept {
    try {
        for (const auto& [key, piece] : Tokenizer::parseVocab(tokenizerJson)) {
            if (piece != blankPiece || key.empty()) continue;
            const auto id = IdToPieceJson::parseWideTokenId(key);
            // Only a "<blank>" entry whose key parses to an id other than blankIndex counts; the
            // entry at blankIndex itself and keys that do not parse are ignored.
            if (id && *id != blankIndex) return true;
        }
    } catch (...) {
        // Not an object of texts: nothing this check can repair.
    }
    return false;
}

bool StreamingNemotronMultilingualAsrManager::hasCorruptDuplicateBlank(const fs::path& tokenizerURL,
                                                                       const fs::path& metadataURL) noexcept {
    try {
        // The metadata supplies the expected blank id; a missing or unreadable metadata or
        // tokenizer file yields false, so the cached copy is kept as it is.
        const auto config = NemotronMultilingualStreamingConfig::from(metadataURL);
        std::ifstream file(tokenizerURL, std::ios::binary);
        if (!file) return false;
        std::ostringstream bytes;
        bytes << file.rdbuf();
        if (file.bad()) return false;
        return hasCorruptDuplicateBlank(bytes.str(), config.blankIdx);
    } catch (...) {
        return false;
    }
}

void StreamingNemotronMultilingualAsrManager::downloadEncoderV2(int chunkMs, const fs::path& into,
                                                                const ProgressHandler& progressHandler,
                                                                std::stop_token stopToken) {
    // The subfolder is fetched into into/encoder-v2/<chunk>ms, and only its encoder file is then
    // moved up into `into`.
    const std::string staging = "encoder-v2/" + chunkFolder(chunkMs);
    // Only the compiled encoder is moved into place: the package beside it
    // would be fetched just to be deleted with the staging folder.
    ModelHub::downloadSubdirectory(repository, staging, into, DownloadConfig{}, progressHandler, isPackagePath,
                                   std::nullopt, stopToken);
    const fs::path target = into / Names::encoderV2File;
    // Any earlier copy is removed first, so the rename does not run into an existing entry.
    if (entryExists(target)) fs::remove_all(target);
    fs::rename(into / staging / Names::encoderV2File, target);
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing once the model is already in
    // place.
    fs::remove_all(into / "encoder-v2", ignored);
}

fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(std::string_view languageCode, int chunkMs,
                                                                  const std::optional<fs::path>& to,
                                                                  bool includeEncoder,
                                                                  const ProgressHandler& progressHandler,
                                                                  std::stop_token stopToken) {
    const AppLogger logger("NemotronMultilingualStreaming");
    const fs::path root = cacheRoot(to);
    const std::string family = languageDirectory(languageCode);
    const std::string subPath = family + "/" + chunkFolder(chunkMs);
    const fs::path variant = root / family / chunkFolder(chunkMs);

    const bool newer = hasNewerEncoder(chunkMs);
    // Only the encoder this chunk size uses is checked; with includeEncoder false, both flags are
    // false and no encoder is fetched.
    const bool newerEncoderMissing =
        includeEncoder && newer && ModelHub::isModelMissingOrIncomplete(Names::encoderV2File, variant);
    const bool plainEncoderMissing =
        includeEncoder && !newer && ModelHub::isModelMissingOrIncomplete(Names::encoderFile, variant);
    // Packages are never fetched (the compiled models serve), nor the plain
    // encoder when the newer one serves or none is wanted.
    const bool fetchPlainEncoder = includeEncoder && !newer;
    const auto shouldSkip = [fetchPlainEncoder](std::string_view path) {
        if (isPackagePath(path)) return true;
        return !fetchPlainEncoder && pathHasEncoderModelcComponent(path);
    };
    const auto fetchVariant = [&](const ProgressHandler& handler) {
        ModelHub::downloadSubdirectory(repository, subPath, root, DownloadConfig{}, handler, shouldSkip, std::nullopt,
                                       stopToken);
    };

    // Records whether the variant fetch ran, so that encoder_v2 takes the second half of the
    // progress only when a first half was reported.
    bool downloaded = false;
    const fs::path tokenizer = variant / Names::tokenizer;
    // A cached variant that lacks only encoder_v2 is not fetched again here; only
    // downloadEncoderV2 below runs, and it reports the full progress.
    if (!entryExists(variant / Names::metadata) || plainEncoderMissing) {
        logger.info("Downloading multilingual variant " + subPath + " (" +
                    (includeEncoder ? ".mlmodelc only" : ".mlmodelc only, no encoder") + ")...");
        fetchVariant(newerEncoderMissing ? firstHalf(progressHandler) : progressHandler);
        downloaded = true;
    } else if (!hasCorruptDuplicateBlank(tokenizer, variant / Names::metadata)) {
        logger.info("Using cached multilingual variant at " + variant.string());
    } else {
        logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                       " has a corrupt duplicate '<blank>' entry — re-downloading the fixed file");
        // The old file is set aside as tokenizer.json.corrupt, after removing any earlier
        // set-aside copy, so it can be put back if the re-fetch fails.
        fs::path setAside = tokenizer;
        setAside += ".corrupt";
        std::error_code ignored;
        fs::remove(setAside, ignored);
        fs::rename(tokenizer, setAside);
        try {
            fetchVariant(progressHandler);
            // A listing without the file would leave the folder with no
            // tokenizer at all: keep the old one then.
            if (!entryExists(tokenizer))
                throw std::runtime_error("the repository listing holds no " + std::string(Names::tokenizer));
            // The set-aside copy is deleted only after the new file is confirmed to exist.
            fs::remove(setAside, ignored);
            logger.info("Repaired tokenizer.json for " + subPath);
        } catch (const std::exception& error) {
            // The old tokenizer is restored before the error is handled, so a cancellation is
            // rethrown with the folder as it was, and any other error just keeps the cached copy.
            fs::rename(setAside, tokenizer, ignored);
            if (dynamic_cast<const platform::CancellationError*>(&error)) throw;
            logger.warning("Could not re-download tokenizer.json (" + std::string(error.what()) +
                           "); keeping the cached copy");
        }
    }

    if (newerEncoderMissing) {
        logger.info("Downloading encoder_v2.mlmodelc for " + std::to_string(chunkMs) + " ms...");
        try {
            downloadEncoderV2(chunkMs, variant, downloaded ? secondHalf(progressHandler) : progressHandler, stopToken);
        } catch (const std::exception& error) {
            // A failed encoder_v2 download is tolerated only when a complete plain encoder is
            // already cached to fall back on; a cancellation is always rethrown.
            if (dynamic_cast<const platform::CancellationError*>(&error) ||
                ModelHub::isModelMissingOrIncomplete(Names::encoderFile, variant))
                throw;
            logger.warning("Could not download encoder_v2.mlmodelc (" + std::string(error.what()) +
                           "); keeping the cached encoder.mlmodelc");
        }
    }
    return variant;
}

fs::path StreamingNemotronMultilingualAsrManager::downloadSplitEncoder(const std::optional<fs::path>& to,
                                                                       const ProgressHandler& progressHandler,
                                                                       std::stop_token stopToken) {
    const fs::path root = cacheRoot(to);
    const std::string& subPath = splitEncoderSubfolder();
    const fs::path folder = root / subPath;
    // The check uses the same missing-or-incomplete test as the variant encoders, so a partial
    // folder triggers a full refetch of the subfolder without its packages.
    const bool complete = std::none_of(std::begin(splitPieces), std::end(splitPieces), [&](std::string_view piece) {
        return ModelHub::isModelMissingOrIncomplete(piece, folder);
    });
    if (complete) return folder;
    ModelHub::downloadSubdirectory(repository, subPath, root, DownloadConfig{}, progressHandler, isPackagePath,
                                   std::nullopt, stopToken);
    return folder;
}

}  // namespace sonvex
