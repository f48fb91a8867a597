/*
 * Finds, reads and, when missing, downloads the token vocabulary that goes with the ASR models.
 * Paths resolve to the repository folder beside a given directory, so load, loadVocabulary and
 * ensureVocabulary all use one location. Parse failures become AsrModelsError::loadingFailed, with
 * a separate message for an unexpected format.
 */
#include "Platform/System/AtomicFile.hpp"
#include "Platform/System/FileContents.hpp"
#include "SonvexAudio/Core/Catalogue/ModelRegistry.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/DownloadRetry.hpp"
#include "SonvexAudio/Transducer/AsrModels.hpp"
#include "SonvexAudio/Transducer/AsrModelsError.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace sonvex {

namespace fs = std::filesystem;

// One logger for all of AsrModels, built on first use; a function-local static is initialized only
// once, even with concurrent callers.
const AppLogger& AsrModels::logger() {
    static const AppLogger instance(AppLogger::defaultSubsystem(), "AsrModels");
    return instance;
}

TokenVocabulary AsrModels::loadVocabulary(const fs::path& file) {
    std::error_code ignored;
    // A missing file is logged and raised as modelNotFound; an error from exists also counts as
    // missing.
    if (!fs::exists(file, ignored)) {
        logger().warning("Vocabulary file not found at " + file.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(file.filename().string(), file);
    }
    TokenVocabulary vocabulary;
    try {
        vocabulary = IdToPieceJson::parse(platform::readFileContents(file));
    } catch (const IdToPieceJson::Error& error) {
        // A wrongly shaped file gets its own message and is not logged. Every other parse or read
        // failure is logged with the path and reported as a generic parsing failure.
        if (error.kind() == IdToPieceJson::Error::Kind::unexpectedFormat) {
            throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
        }
        logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " + error.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    } catch (const std::exception& error) {
        logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " + error.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

fs::path AsrModels::repositoryFolder(const fs::path& directory, AsrModelVersion version) {
    // A trailing separator leaves an empty filename, so it is dropped first. Both "/m/parakeet"
    // and "/m/parakeet/" then give "/m/" plus the repo's folder name, a sibling of the given
    // directory.
    const fs::path trimmed = directory.has_filename() ? directory : directory.parent_path();
    return trimmed.parent_path() / folderName(AsrModelVersions::repo(version));
}

fs::path AsrModels::vocabularyLocation(const fs::path& directory, AsrModelVersion version) {
    return repositoryFolder(directory, version) / AsrModelVersions::vocabularyFileName(version);
}

TokenVocabulary AsrModels::loadVocabulary(const fs::path& directory, AsrModelVersion version) {
    return loadVocabulary(vocabularyLocation(directory, version));
}

void AsrModels::ensureVocabulary(const fs::path& directory, AsrModelVersion version, std::stop_token stopToken) {
    const fs::path location = vocabularyLocation(directory, version);
    std::error_code ignored;
    // Does nothing when a file is already at the location; its content is not checked here.
    if (fs::exists(location, ignored)) return;
    const std::string fileName = AsrModelVersions::vocabularyFileName(version);
    logger().info("Vocabulary " + fileName + " missing after model download; fetching directly");

    const Repo repository = AsrModelVersions::repo(version);
    const std::string remote = remotePath(repository);
    // The address comes from the registry, using the revision it reports as effective for this
    // repo.
    const std::string revisionText = ModelRegistry::effectiveRevision(remote, revision(repository));
    const std::string address = ModelRegistry::resolveModel(remote, fileName, revisionText).text();

    const std::string body = ModelHub::fetchFile(address, fileName, 4, 1.0, std::move(stopToken));
    // A body that is no vocabulary would be kept for good (the file exists,
    // so it is never fetched again) and fail every load: refuse it here.
    try {
        (void)IdToPieceJson::parse(body);
    } catch (const IdToPieceJson::Error& error) {
        // The same split as loadVocabulary: a format error gets its own message, any other parse
        // error is logged with the address.
        if (error.kind() == IdToPieceJson::Error::Kind::unexpectedFormat) {
            throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
        }
        logger().error("Failed to load or parse vocabulary file at " + address + ": " + error.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    fs::create_directories(location.parent_path());
    platform::writeFileAtomically(location, body);
    // The size is logged in whole KB, rounded down: a 1500-byte body shows as 1 KB.
    logger().info("Downloaded vocabulary " + fileName + " (" + std::to_string(body.size() / 1024) + " KB)");
}

}  // namespace sonvex
