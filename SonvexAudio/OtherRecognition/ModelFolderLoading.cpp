#include "SonvexAudio/OtherRecognition/ModelFolderLoading.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex::ModelFolderLoading {

namespace fs = std::filesystem;

std::shared_ptr<platform::ml::MLModel> loadModel(const fs::path& folder, std::string_view name,
                                                 const platform::ml::MLModelConfiguration& configuration,
                                                 std::string_view notFoundPrefix) {
    auto model = loadBundleOrPackage(folder, name, configuration);
    if (!model) throw ASRError::processingFailed(std::string(notFoundPrefix) + std::string(name));
    return model;
}

TokenVocabulary loadVocabulary(const fs::path& folder) {
    const fs::path file = folder / "vocab.json";
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw fs::filesystem_error("Cannot read the vocabulary", file,
                                   std::error_code(errno ? errno : ENOENT, std::generic_category()));
    }
    const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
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
