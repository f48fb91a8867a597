#pragma once

#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDFeatureProvider.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDModel.hpp"
#include "SonvexAudio/StreamingDiarization/Diarizer.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimeline.hpp"

#include "Platform/ML/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace sonvex {

// A streaming diarizer on the LS-EEND model: audio of any length and rate
// goes through the feature front end, every complete chunk through the
// model, and the per-frame speaker probabilities into the timeline as
// finalized frames. Enrolment runs a voice through the model so that its
// recurrent state remembers it, and names the slot the voice took.
//
// The diarizer takes no lock of its own: calls on one diarizer must not
// overlap. It relies on the locks of the front end, the model and the
// timeline for what it shares with callers.
class LSEENDDiarizer final : public Diarizer {
public:
    // Slot count and frame duration are replaced by the model's once one is
    // in place; everything else is the caller's.
    static DiarizerTimelineConfig defaultTimelineConfig();

    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    LSEENDDiarizer(std::shared_ptr<const LSEENDModel> model,
                   std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Loads the variant's model at the step through the hub (default models
    // folder, CPU only).
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt, std::stop_token stop = {});

    // Takes a model: new front end, new timeline (the old timeline object
    // is no longer written), fresh stream.
    void initialize(std::shared_ptr<const LSEENDModel> model);
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::cpuOnly,
                    std::stop_token stop = {});

    bool isAvailable() const override { return model_ != nullptr; }
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<std::int64_t> numSpeakers() const override { return numSpeakers_; }
    DiarizerTimeline& timeline() override { return *timeline_; }
    // The timeline as a shared object, for callers that keep it across a
    // re-initialisation.
    std::shared_ptr<DiarizerTimeline> sharedTimeline() const { return timeline_; }

    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    std::optional<DiarizerTimelineUpdate> process(std::stop_token stop = {}) override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate = std::nullopt,
                                                  std::stop_token stop = {}) override;
    DiarizerTimeline& processComplete(std::span<const float> samples,
                                      std::optional<double> sourceSampleRate = std::nullopt,
                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                      bool finalizeOnCompletion = true, const ProgressCallback& progressCallback = {},
                                      std::stop_token stop = {}) override;
    DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                      bool finalizeOnCompletion = true, const ProgressCallback& progressCallback = {},
                                      std::stop_token stop = {}) override;
    void reset() override;
    void cleanup() override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName = false,
                                                   std::stop_token stop = {}) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession(std::stop_token stop = {}) override;

private:
    // Runs every ready chunk and hands their predictions to the timeline in
    // one step. When a chunk fails, the chunk goes back to the queue, the
    // predictions gathered before it still reach the timeline, and the
    // error is rethrown.
    std::optional<DiarizerTimelineUpdate> runReadyChunks(bool updateWarmup, const ProgressCallback& progress,
                                                         std::stop_token stop);
    void requireModel() const;
    static void requireUsableAudio(std::span<const float> samples);
    void addClosingSilence();
    void startStream(bool keepingSpeakers);
    DiarizerTimeline& completeRun(std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                  const ProgressCallback& progressCallback, std::stop_token stop,
                                  const std::function<void()>& feed);

    std::shared_ptr<const LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    std::optional<std::int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<std::int64_t> numSpeakers_;
    std::int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    bool finalized_ = false;
    bool closingSilenceAdded_ = false;
    AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace sonvex
