#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Config.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace platform::ml {
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
class MLPredictionOptions;
}  // namespace platform::ml

namespace sonvex {

class ANEMemoryOptimizer;
struct Nemotron3StreamingState;

// The loaded Nemotron 3 model with its support files and the input and
// output arrays every call reuses. Copies share the model, the arrays and
// the prediction options, so calls on one set and its copies must not
// overlap; the diarizer makes one call at a time.
class Nemotron3Models {
public:
    // One model call's outputs, copied out of the shared arrays.
    struct Output {
        std::vector<float> predictions;
        std::vector<float> highResPredictions;
        std::vector<float> chunkEmbeddings;
        std::int64_t chunkLength = 0;
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
    };

    // Builds the pooled arrays and the prediction options for `config`'s
    // geometry. A geometry the streaming code cannot run with throws
    // Nemotron3Error::modelLoadFailed; array creation errors pass through.
    Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<platform::ml::MLModel> model,
                    std::vector<float> silenceEmbedding, std::optional<std::vector<float>> preEncodeProjection,
                    double compilationDuration);

    // The bundle named by the configuration and the support files, all in
    // `directory`. No download, no weights marker.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                                platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all);
    // Through the hub's cache "nemotron-3-diarization" under cacheDirectory
    // (default: the models folder), fetching the bundle and the support files
    // when missing and replacing a cache of another weights release. A stop
    // requested through `stopToken` ends a fetch with the hub's cancellation.
    static Nemotron3Models loadFromHuggingFace(
        const Nemotron3Config& config, const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::all,
        const ProgressHandler& progressHandler = {}, std::stop_token stopToken = {});

    // One chunk through the monolithic graph: `chunk` frame-major mel
    // frames, `chunkLength` of them valid, with the state's cache and FIFO.
    Output run(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
               const Nemotron3Config& config) const;
    // The same through the split graph, projecting the chunk on the host.
    Output runSplit(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
                    const Nemotron3Config& config) const;

    const std::shared_ptr<platform::ml::MLModel>& model() const { return model_; }
    const std::vector<float>& silenceEmbedding() const { return *silenceEmbedding_; }
    const std::optional<std::vector<float>>& preEncodeProjection() const { return *preEncodeProjection_; }
    double compilationDuration() const { return compilationDuration_; }
    // The configuration whose geometry the arrays were made for.
    const Nemotron3Config& config() const { return config_; }

    const std::shared_ptr<platform::ml::MLMultiArray>& predsBacking() const { return predsBacking_; }
    const std::shared_ptr<platform::ml::MLMultiArray>& hiresBacking() const { return hiresBacking_; }
    const std::shared_ptr<platform::ml::MLMultiArray>& embsBacking() const { return embsBacking_; }
    const std::shared_ptr<platform::ml::MLMultiArray>& packedArray() const { return packedArray_; }
    const std::shared_ptr<platform::ml::MLMultiArray>& attnBiasArray() const { return attnBiasArray_; }
    const std::shared_ptr<platform::ml::MLMultiArray>& outputMaskArray() const { return outputMaskArray_; }
    // Whether the prediction options still hand the model its output backings.
    bool usesOutputBackings() const;

private:
    struct Prediction;
    Prediction predict(const platform::ml::MLFeatureProvider& input) const;
    void checkCall(std::span<const float> chunk, std::int64_t chunkLength, const Nemotron3StreamingState& state,
                   const Nemotron3Config& config) const;

    Nemotron3Config config_;
    std::shared_ptr<platform::ml::MLModel> model_;
    std::shared_ptr<const std::vector<float>> silenceEmbedding_;
    std::shared_ptr<const std::optional<std::vector<float>>> preEncodeProjection_;
    double compilationDuration_ = 0;
    std::shared_ptr<platform::ml::MLMultiArray> chunkArray_;
    std::shared_ptr<platform::ml::MLMultiArray> chunkLengthArray_;
    std::shared_ptr<platform::ml::MLMultiArray> spkcacheArray_;
    std::shared_ptr<platform::ml::MLMultiArray> spkcacheLengthArray_;
    std::shared_ptr<platform::ml::MLMultiArray> fifoArray_;
    std::shared_ptr<platform::ml::MLMultiArray> fifoLengthArray_;
    std::shared_ptr<platform::ml::MLMultiArray> packedArray_;
    std::shared_ptr<platform::ml::MLMultiArray> attnBiasArray_;
    std::shared_ptr<platform::ml::MLMultiArray> outputMaskArray_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<platform::ml::MLMultiArray> predsBacking_;
    std::shared_ptr<platform::ml::MLMultiArray> hiresBacking_;
    std::shared_ptr<platform::ml::MLMultiArray> embsBacking_;
    std::shared_ptr<platform::ml::MLPredictionOptions> predictionOptions_;
};

}  // namespace sonvex
