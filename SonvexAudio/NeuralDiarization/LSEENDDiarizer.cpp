/*
 * Runs a streaming speaker-diarisation model. Audio goes into an LSEENDFeatureProvider session
 * that cuts it into chunks, each chunk is passed through the model, and the per-frame speaker
 * predictions are appended to a DiarizerTimeline. The members model_, session_ and timeline_ are
 * shared by every call, and framesFedToModel_ counts frames for warm-up marking. finalized_ and
 * closingSilenceAdded_ make finalisation happen once per stream. A model must be initialised
 * before audio is processed. A failed chunk goes back to the queue, and enrolment works on
 * snapshots that it rolls back when it fails or finds no speaker.
 */
#include "SonvexAudio/NeuralDiarization/LSEENDDiarizer.hpp"

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDError.hpp"

#include <algorithm>
#include <set>

namespace sonvex {

DiarizerTimelineConfig LSEENDDiarizer::defaultTimelineConfig() { return DiarizerTimelineConfig(1, 0.1f); }

// A timeline exists even before any model is loaded, so reset() and numFramesProcessed() work on
// an uninitialised diarizer.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(timelineConfig.value_or(defaultTimelineConfig()))),
      timelineConfig_(timelineConfig.value_or(defaultTimelineConfig())) {}

LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<const LSEENDModel> model,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(std::move(timelineConfig)) {
    initialize(std::move(model));
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig, std::stop_token stop)
    : LSEENDDiarizer(std::move(timelineConfig)) {
    initialize(variant, stepSize, std::nullopt, platform::ml::MLComputeUnits::cpuOnly, stop);
}

void LSEENDDiarizer::initialize(std::shared_ptr<const LSEENDModel> model) {
    if (!model) throw LSEENDError::notInitialized();
    const auto& metadata = model->metadata();
    // The new session and timeline are built before any member is assigned, so a throw here leaves
    // the previous model and stream as they were.
    auto session = std::make_unique<LSEENDFeatureProvider>(metadata);
    auto config = timelineConfig_;
    // The model's metadata replaces the configured speaker count and frame duration. The previous
    // timeline and its contents are discarded.
    config.numSpeakers = metadata.maxSpeakers;
    config.frameDurationSeconds = metadata.frameDurationSeconds;
    auto timeline = std::make_shared<DiarizerTimeline>(config);
    model_ = std::move(model);
    session_ = std::move(session);
    timelineConfig_ = config;
    timeline_ = std::move(timeline);
    targetSampleRate_ = metadata.sampleRate;
    // The frame rate is the inverse of the frame duration: 0.1 s frames give 10 Hz.
    modelFrameHz_ = 1.0 / static_cast<double>(metadata.frameDurationSeconds);
    numSpeakers_ = metadata.maxSpeakers;
    framesFedToModel_ = 0;
    finalized_ = false;
    closingSilenceAdded_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                platform::ml::MLComputeUnits computeUnits, std::stop_token stop) {
    initialize(std::shared_ptr<const LSEENDModel>(
        LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, stop)));
}

// This counts frames the timeline has finalised, not frames fed to the model.
std::int64_t LSEENDDiarizer::numFramesProcessed() const { return timeline_->numFinalizedFrames(); }

void LSEENDDiarizer::requireUsableAudio(std::span<const float> samples) {
    // One NaN would make the running feature mean NaN for the rest of the
    // session.
    if (!allSamplesUsable(samples)) throw LSEENDError::invalidAudioData();
}

void LSEENDDiarizer::addClosingSilence() {
    // Once per stream: a finalisation that failed and is tried again must
    // not add a second closing silence (and frames that were never heard).
    if (closingSilenceAdded_) return;
    session_->drainRightContextWithSilence(true);
    closingSilenceAdded_ = true;
}

void LSEENDDiarizer::requireModel() const {
    if (!model_ || !session_) throw LSEENDError::notInitialized();
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    requireUsableAudio(samples);
    // The audio is checked before the empty test, so an empty span is accepted even without a
    // model, while a non-empty one with no session throws.
    if (samples.empty()) return;
    if (!session_) throw LSEENDError::notInitialized();
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::runReadyChunks(bool updateWarmup,
                                                                     const ProgressCallback& progress,
                                                                     std::stop_token stop) {
    requireModel();
    const auto& m = model_->metadata();
    // Example: hopLength 160, subsampling 10 and chunkSize 8 give 12800 samples per chunk, and
    // `total` estimates the progress from the chunks ready at the start.
    const auto samplesPerChunk = m.hopLength * m.subsampling * m.chunkSize;
    const auto ready = session_->readyChunks();
    const auto total = ready * samplesPerChunk;
    std::vector<float> predictions;
    predictions.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, ready) * m.maxSpeakers * m.chunkSize));
    std::int64_t count = 0;
    std::exception_ptr failure;
    while (true) {
        const auto framesBefore = framesFedToModel_;
        bool took = false;
        try {
            // The stop is checked before each chunk, and chunks already predicted are still added
            // to the timeline before the cancellation is rethrown.
            if (stop.stop_requested()) throw platform::CancellationError();
            LSEENDInput* input = session_->emitNextChunk();
            if (!input) break;
            took = true;
            if (updateWarmup) {
                // The first convDelay frames fed are marked as warm-up. With convDelay 12 and
                // chunkSize 8, the first chunk gets 8 warm-up frames, the second 4 and the third
                // max(0, -4) = 0.
                input->setWarmupFrames(
                    std::max<std::int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_)));
                // The frame count moves only in warm-up mode, so the enrolment pass, run with
                // false, leaves it alone.
                framesFedToModel_ += m.chunkSize;
            }
            const auto rows = model_->predict(*input);
            predictions.insert(predictions.end(), rows.begin(), rows.end());
        } catch (...) {
            // The failing chunk is not lost: it goes back to the queue and
            // the warm-up count to where it was. A stop met before this pass
            // took a chunk gives back nothing (the last chunk taken has run).
            if (took) session_->restoreLastChunk();
            framesFedToModel_ = framesBefore;
            failure = std::current_exception();
            break;
        }
        ++count;
        if (progress) progress(count * samplesPerChunk, total, count);
    }
    std::optional<DiarizerTimelineUpdate> update;
    // The predictions of chunks that succeeded are committed even when a later chunk failed, and
    // the failure is rethrown only after that.
    if (!predictions.empty()) update = timeline_->addPredictions(std::move(predictions), {});
    if (failure) std::rethrow_exception(failure);
    return update;
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::stop_token stop) {
    return runReadyChunks(true, {}, stop);
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::stop_token stop) {
    requireUsableAudio(samples);
    // With no samples the model check still happens, in runReadyChunks.
    if (!samples.empty()) requireModel();
    addAudio(samples, sourceSampleRate);
    return process(stop);
}

void LSEENDDiarizer::startStream(bool keepingSpeakers) {
    // session_ is dereferenced without a check, so callers such as completeRun call requireModel
    // first.
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    closingSilenceAdded_ = false;
    timeline_->reset(keepingSpeakers);
}

DiarizerTimeline& LSEENDDiarizer::completeRun(std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                              const ProgressCallback& progressCallback, std::stop_token stop,
                                              const std::function<void()>& feed) {
    requireModel();
    // By default enrolled speakers are kept only when the timeline has no segments yet.
    const bool keep = keepingEnrolledSpeakers.value_or(!timeline_->hasSegments());
    startStream(keep);
    feed();
    // Closing silence is queued before the run, so the final right context is flushed in the same
    // pass as the audio.
    if (finalizeOnCompletion) addClosingSilence();
    runReadyChunks(true, progressCallback, stop);
    if (finalizeOnCompletion) {
        timeline_->finalize();
        finalized_ = true;
    }
    return *timeline_;
}

DiarizerTimeline& LSEENDDiarizer::processComplete(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate,
                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                  bool finalizeOnCompletion, const ProgressCallback& progressCallback,
                                                  std::stop_token stop) {
    requireUsableAudio(samples);
    return completeRun(keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback, stop,
                       [&] { addAudio(samples, sourceSampleRate); });
}

DiarizerTimeline& LSEENDDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                  bool finalizeOnCompletion, const ProgressCallback& progressCallback,
                                                  std::stop_token stop) {
    return completeRun(keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback, stop,
                       [&] { session_->enqueueAudioFile(audioFile); });
}

void LSEENDDiarizer::reset() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    closingSilenceAdded_ = false;
    timeline_->reset(false);
}

// Unlike reset(), cleanup() drops the model, the session and the metadata values, and leaves the
// timeline untouched.
void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    closingSilenceAdded_ = false;
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession(std::stop_token stop) {
    // After success the call does nothing. If runReadyChunks throws, finalized_ stays false while
    // closingSilenceAdded_ stays true, so a retry runs the chunks without a second silence.
    if (finalized_) return std::nullopt;
    requireModel();
    addClosingSilence();
    auto update = runReadyChunks(true, {}, stop);
    timeline_->finalize();
    finalized_ = true;
    return update;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> audio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName,
                                                               std::stop_token stop) {
    requireUsableAudio(audio);
    requireModel();
    auto providerSnapshot = session_->takeSnapshot();
    auto timelineSnapshot = timeline_->takeSnapshot();
    const auto framesBefore = framesFedToModel_;
    const auto restore = [&] {
        session_->rollback(std::move(providerSnapshot), false);
        timeline_->rollback(std::move(timelineSnapshot), false);
        framesFedToModel_ = framesBefore;
    };
    if (timeline_->hasSegments()) {
        logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
    }

    std::optional<DiarizerTimelineUpdate> update;
    std::set<std::int64_t> taken;
    try {
        // The ongoing stream is first closed with silence and run with warm-up tracking, so audio
        // already queued is attributed before the enrolment audio.
        session_->drainRightContextWithSilence(true);
        runReadyChunks(true, {}, stop);
        for (const auto& [slot, speaker] : timeline_->speakers()) {
            // With a name given, only speakers that already have a name count as taken. With no
            // name, every existing slot is taken.
            if (!name || speaker->name()) taken.insert(slot);
        }
        session_->enqueueAudio(audio, sourceSampleRate, false);
        session_->drainRightContextWithSilence(true);
        // The enrolment audio runs without warm-up tracking, and only this pass's update is used
        // to pick the speaker.
        update = runReadyChunks(false, {}, stop);
    } catch (...) {
        // The closing and enrolment passes have already written into the
        // timeline and moved the model's state: undo both before reporting.
        restore();
        throw;
    }
    // No update, or no finalised segment, means no speaker was heard: everything is rolled back
    // and null returned.
    if (!update || update->finalizedSegments.empty()) {
        restore();
        return nullptr;
    }

    std::map<std::int64_t, float> scores;
    for (const auto* list : {&update->finalizedSegments, &update->tentativeSegments}) {
        for (const auto& segment : *list) {
            // A speaker's score is its activity times the segment's frame span, summed over
            // finalised and tentative segments.
            scores[segment.speakerIndex] +=
                segment.activity * static_cast<float>(segment.endFrame - segment.startFrame);
        }
    }
    std::optional<std::int64_t> chosen;
    for (const auto& [slot, score] : scores) {
        if (!chosen) {
            chosen = slot;
            continue;
        }
        const bool free = !taken.contains(slot);
        const bool chosenFree = !taken.contains(*chosen);
        // A free slot beats a taken one. Among slots equally free the higher score wins, and a tie
        // keeps the lower slot because the map walks in order and the test is strict: {0: 5 taken,
        // 2: 3 free} picks slot 2.
        if ((free && !chosenFree) || (free == chosenFree && score > scores[*chosen])) chosen = slot;
    }
    // A named enrolment that lands on a taken slot gives up unless overwriting was allowed.
    if (name && !overwritingAssignedSpeakerName && taken.contains(*chosen)) {
        restore();
        return nullptr;
    }
    auto speaker = timeline_->upsertSpeaker(name, *chosen);
    if (!speaker) {
        restore();
        return nullptr;
    }
    // On success only the timeline is reset, with its speakers kept, and the warm-up count
    // restarts. The session keeps the state the enrolment passes left.
    timeline_->reset(true);
    framesFedToModel_ = 0;
    return speaker;
}

}  // namespace sonvex
