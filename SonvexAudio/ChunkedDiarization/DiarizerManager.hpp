#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "SonvexAudio/ChunkedDiarization/DiarizerModels.hpp"
#include "SonvexAudio/ChunkedDiarization/EmbeddingExtractor.hpp"
#include "SonvexAudio/ChunkedDiarization/SegmentationProcessor.hpp"
#include "SonvexAudio/ChunkedDiarization/SpeakerManager.hpp"
#include "SonvexAudio/Core/Audio/AudioValidation.hpp"
#include "SonvexAudio/Core/Diarization/DiarizationResult.hpp"
#include "SonvexAudio/Core/Diarization/DiarizerConfig.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"

namespace sonvex {

// The chunked streaming diarizer: per analysis chunk, the segmentation
// model's three local speakers, one masked embedding each, and an
// assignment to the global speakers of its speaker database, which lives as
// long as the manager so that consecutive calls keep the same ids. Not
// synchronised: one caller at a time.
class DiarizerManager {
public:
    // Seconds per segmentation frame (270 samples at 16 kHz).
    static constexpr double frameStep = 0.016875;
    static constexpr std::int64_t segmentationInputLength = 160000;

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());

    bool isAvailable() const { return models_.has_value(); }
    void initialize(DiarizerModels models);
    void cleanup();

    const DiarizerConfig& config() const { return config_; }
    const platform::ml::MLModel* segmentationModel() const {
        return models_ ? models_->segmentationModel.get() : nullptr;
    }
    const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
    std::optional<EmbeddingExtractor>& embeddingExtractor() { return embeddingExtractor_; }
    SpeakerManager& speakerManager() { return speakerManager_; }

    AudioValidationResult validateAudio(std::span<const float> samples) const {
        return audioValidation_.validateAudio(samples);
    }
    bool validateEmbedding(std::span<const float> embedding) const {
        return audioValidation_.validateEmbedding(embedding);
    }
    // Seeds the database (mode skip, permanent speakers preserved).
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One embedding for a whole clip (shorter clips are repeated to 10 s).
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

    // Segments with global speaker ids for `samples`, times offset by
    // `atTime` seconds. Refuses (DiarizerError::processingFailed) a sample
    // rate below 1 and chunk settings that do not give a chunk and a step
    // of at least one sample, before any chunk runs.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, int sampleRate = 16000,
                                                 double atTime = 0,
                                                 const std::function<void(double)>& progressHandler = {});

private:
    static void requireUsableAudio(std::span<const float> samples);

    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        std::vector<ChunkEmbedding> chunkEmbeddings;
        double segmentationSeconds = 0;
        double embeddingSeconds = 0;
        double clusteringSeconds = 0;
    };
    ChunkResult processChunk(std::span<const float> chunk, std::vector<float>& buffer, std::int64_t chunkSamples,
                             double offset, int chunkIndex);

    AppLogger logger_{"Diarizer"};
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::optional<EmbeddingExtractor> embeddingExtractor_;
    AudioValidation audioValidation_;
    SpeakerManager speakerManager_;
};

}  // namespace sonvex
