#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerConfig.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerFeatureStream.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerModels.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerStateUpdater.hpp"
#include "SonvexAudio/StreamingDiarization/Diarizer.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimeline.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace sonvex {

// The streaming end-to-end diarizer on the Sortformer model. Pushed audio of
// any rate becomes 16 kHz log-mel frames, the frames are cut into chunks
// with left and right context, and each chunk runs through the model with
// the speaker cache and FIFO of the streaming state; the probabilities of up
// to 4 speakers go to the diarizer's timeline, the chunk core's as final
// frames and its right context's as tentative ones that the next chunk
// replaces.
//
// Every public operation holds the diarizer's own lock for its whole
// duration (loading models and resampling array input happen before it is
// taken); inside it the timeline's lock, then a speaker's, may be taken.
// Public operations must not be called from inside one another, so a
// progress callback must not call back into the diarizer.
class SortformerDiarizer final : public Diarizer {
public:
    // The timeline gets the model's 4 slots whatever timelineConfig says; its
    // other settings are kept. Throws SortformerError::configurationError,
    // before anything is allocated, for a configuration check() refuses.
    explicit SortformerDiarizer(
        SortformerConfig config = SortformerConfig::defaultPreset(),
        const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault());

    // Loads the model (compute units as SortformerModels::load chooses them
    // when none are given), then installs it and starts an empty session.
    void initialize(const std::filesystem::path& mainModelPath,
                    std::optional<platform::ml::MLComputeUnits> computeUnits = std::nullopt);
    // Installs loaded models and starts an empty session. A model exported
    // with another geometry is logged as an error and used all the same.
    // Throws SortformerError::configurationError when the configuration
    // cannot run at all.
    void initialize(SortformerModels models);

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return SortformerConfig::sampleRate; }
    std::optional<double> modelFrameHz() const override {
        return 1.0 / static_cast<double>(config_.frameDurationSeconds());
    }
    std::optional<std::int64_t> numSpeakers() const override { return SortformerConfig::numSpeakers; }
    // The same object for the diarizer's whole life.
    DiarizerTimeline& timeline() override;
    const SortformerConfig& config() const { return config_; }
    // A copy of the speaker cache, FIFO and silence mean.
    SortformerStreamingState state() const;

    // Audio at the target rate (or converted from sourceSampleRate before the
    // lock is taken), framed into mel frames at once. After finalizeSession()
    // the audio is dropped with one warning per session.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    std::optional<DiarizerTimelineUpdate> process(std::stop_token stop = {}) override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate = std::nullopt,
                                                  std::stop_token stop = {}) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession(std::stop_token stop = {}) override;

    // The whole signal's mel frames at once, every chunk through the
    // streaming state, and one rebuild of the timeline. The progress callback
    // runs under the diarizer's lock after each chunk.
    DiarizerTimeline& processComplete(std::span<const float> samples,
                                      std::optional<double> sourceSampleRate = std::nullopt,
                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                      bool finalizeOnCompletion = true, const ProgressCallback& progressCallback = {},
                                      std::stop_token stop = {}) override;
    DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                      bool finalizeOnCompletion = true, const ProgressCallback& progressCallback = {},
                                      std::stop_token stop = {}) override;

    // Runs the voice through the model so that it stays in the speaker cache,
    // and names the slot that got most of its speech. Absent (with a warning)
    // when the audio is too short, holds no speech, or lands on a slot named
    // otherwise while overwriting is off.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName = false,
                                                   std::stop_token stop = {}) override;

    void reset() override;
    void cleanup() override;

private:
    // The chunks one call ran: their confirmed predictions, the last one's
    // tentative ones, and the error that stopped the call, if any.
    struct ChunkRun {
        std::optional<DiarizerChunkResult> result;
        std::exception_ptr failure;
    };

    void requireModels() const;
    void resetStreamingBuffers();
    void resetSessionState(bool keepingSpeakers);
    static void requireUsableAudio(std::span<const float> samples);
    void refuseIncompatible(const SortformerModels& models) const;
    void warnOnConfigMismatch(const SortformerModels& models) const;
    std::vector<float> resampleToTargetRate(std::span<const float> samples,
                                            std::optional<double> sourceSampleRate) const;
    void appendAudioLocked(std::span<const float> samples);
    // One model step on a chunk's features and the state update after it.
    StreamingUpdateResult runChunk(std::span<const float> features, std::int64_t chunkLength, std::int64_t leftOffset,
                                   std::int64_t rightOffset);
    // Runs every chunk the stream can cut. A chunk's cut is committed only
    // after its step succeeded, so a failed chunk is run again by the next
    // call; the chunks run before it are returned with the failure.
    ChunkRun runReadyChunks(bool flush, std::stop_token stop);
    std::optional<DiarizerTimelineUpdate> processReadyChunks(std::stop_token stop);
    DiarizerTimeline& completeLocked(std::span<const float> samples, std::optional<bool> keepingEnrolledSpeakers,
                                     bool finalizeOnCompletion, const ProgressCallback& progressCallback,
                                     std::stop_token stop);
    void logEnrollment(const std::string& label, std::size_t sampleCount) const;

    mutable std::mutex lock_;
    const SortformerConfig config_;
    AppLogger logger_{"SortformerDiarizerPipeline"};
    const SortformerStateUpdater stateUpdater_;
    DiarizerTimeline timeline_;
    SortformerStreamingState state_;
    std::optional<SortformerModels> models_;
    SortformerFeatureStream stream_;
    std::int64_t numFramesProcessed_ = 0;
    std::int64_t diarizerChunkIndex_ = 0;
    bool finalized_ = false;
    bool warnedDroppedAudio_ = false;
};

}  // namespace sonvex
