/*
 * Loads the whole-recording Sortformer model, from a path or through the model hub, and records
 * how long the load took. It then runs the model one window at a time. The constructor allocates
 * the two input arrays once, and runOffline refills them on every call. Each call transposes a
 * frame-major mel window into the band-major input, zeroes the unused tail, writes the valid
 * length, predicts and reads the speaker_preds output.
 */
#include "SonvexAudio/NeuralDiarization/OfflineSortformerModels.hpp"

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Logging/LogFormat.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryOptimizer.hpp"
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Core/System/Elapsed.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerError.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerOutputs.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace sonvex {

namespace {

using platform::ml::MLMultiArrayDataType;
using Config = OfflineSortformerConfig;

// The logger is built on first use and shared by load and loadFromHuggingFace.
const AppLogger& modelsLogger() {
    static const AppLogger logger("OfflineSortformerModels");
    return logger;
}

}  // namespace

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<platform::ml::MLModel> main,
                                                 double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration), config_(config) {
    ANEMemoryOptimizer optimizer;
    // The arrays are sized for a full window: [1, 128, 3072] float32 for the mel and [1] int32 for
    // its length. Every run reuses them instead of allocating new ones.
    melArray_ =
        optimizer.createAlignedArray({1, Config::melFeatures, Config::windowMelFrames}, MLMultiArrayDataType::float32);
    melLengthArray_ = optimizer.createAlignedArray({1}, MLMultiArrayDataType::int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const std::filesystem::path& modelPath,
                                                      platform::ml::MLComputeUnits computeUnits) {
    const auto start = std::chrono::steady_clock::now();
    platform::ml::MLModelConfiguration configuration;
    configuration.setComputeUnits(computeUnits);
    // Only the exact extension ".mlmodelc" is loaded directly; any other path is compiled first,
    // and the compile time is counted in the stored duration.
    auto model = modelPath.extension() == ".mlmodelc" ? platform::ml::MLModel::load(modelPath, configuration)
                                                      : loadCompilingPackage(modelPath, configuration);
    const double elapsed = secondsSince(start);
    modelsLogger().info("Loaded offline Sortformer model in " + fixedDecimals(elapsed, 2) +
                        "s (computeUnits=" + std::to_string(static_cast<int>(computeUnits)) + ")");
    return OfflineSortformerModels(config, std::move(model), elapsed);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
    platform::ml::MLComputeUnits computeUnits, const ProgressHandler& progressHandler, std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    // The default models folder is used when no cache directory is given; the bundle name follows
    // the configured precision.
    const auto directory = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const auto bundle = ModelNames::Sortformer::offlineBundle(config.precision);
    modelsLogger().info("Downloading offline Sortformer model: " + bundle + "...");
    // The hub's own load with its recovery: one delete-and-retry of the
    // bundle unless offline, cancelled or transient, and a size diagnosis
    // after a second failure.
    const auto models = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, computeUnits, bundle,
                                             DownloadConfig{}, progressHandler, stop);
    const auto found = models.find(bundle);
    // A result without the bundle, or with a null model for it, is treated as a load failure.
    if (found == models.end() || !found->second) {
        throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
    }
    // The duration kept as compilationDuration includes the hub download as well as the load.
    const double elapsed = secondsSince(start);
    modelsLogger().info("Offline Sortformer model loaded from HuggingFace in " + fixedDecimals(elapsed, 2) + "s");
    return OfflineSortformerModels(config, found->second, elapsed);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames) const {
    constexpr std::int64_t W = Config::windowMelFrames;
    constexpr std::int64_t M = Config::melFeatures;
    // Never past the frames given.
    const std::int64_t n =
        std::clamp<std::int64_t>(std::min(validMelFrames, static_cast<std::int64_t>(melTimeMajor.size()) / M), 0, W);
    float* mel = melArray_->data<float>();
    // Transposes the window, moving value j of frame i to band j, slot i. The rest of each band is
    // zeroed because the array is reused and would otherwise still hold the previous window's
    // frames.
    for (std::int64_t j = 0; j < M; ++j) {
        float* band = mel + j * W;
        for (std::int64_t i = 0; i < n; ++i) band[i] = melTimeMajor[static_cast<std::size_t>(i * M + j)];
        std::fill(band + n, band + W, 0.0f);
    }
    // n is at most 3072, so it fits the int32 length input.
    melLengthArray_->data<std::int32_t>()[0] = static_cast<std::int32_t>(n);
    using platform::ml::MLFeatureValue;
    const platform::ml::MLDictionaryFeatureProvider input({
        {"mel", MLFeatureValue::withMultiArray(melArray_)},
        {"mel_length", MLFeatureValue::withMultiArray(melLengthArray_)},
    });
    // The prediction reads the shared arrays, so nothing may rewrite them until it returns. The
    // output is returned whole, not trimmed to the valid rows.
    const auto output = mainModel_->prediction(input);
    auto predictions = SortformerOutputs::float32Values(*output, "speaker_preds");
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds");
    return std::move(*predictions);
}

}  // namespace sonvex
