#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "SonvexAudio/Core/Diarization/DiarizationResult.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerConfig.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerModels.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineEmbeddingExtractor.hpp"
#include "SonvexAudio/OfflineDiarization/PreparedDiarization.hpp"

namespace platform::ml {
class MLModel;
class MLModelConfiguration;
}  // namespace platform::ml

namespace sonvex {

class AudioSampleSource;
class OfflineSpanEmbedder;

// The offline diarizer. Create it with settings, hand it loaded models
// (initialize) or let it prepare them, then embed time spans of a recording.
//
// Do not run initialize() or prepareModels() while another operation of the
// same manager runs: the manager only guards its own fields (a short lock
// around reading and replacing them), not the sequence of calls. A running
// span embedding keeps the models it started with.
class OfflineDiarizerManager {
public:
    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig());
    ~OfflineDiarizerManager();
    OfflineDiarizerManager(const OfflineDiarizerManager&) = delete;
    OfflineDiarizerManager& operator=(const OfflineDiarizerManager&) = delete;

    const OfflineDiarizerConfig& config() const noexcept { return config_; }
    std::optional<OfflineDiarizerModels> models() const;

    // Adopts the models and a fresh span embedder (whose extractor is built
    // on the first span call). Does not prewarm.
    void initialize(OfflineDiarizerModels models);

    // Loads the models from `directory` (the hub's models root when absent)
    // unless they are already there and no reload is forced; prewarms them.
    // A first failure that a fresh copy of the files could cure clears the
    // offline diarizer's own entries and loads once more; offline mode,
    // cancellation and transient network errors are thrown at once and
    // leave the cached files alone.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::shared_ptr<platform::ml::MLModelConfiguration>& configuration = nullptr,
                       bool forceRedownload = false, std::stop_token stopToken = {});

    // One 256-value embedding (row) per span of `audioSource`, in span
    // order: each span is cut into near-equal pieces of at most one model
    // window whose vectors are averaged. Validates the settings first and
    // prepares the models when there are none. Any bad span, or a span over
    // a sample that is NaN, infinite or too large, fails the whole call.
    Matrix<float> embedSpans(const AudioSampleSource& audioSource, const std::vector<Span>& spans,
                             std::stop_token stopToken = {});

    // --- Whole recordings ---------------------------------------------------
    // Chunks done and chunks expected; called from the segmentation worker.
    using ProgressCallback = std::function<void(int, int)>;

    // Segments and embeds the recording in two concurrent workers. Validates
    // the settings first, then reads the whole recording once and refuses a
    // sample that is NaN, infinite or too large (processingFailed naming
    // it), and prepares the models when there are none. The
    // first error of either worker (or platform::CancellationError once
    // `stopToken` asks to stop) is thrown after both workers have ended.
    PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                                const ProgressCallback& progressCallback = {}, std::stop_token stopToken = {});
    PreparedDiarization prepare(std::vector<float> audio, const ProgressCallback& progressCallback = {},
                                std::stop_token stopToken = {});

    // Clusters prepared embeddings into speakers and builds the result.
    DiarizationResult cluster(const PreparedDiarization& prepared) const;

    DiarizationResult process(std::vector<float> audio, const ProgressCallback& progressCallback = {},
                              std::stop_token stopToken = {});
    // The source is read during the call only.
    DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = {}, std::stop_token stopToken = {});
    // Converts the file to a temporary disk-backed source, removed again
    // whether the run succeeds or fails.
    DiarizationResult process(const std::filesystem::path& file, const ProgressCallback& progressCallback = {},
                              std::stop_token stopToken = {});

    // Writes every timed embedding with its cluster (-1 past the end of
    // `labels`) as a JSON array to `path`, replacing the file. Throws
    // platform::json::EncodingError for non-finite values, or the write error.
    void exportEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<int>& labels,
                          const std::filesystem::path& path) const;
    // One public chunk embedding per timed embedding; empty (with a warning)
    // when the two lists differ in length.
    std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                           const std::vector<int>& assignments) const;

private:
    std::shared_ptr<OfflineSpanEmbedder> currentSpanEmbedder() const;
    OfflineDiarizerModels loadForPreparation(const std::filesystem::path& folder,
                                             const std::shared_ptr<platform::ml::MLModelConfiguration>& configuration,
                                             std::stop_token stopToken) const;
    void prewarm(const OfflineDiarizerModels& models) const;
    void prewarmSegmentation(const platform::ml::MLModel& model) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
    // Removes the offline diarizer's own entries (and their partial
    // downloads) from "<folder>/speaker-diarization"; the chunked
    // diarizer's files and the revision marker stay. Throws what it cannot
    // remove; a missing entry is no error.
    void purgeDiarizerCache(const std::filesystem::path& folder) const;

    AppLogger logger_{"OfflineDiarizer"};
    const OfflineDiarizerConfig config_;
    mutable std::mutex fieldsMutex_;
    std::optional<OfflineDiarizerModels> models_;
    std::shared_ptr<OfflineSpanEmbedder> spanEmbedder_;
};

}  // namespace sonvex
