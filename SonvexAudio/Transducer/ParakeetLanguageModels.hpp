#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

#include <concepts>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace platform::ml {
class MLModel;
}

namespace sonvex {

// What a language's Parakeet model set is made of. A configuration type
// offers these as static members (see ParakeetLanguageModels):
//     static int blankId(); static Repo repo(); static std::string displayName();
//     static std::string loggerCategory(); static std::string preprocessorFileName();
//     static std::string encoderFileName(); static std::string decoderFileName();
//     static std::string vocabularyFileName(); static std::optional<std::string> jointFileName();
//     static bool offersFloatEncoder(); static std::optional<std::string> floatEncoderFileName();
template <typename Config>
concept ParakeetLanguageModelConfig = requires {
    { Config::blankId() } -> std::convertible_to<int>;
    { Config::repo() } -> std::convertible_to<Repo>;
    { Config::displayName() } -> std::convertible_to<std::string>;
    { Config::loggerCategory() } -> std::convertible_to<std::string>;
    { Config::preprocessorFileName() } -> std::convertible_to<std::string>;
    { Config::encoderFileName() } -> std::convertible_to<std::string>;
    { Config::decoderFileName() } -> std::convertible_to<std::string>;
    { Config::vocabularyFileName() } -> std::convertible_to<std::string>;
    { Config::jointFileName() } -> std::convertible_to<std::optional<std::string>>;
    { Config::offersFloatEncoder() } -> std::convertible_to<bool>;
    { Config::floatEncoderFileName() } -> std::convertible_to<std::optional<std::string>>;
};

// The values of a configuration type, for the shared implementation.
struct LanguageModelFiles {
    int blankId = 0;
    Repo repo = Repo::parakeetV3;
    std::string displayName;
    std::string loggerCategory;
    std::string preprocessorFileName;
    std::string encoderFileName;
    std::string decoderFileName;
    std::string vocabularyFileName;
    std::optional<std::string> jointFileName;
    bool offersFloatEncoder = false;
    std::optional<std::string> floatEncoderFileName;

    template <ParakeetLanguageModelConfig Config>
    static LanguageModelFiles of() {
        return {Config::blankId(),
                Config::repo(),
                Config::displayName(),
                Config::loggerCategory(),
                Config::preprocessorFileName(),
                Config::encoderFileName(),
                Config::decoderFileName(),
                Config::vocabularyFileName(),
                Config::jointFileName(),
                Config::offersFloatEncoder(),
                Config::floatEncoderFileName()};
    }
    // The fp32 encoder when it exists and int8 is not wanted, else the int8 one.
    std::string chosenEncoder(bool useInt8Encoder) const;
};

// The loaded models of one language, whatever the language.
struct LanguageModelSet {
    std::shared_ptr<platform::ml::MLModel> preprocessor;
    std::shared_ptr<platform::ml::MLModel> encoder;
    std::shared_ptr<platform::ml::MLModel> decoder;
    std::shared_ptr<platform::ml::MLModel> joint;
    platform::ml::MLModelConfiguration configuration;
    TokenVocabulary vocabulary;
    int blankId = 0;
};

namespace LanguageModels {
platform::ml::MLModelConfiguration defaultConfiguration();
// The repository folder the hub fills for `files.repo` beside `directory`:
// where the files are looked for, whatever the folder's own name.
std::filesystem::path repositoryFolder(const LanguageModelFiles& files, const std::filesystem::path& directory);
bool modelsExist(const LanguageModelFiles& files, const std::filesystem::path& directory);
std::filesystem::path download(const LanguageModelFiles& files, const std::optional<std::filesystem::path>& to,
                               bool useInt8Encoder, bool downloadBothEncoders, bool force,
                               const ProgressHandler& progressHandler, std::stop_token stopToken);
LanguageModelSet load(const LanguageModelFiles& files, const std::filesystem::path& from, bool useInt8Encoder,
                      const std::optional<platform::ml::MLModelConfiguration>& configuration,
                      const ProgressHandler& progressHandler, std::stop_token stopToken);
// Reads the vocabulary file of the set in `folder`.
TokenVocabulary loadVocabulary(const LanguageModelFiles& files, const std::filesystem::path& folder);
}  // namespace LanguageModels

// A language's Parakeet transducer models, fetched from one catalogue
// repository and loaded through the hub in one step. The set looks for its
// files in the repository folder the hub fills (beside the given folder) and
// returns the given folder.
template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels : LanguageModelSet {
    static LanguageModelFiles files() { return LanguageModelFiles::of<Config>(); }

    static platform::ml::MLModelConfiguration defaultConfiguration() { return LanguageModels::defaultConfiguration(); }
    static std::filesystem::path defaultCacheDirectory();
    static bool modelsExist(const std::filesystem::path& directory) {
        return LanguageModels::modelsExist(files(), directory);
    }
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false, const ProgressHandler& progressHandler = {},
                                          std::stop_token stopToken = {}) {
        return LanguageModels::download(files(), to, useInt8Encoder, downloadBothEncoders, force, progressHandler,
                                        std::move(stopToken));
    }
    static ParakeetLanguageModels load(const std::filesystem::path& from, bool useInt8Encoder = true,
                                       const std::optional<platform::ml::MLModelConfiguration>& configuration = {},
                                       const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {}) {
        return ParakeetLanguageModels{
            LanguageModels::load(files(), from, useInt8Encoder, configuration, progressHandler, std::move(stopToken))};
    }
    static ParakeetLanguageModels downloadAndLoad(
        const std::optional<std::filesystem::path>& to = std::nullopt, bool useInt8Encoder = true,
        const std::optional<platform::ml::MLModelConfiguration>& configuration = {},
        const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {}) {
        const auto folder = download(to, useInt8Encoder, false, false, progressHandler, stopToken);
        return load(folder, useInt8Encoder, configuration, progressHandler, std::move(stopToken));
    }
};

template <ParakeetLanguageModelConfig Config>
std::filesystem::path ParakeetLanguageModels<Config>::defaultCacheDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Config::repo());
}

}  // namespace sonvex
