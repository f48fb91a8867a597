/*
 * Folder helpers shared by the recognisers. loadModel turns a null result from loadBundleOrPackage
 * into an ASRError that names the model. allPresent asks ModelHub about each file of a set.
 * download either reuses a complete folder or fetches the repository through ModelHub.
 * loadVocabulary reads the folder's vocab.json into a TokenVocabulary through IdToPieceJson. Of
 * these, only download changes anything on disk.
 */
#include "SonvexAudio/OtherRecognition/ModelFolderLoading.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"

namespace sonvex::ModelFolderLoading {

namespace fs = std::filesystem;

std::shared_ptr<platform::ml::MLModel> loadModel(const fs::path& folder, std::string_view name,
                                                 const platform::ml::MLModelConfiguration& configuration,
                                                 std::string_view notFoundPrefix) {
    auto model = loadBundleOrPackage(folder, name, configuration);
    // The prefix and the bare name are joined with no separator, so the caller's prefix must carry
    // its own spacing or punctuation.
    if (!model) throw ASRError::processingFailed(std::string(notFoundPrefix) + std::string(name));
    return model;
}

bool allPresent(const fs::path& folder, const ModelFileSet& files) {
    for (const auto& name : files) {
        // Stops at the first missing or incomplete file; an empty set passes the loop and counts
        // as present.
        if (ModelHub::isModelMissingOrIncomplete(name, folder)) return false;
    }
    return true;
}

fs::path download(Repo repo, const fs::path& modelsRoot, const std::optional<std::string>& variant,
                  const ModelFileSet& files, bool force, std::string_view family, const AppLogger& logger,
                  const ProgressHandler& progressHandler, std::stop_token stopToken) {
    const fs::path folder = ModelHub::modelFolder(repo, modelsRoot);
    const std::string name(family);
    if (force) {
        // Errors from the removal are discarded: a folder that is absent, or that cannot be fully
        // removed, still goes on to the download.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (allPresent(folder, files)) {
        logger.info(name + " models already present at: " + folder.string());
        return folder;
    }
    logger.info("Downloading " + name + " models from HuggingFace...");
    ModelHub::download(repo, modelsRoot, variant, files, DownloadConfig{}, progressHandler, std::move(stopToken));
    logger.info("Successfully downloaded " + name + " models");
    return folder;
}

TokenVocabulary loadVocabulary(const fs::path& folder) {
    const fs::path file = folder / "vocab.json";
    std::ifstream stream(file, std::ios::binary);
    // errno can be zero when the open failed without setting it; ENOENT is reported in that case,
    // so the error code is never zero.
    if (!stream) {
        throw fs::filesystem_error("Cannot read the vocabulary", file,
                                   std::error_code(errno ? errno : ENOENT, std::generic_category()));
    }
    const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // bad() only flags a read error part-way through the file; an empty file passes here and is
    // left for the parser to refuse.
    if (stream.bad()) {
        throw fs::filesystem_error("Cannot read the vocabulary", file, std::make_error_code(std::errc::io_error));
    }
    try {
        return IdToPieceJson::parse(bytes);
    } catch (const IdToPieceJson::Error&) {
        throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
    }
}

}  // namespace sonvex::ModelFolderLoading
