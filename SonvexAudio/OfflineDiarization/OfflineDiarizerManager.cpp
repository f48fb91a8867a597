/*
 * Loads, prewarms and holds the offline diarizer's models, and answers span-embedding requests
 * with them. prepareModels resolves the models folder and loads through loadForPreparation. It
 * then passes the result to initialize, which swaps models and a new span embedder under
 * fieldsMutex_, and to prewarm. If the first load fails with an error that keepsCache does not
 * excuse, the diarizer's cache entries are purged and the load runs once more. embedSpans prepares
 * models lazily, then works through a shared pointer to the current embedder; prewarm errors
 * derived from std::exception are only logged.
 */
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerManager.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/ML/ZeroCopyDiarizerFeatureProvider.hpp"
#include "SonvexAudio/Core/System/Elapsed.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/RetryPolicy.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineSegmentationProcessor.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineSpanEmbedder.hpp"
#include "SonvexAudio/OfflineDiarization/PLDATransform.hpp"

namespace sonvex {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// Formats with a fixed number of decimals for log text; e.g. fixed(1.2345, 2) gives "1.23".
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Failures that deleting and fetching the files again cannot cure: offline
// mode forbids the fetch, and a cancellation or a network hiccup says nothing
// about the cached files.
bool keepsCache(const std::exception_ptr& error) {
    // Any one of the three is enough; when it holds, prepareModels rethrows the first error
    // without purging anything.
    return ModelHub::offlineMode() || RetryPolicy::isCancellation(error) || RetryPolicy::isTransient(error);
}

}  // namespace

// The configuration is fixed for the manager's lifetime because config_ is const; models and
// embedder start absent.
OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

OfflineDiarizerManager::~OfflineDiarizerManager() = default;

// Returns a copy of the optional taken under the lock; an empty optional means no models have been
// adopted yet.
std::optional<OfflineDiarizerModels> OfflineDiarizerManager::models() const {
    const std::lock_guard lock(fieldsMutex_);
    return models_;
}

// The returned pointer is null until initialize has run at least once.
std::shared_ptr<OfflineSpanEmbedder> OfflineDiarizerManager::currentSpanEmbedder() const {
    const std::lock_guard lock(fieldsMutex_);
    return spanEmbedder_;
}

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    // The embedder is built before the lock is taken, so its construction does not hold
    // fieldsMutex_; models and embedder are then replaced together in one locked step.
    auto embedder = std::make_shared<OfflineSpanEmbedder>(models, config_);
    {
        const std::lock_guard lock(fieldsMutex_);
        models_ = std::move(models);
        spanEmbedder_ = std::move(embedder);
    }
    logger_.info("Offline diarizer models initialized");
}

OfflineDiarizerModels OfflineDiarizerManager::loadForPreparation(
    const std::filesystem::path& folder, const std::shared_ptr<platform::ml::MLModelConfiguration>& configuration,
    std::stop_token stopToken) const {
    return OfflineDiarizerModels::load(folder, configuration, {}, stopToken);
}

void OfflineDiarizerManager::prepareModels(const std::optional<std::filesystem::path>& directory,
                                           const std::shared_ptr<platform::ml::MLModelConfiguration>& configuration,
                                           bool forceRedownload, std::stop_token stopToken) {
    // Without a forced reload, any models already held end the call before any disk work, and the
    // configuration argument is then ignored.
    if (!forceRedownload && models()) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    // lexically_normal lets a folder written with "." or ".." pieces resolve to one path for both
    // purging and loading.
    const std::filesystem::path folder =
        (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
    if (forceRedownload) {
        try {
            // A failed purge is only a warning: the load below still runs and may find usable
            // files.
            purgeDiarizerCache(folder);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
        }
    }

    // The first error is stored instead of being rethrown inside the catch, so it can be logged
    // and classified before choosing between giving up and the fallback.
    std::exception_ptr firstError;
    try {
        OfflineDiarizerModels loaded = loadForPreparation(folder, configuration, stopToken);
        // initialize runs before prewarm, so the models are adopted before any prewarming happens.
        initialize(loaded);
        prewarm(loaded);
        logger_.info("Offline diarizer models loaded from " + folder.string());
        return;
    } catch (...) {
        firstError = std::current_exception();
    }
    logger_.error("Initial offline diarizer model load failed: " + platform::localizedDescription(firstError));
    // Offline mode, cancellation and transient errors surface unchanged and leave the cache on
    // disk.
    if (keepsCache(firstError)) std::rethrow_exception(firstError);

    logger_.info("Attempting fallback download and compilation");
    try {
        // Deleting the diarizer's entries makes the next load fetch them afresh; if the purge
        // fails, the failure is logged and the retry still goes ahead.
        purgeDiarizerCache(folder);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + error.what());
    }
    try {
        OfflineDiarizerModels loaded = loadForPreparation(folder, configuration, stopToken);
        initialize(loaded);
        prewarm(loaded);
        // The compile time is shown with two decimals, e.g. 3.14159 seconds becomes "3.14".
        logger_.info("Fallback download + compile completed in " + fixed(loaded.compilationDuration, 2) + "s at " +
                     folder.string());
    } catch (...) {
        logger_.error("Fallback offline diarizer model load failed: " +
                      platform::localizedDescription(std::current_exception()));
        // The caller receives the fallback's own error, not the first one.
        throw;
    }
}

Matrix<float> OfflineDiarizerManager::embedSpans(const AudioSampleSource& audioSource, const std::vector<Span>& spans,
                                                 std::stop_token stopToken) {
    // Validates a temporary copy of the const config_; an invalid configuration stops the call
    // before any model loading.
    OfflineDiarizerConfig(config_).validate();
    // Lazy preparation uses the default folder, no model configuration and no forced reload, but
    // it passes the caller's stop token.
    if (!models()) prepareModels(std::nullopt, nullptr, false, stopToken);
    const std::shared_ptr<OfflineSpanEmbedder> embedder = currentSpanEmbedder();
    // Reached only if no embedder is stored after preparation; this is reported as the models not
    // being loaded.
    if (!embedder) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    return embedder->embed(audioSource, spans, stopToken);
}

// Each stage is timed and caught separately, so a failing segmentation prewarm does not stop the
// embedding stack's prewarm.
void OfflineDiarizerManager::prewarm(const OfflineDiarizerModels& models) const {
    auto start = std::chrono::steady_clock::now();
    try {
        prewarmSegmentation(*models.segmentationModel);
        logger_.debug("Segmentation model prewarmed in " + fixed(secondsSince(start), 3) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
    }
    start = std::chrono::steady_clock::now();
    try {
        prewarmEmbeddingStack(models);
        logger_.debug("Embedding stack prewarmed in " + fixed(secondsSince(start), 3) + "s");
    } catch (const std::exception& error) {
        logger_.debug(std::string("Embedding prewarm skipped: ") + error.what());
    }
}

void OfflineDiarizerManager::prewarmSegmentation(const platform::ml::MLModel& model) const {
    // The single input array holds exactly one window of samples; the prediction result is
    // discarded because only the run itself matters.
    const std::vector<std::int64_t> shape{1, 1, config_.samplesPerWindow()};
    // A window the model cannot take is refused before anything that size
    // is allocated.
    OfflineSegmentationProcessor::requireWindowLength(model, shape.back());
    auto silence = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
    // The array is passed under the input name "audio", which the segmentation model must accept.
    const ZeroCopyDiarizerFeatureProvider input({{"audio", silence}});
    (void)model.prediction(input);
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, plda, config_);
    // One silent window with one speaker active throughout, run through the
    // filter bank, the embedding and the PLDA projection, so that the first
    // real window (span or whole recording) does not pay for the warm-up.
    const std::vector<float> silence(
        static_cast<std::size_t>(std::min(extractor.windowSamples(), extractor.audioSampleCount())), 0.0f);
    // The silence is clamped to the smaller of one window and the extractor's audio sample count;
    // e.g. a window of 160000 samples with an audio count of 80000 gives 80000 zeros.
    const auto features =
        extractor.fbankFeatures(extractor.makeAudioArray(silence.data(), static_cast<std::int64_t>(silence.size())));
    const auto weights =
        extractor.makeWeightArray(std::vector<float>(static_cast<std::size_t>(extractor.weightFrameCount()), 1.0f));
    const std::vector<float> embedding = extractor.embedding(features, weights);
    // The PLDA step runs only when the embedding has the length the transform expects, so a
    // mismatched length skips it instead of passing it on.
    if (embedding.size() == static_cast<std::size_t>(PLDATransform::embeddingDimension))
        (void)extractor.pldaTransform()->transform(embedding);
}

void OfflineDiarizerManager::purgeDiarizerCache(const std::filesystem::path& folder) const {
    // Entries live under the diarizer repo's folder name inside the given models folder.
    const std::filesystem::path modelFolder = folder / folderName(Repo::diarizer);
    for (const std::string& name : ModelNames::OfflineDiarizer::requiredModels()) {
        // Each required model is removed together with its ".partial" and ".partial.etag"
        // companions, so no leftover download remains beside it.
        for (const std::string suffix : {"", ".partial", ".partial.etag"}) {
            const std::filesystem::path path = modelFolder / (name + suffix);
            std::error_code error;
            // remove_all with an error_code reports instead of throwing; a missing entry is
            // ignored, and any other failure is thrown with its path.
            std::filesystem::remove_all(path, error);
            if (error && error != std::errc::no_such_file_or_directory)
                throw std::filesystem::filesystem_error("Cannot remove cached diarizer entry", path, error);
        }
    }
}

}  // namespace sonvex
