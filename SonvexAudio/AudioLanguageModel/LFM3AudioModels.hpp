#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioEmbeddingTable.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioPackConfig.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"

namespace platform::ml {
class MLModel;
}

namespace sonvex {

/// Where each part of the LFM3-Audio model set may run.
struct LFM3AudioComputeUnits {
    using Units = platform::ml::MLComputeUnits;

    /// Every backbone stage function and the head.
    Units languageModel = Units::cpuAndGPU;
    /// The audio encoder's functions for 96 and 375 rows.
    Units offlineEncoder = Units::cpuAndGPU;
    /// The audio encoder's function for 12 rows.
    Units liveEncoder = Units::cpuAndNeuralEngine;
    /// Speech output (never loaded here); still weighed by the low-disk warning.
    Units depthDecoder = Units::cpuAndGPU;
    Units codec = Units::cpuAndNeuralEngine;

    static LFM3AudioComputeUnits defaults() { return {}; }
    bool operator==(const LFM3AudioComputeUnits&) const = default;
};

/// A backbone stage function: opened at load time, or opened by its loader
/// when the backbone first needs it (each call opens it again).
class LFM3AudioStageModel {
public:
    using Loader = std::function<std::shared_ptr<platform::ml::MLModel>()>;

    static LFM3AudioStageModel loaded(std::shared_ptr<platform::ml::MLModel> model) {
        return LFM3AudioStageModel(std::move(model));
    }
    static LFM3AudioStageModel deferred(Loader loader) { return LFM3AudioStageModel(std::move(loader)); }

    bool isDeferred() const noexcept { return std::holds_alternative<Loader>(value_); }
    /// The loaded model, or the loader's result (its errors pass on).
    std::shared_ptr<platform::ml::MLModel> resolve() const;

private:
    explicit LFM3AudioStageModel(std::variant<std::shared_ptr<platform::ml::MLModel>, Loader> value)
        : value_(std::move(value)) {}
    std::variant<std::shared_ptr<platform::ml::MLModel>, Loader> value_;
};

/// Stage functions by "<stage index>:<function name>".
using LFM3AudioStageMap = std::map<std::string, LFM3AudioStageModel, std::less<>>;

/// The loaded LFM3-Audio recogniser: pack configuration, the mapped token
/// embedding table, the tokenizer's location, the language model's stages
/// and head, and the audio encoder's functions. Recognition only: speech
/// output is never loaded, and only the compiled-model backend works here.
struct LFM3AudioModels {
    struct CoreMLLanguageModel {
        LFM3AudioStageMap stages;
        std::shared_ptr<platform::ml::MLModel> head;
    };
    /// The newer runtime's bundle; never produced on this platform.
    struct CoreAILanguageModel {
        std::filesystem::path bundle;
    };
    using LanguageModel = std::variant<CoreMLLanguageModel, CoreAILanguageModel>;

    LFM3AudioBackend backend = LFM3AudioBackend::coreML;
    bool includesSpeech = false;
    LFM3AudioPackConfig config;
    LFM3AudioEmbeddingTable embedding;
    std::filesystem::path tokenizerURL;
    LanguageModel languageModel;
    /// Keys 12, 96 and 375: "AudioEncoder-fp16" with the function "n<key>".
    std::map<std::int64_t, std::shared_ptr<platform::ml::MLModel>> encoder;

    /// The message of a refused Core AI backend.
    static const std::string& coreAIUnsupportedMessage();

    /// Makes the model folder complete through the model hub (downloading
    /// only what is missing, never in offline mode) and loads it. A load
    /// failure with less than 30 GB free becomes LFM3AudioError::lowDiskSpace,
    /// which keeps the hub's cache. `coreAI` fails at once, touching nothing.
    static LFM3AudioModels downloadAndLoad(LFM3AudioBackend backend = LFM3AudioBackend::coreML,
                                           bool includeSpeech = false, const LFM3AudioComputeUnits& computeUnits = {},
                                           const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});
    /// Loads a complete folder. Stage functions of q 13 and 16 are opened on
    /// first use. `coreAIDirectory` and `includeSpeech` are not used.
    static LFM3AudioModels load(const std::filesystem::path& folder,
                                LFM3AudioBackend backend = LFM3AudioBackend::coreML,
                                const std::optional<std::filesystem::path>& coreAIDirectory = std::nullopt,
                                bool includeSpeech = false, const LFM3AudioComputeUnits& computeUnits = {});
    /// Nothing to clear here.
    static void clearCoreAICache(const std::optional<std::filesystem::path>& coreAIDirectory = std::nullopt);

    /// "<the models directory>": Application Support's "SonvexAudio/Models".
    static std::filesystem::path baseDirectory();
    /// "coreml/<name>.mlmodelc" of the folder, else "coreml/<name>.mlpackage"
    /// compiled for this load; neither: modelNotFound("coreml/<name>.mlmodelc").
    static std::shared_ptr<platform::ml::MLModel> loadPackage(const std::string& name,
                                                              const std::filesystem::path& folder,
                                                              const std::optional<std::string>& function,
                                                              platform::ml::MLComputeUnits units);
    /// Warns when a GPU-bound part meets less than 30 GB of free disk.
    static void warnIfDiskLow(platform::ml::MLComputeUnits languageModel, platform::ml::MLComputeUnits offlineEncoder,
                              platform::ml::MLComputeUnits depthDecoder);
};

}  // namespace sonvex
