#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerConfig.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::ml {
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

// The compiled streaming Sortformer model and its six reused input arrays.
// A step writes the shared arrays, so steps on one instance and its copies
// take turns on one lock the copies share: diarizers that share a model set
// on several threads each get whole steps.
class SortformerModels {
public:
    // The geometry a model was exported with, from its metadata.
    struct EmbeddedConfig {
        std::int64_t chunkLen = 0;
        std::int64_t chunkLeftContext = 0;
        std::int64_t chunkRightContext = 0;
        std::int64_t fifoLen = 0;
        std::int64_t spkcacheLen = 0;
        bool operator==(const EmbeddedConfig&) const = default;
    };

    struct MainModelOutput {
        std::vector<float> predictions;
        std::vector<float> chunkEmbeddings;
        std::int64_t chunkLength = 0;
    };

    // Makes the arrays for the configuration's shapes; allocation errors
    // propagate.
    SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::ml::MLModel> main,
                     double compilationDuration);

    // A compiled bundle (".mlmodelc") is loaded as it is; a package is
    // compiled first. Without compute units, recommendedComputeUnits().
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<platform::ml::MLComputeUnits> computeUnits = std::nullopt);
    // Through the model hub (with its load recovery), from the repository
    // folder "sortformer" under cacheDirectory or the default models folder.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory = {},
                                                std::optional<platform::ml::MLComputeUnits> computeUnits = {},
                                                const ProgressHandler& progressHandler = {});

    // All units, except CPU only for the large fp16 high-context heads on a
    // machine with less than 8 GiB. physicalMemoryBytes stands in for the
    // machine's memory when given.
    static platform::ml::MLComputeUnits recommendedComputeUnits(
        const SortformerConfig& config, std::optional<std::uint64_t> physicalMemoryBytes = std::nullopt);
    static platform::ml::MLModelConfiguration defaultConfiguration();

    // Parses the five geometry keys of creator-defined metadata; absent when
    // any is missing or not a plain decimal integer that fits.
    static std::optional<EmbeddedConfig> parseEmbeddedConfig(
        const std::map<std::string, std::string, std::less<>>& creatorDefined);
    std::optional<EmbeddedConfig> embeddedConfig() const;

    // Why steps for `config` cannot run on these models (the shapes of the
    // three frame inputs the configuration needs against those the model and
    // the arrays take), or none when they can.
    std::optional<std::string> incompatibility(const SortformerConfig& config) const;

    // One streaming step: chunk features with the current cache and FIFO in;
    // predictions of cache + FIFO + chunk frames and the chunk's embeddings
    // out, unsliced. Inputs longer than their arrays are cut.
    MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                 std::span<const float> spkcache, std::int64_t spkcacheLength,
                                 std::span<const float> fifo, std::int64_t fifoLength,
                                 const SortformerConfig& config) const;

    const std::shared_ptr<platform::ml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }

private:
    std::shared_ptr<platform::ml::MLModel> mainModel_;
    double compilationDuration_ = 0.0;
    std::shared_ptr<platform::ml::MLMultiArray> chunkArray_;
    std::shared_ptr<platform::ml::MLMultiArray> chunkLengthArray_;
    std::shared_ptr<platform::ml::MLMultiArray> fifoArray_;
    std::shared_ptr<platform::ml::MLMultiArray> fifoLengthArray_;
    std::shared_ptr<platform::ml::MLMultiArray> spkcacheArray_;
    std::shared_ptr<platform::ml::MLMultiArray> spkcacheLengthArray_;
    std::shared_ptr<std::mutex> stepLock_ = std::make_shared<std::mutex>();
};

}  // namespace sonvex
