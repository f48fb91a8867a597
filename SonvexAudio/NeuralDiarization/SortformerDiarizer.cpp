/*
 * Drives the Sortformer model over a stream of audio and feeds the resulting speaker probabilities
 * into the diarizer's timeline. Audio is checked, resampled to 16 kHz outside the lock, and
 * appended to the feature stream. runReadyChunks then cuts chunks from the stream, runs each one
 * through runChunk (one model step plus a state update), and commits the cut only after that step
 * succeeds. The streaming calls (process, finalizeSession and enrollSpeaker) share this loop and
 * the counters numFramesProcessed_, diarizerChunkIndex_ and finalized_. processComplete instead
 * frames the whole signal at once and rebuilds the timeline in one go.
 */
#include "SonvexAudio/NeuralDiarization/SortformerDiarizer.hpp"

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/Logging/LogFormat.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerError.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerFeatureLoader.hpp"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

namespace sonvex {

namespace {

// With the default geometry: 4 speaker slots, one embedding of 512 floats for each output frame,
// and 8 mel frames to each output frame.
constexpr std::int64_t S = SortformerConfig::numSpeakers;
constexpr std::int64_t D = SortformerConfig::preEncoderDims;
constexpr std::int64_t sub = SortformerConfig::subsamplingFactor;

// The timeline always gets the model's slot count, so its frame rows of S probabilities line up
// with the model output.
DiarizerTimelineConfig withModelSlots(DiarizerTimelineConfig config) {
    config.numSpeakers = SortformerConfig::numSpeakers;
    return config;
}

// The configuration is checked before the members that reserve buffers
// from its lengths are built, so that a length of 2^40 is refused by name
// instead of failing as an allocation.
SortformerConfig checked(SortformerConfig config) {
    // Throws SortformerError::configurationError naming the offending field.
    config.check();
    return config;
}

// A mono target at the model's 16 kHz. Each call builds a fresh converter, so no resampler state
// carries over between calls.
AudioConverter targetConverter() {
    return AudioConverter(AudioConverter::Format{static_cast<double>(SortformerConfig::sampleRate), 1},
                          AudioConverter::ResamplerQuality::balanced);
}

// Used only to build log messages.
std::string enrollmentLabel(const std::optional<std::string>& name) {
    return name ? "named '" + *name + "'" : "(no name)";
}

void append(std::vector<float>& to, const std::vector<float>& values) {
    to.insert(to.end(), values.begin(), values.end());
}

}  // namespace

// Members are built in declaration order, and config_ comes before the updater, state, timeline
// and stream that size themselves from it. So checked() runs before any of them reserves memory.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, const DiarizerTimelineConfig& timelineConfig)
    : config_(checked(std::move(config))),
      stateUpdater_(config_),
      timeline_(withModelSlots(timelineConfig)),
      state_(config_),
      stream_(config_) {
    // Starts with an open, empty stream and the dropped-audio warning re-armed.
    resetStreamingBuffers();
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<platform::ml::MLComputeUnits> computeUnits) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    // Loading and compiling happen before the lock is taken, so other calls are not blocked during
    // a slow load.
    auto models = SortformerModels::load(config_, mainModelPath, computeUnits);
    // Both checks run before anything is installed, so a refused model leaves any earlier models
    // and session untouched.
    refuseIncompatible(models);
    warnOnConfigMismatch(models);
    // Read before models is moved into models_.
    const double seconds = models.compilationDuration();
    {
        std::lock_guard guard(lock_);
        models_.emplace(std::move(models));
        // A new model starts from an empty speaker cache and FIFO, so no earlier enrollment
        // survives.
        state_ = SortformerStreamingState(config_);
        resetSessionState(false);
    }
    logger_.info("Sortformer initialized in " + fixedDecimals(seconds, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    // Any failure here or in the next two calls throws before the lock is taken or the state is
    // changed.
    config_.check();
    refuseIncompatible(models);
    warnOnConfigMismatch(models);
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetSessionState(false);
    logger_.info("Sortformer initialized with pre-loaded models");
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard guard(lock_);
    return numFramesProcessed_;
}

DiarizerTimeline& SortformerDiarizer::timeline() {
    std::lock_guard guard(lock_);
    return timeline_;
}

// Returns a copy taken under the lock, so the caller never sees a half-updated cache.
SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

void SortformerDiarizer::requireModels() const {
    // Every path that runs the model calls this first, including after cleanup() has dropped the
    // models.
    if (!models_) throw SortformerError::notInitialized();
}

void SortformerDiarizer::resetStreamingBuffers() {
    stream_.reset();
    warnedDroppedAudio_ = false;
}

// keepingSpeakers is passed on to the timeline, which then keeps or drops its speakers.
void SortformerDiarizer::resetSessionState(bool keepingSpeakers) {
    resetStreamingBuffers();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    finalized_ = false;
    // Lock order is the diarizer's lock and then the timeline's, matching the class comment.
    std::lock_guard guard(timeline_.lock());
    timeline_.resetUnlocked(keepingSpeakers);
}

void SortformerDiarizer::requireUsableAudio(std::span<const float> samples) {
    // A NaN, an infinity or a sample near the float range would poison the
    // features and through them the speaker cache for the rest of the stream.
    if (!allSamplesUsable(samples)) throw SortformerError::invalidAudioData();
}

void SortformerDiarizer::refuseIncompatible(const SortformerModels& models) const {
    // Steps whose frames the model's inputs cannot hold would run on cut or
    // padded arrays and report wrong frames and times as a success.
    if (const auto problem = models.incompatibility(config_)) {
        throw SortformerError::configurationError("Sortformer models do not fit the configuration: " + *problem);
    }
}

// Only logs; the model is still used. Nothing is logged when the model carries no embedded
// configuration or when all five lengths agree.
void SortformerDiarizer::warnOnConfigMismatch(const SortformerModels& models) const {
    const auto embedded = models.embeddedConfig();
    if (!embedded) return;
    const auto& c = config_;
    if (embedded->chunkLen == c.chunkLen && embedded->chunkLeftContext == c.chunkLeftContext &&
        embedded->chunkRightContext == c.chunkRightContext && embedded->fifoLen == c.fifoLen &&
        embedded->spkcacheLen == c.spkcacheLen) {
        return;
    }
    const auto geometry = [](std::int64_t chunkLen, std::int64_t left, std::int64_t right, std::int64_t fifoLen,
                             std::int64_t spkcacheLen) {
        return "(chunkLen=" + std::to_string(chunkLen) + ", leftCtx=" + std::to_string(left) +
               ", rightCtx=" + std::to_string(right) + ", fifoLen=" + std::to_string(fifoLen) +
               ", spkcacheLen=" + std::to_string(spkcacheLen) + ")";
    };
    logger_.error(
        "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This produces incorrect "
        "and much slower diarization (issue #726). diarizer" +
        geometry(c.chunkLen, c.chunkLeftContext, c.chunkRightContext, c.fifoLen, c.spkcacheLen) + " vs model" +
        geometry(embedded->chunkLen, embedded->chunkLeftContext, embedded->chunkRightContext, embedded->fifoLen,
                 embedded->spkcacheLen) +
        ". Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

std::vector<float> SortformerDiarizer::resampleToTargetRate(std::span<const float> samples,
                                                            std::optional<double> sourceSampleRate) const {
    // Returns an unchanged copy when no rate is given, the rate is already 16 kHz, or there are no
    // samples.
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(SortformerConfig::sampleRate) ||
        samples.empty()) {
        return {samples.begin(), samples.end()};
    }
    return targetConverter().resample(samples, *sourceSampleRate);
}

void SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
    // The stream is closed by finalizeSession. warnedDroppedAudio_ limits the warning to one per
    // session, and resetStreamingBuffers re-arms it.
    if (stream_.isClosed()) {
        if (!warnedDroppedAudio_) {
            warnedDroppedAudio_ = true;
            logger_.warning("Audio added after finalizeSession is ignored; call reset() to start a new session");
        }
        return;
    }
    stream_.append(samples);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    requireUsableAudio(samples);
    // Conversion happens before the lock so that other calls are not held up by resampling; audio
    // already at 16 kHz is appended without a copy.
    const bool converts = sourceSampleRate && *sourceSampleRate != static_cast<double>(SortformerConfig::sampleRate);
    if (!converts) {
        std::lock_guard guard(lock_);
        appendAudioLocked(samples);
        return;
    }
    const auto converted = resampleToTargetRate(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    appendAudioLocked(converted);
}

StreamingUpdateResult SortformerDiarizer::runChunk(std::span<const float> features, std::int64_t chunkLength,
                                                   std::int64_t leftOffset, std::int64_t rightOffset) {
    // Passes the current speaker cache and FIFO with their lengths; stateUpdater_ then updates
    // state_ in place.
    const auto out = models_->runMainModel(features, chunkLength, state_.spkcache, state_.spkcacheLength, state_.fifo,
                                           state_.fifoLength, config_);
    // A negative reported length counts as no frame.
    const auto valid = static_cast<std::size_t>(std::max<std::int64_t>(0, out.chunkLength) * D);
    const std::span<const float> embeddings(out.chunkEmbeddings.data(), std::min(valid, out.chunkEmbeddings.size()));
    // Converts mel-frame offsets into output frames: the left offset is rounded to the nearest
    // frame and the right offset upward. With sub 8, a left offset of 12 gives (12+4)/8 = 2, a
    // left offset of 11 gives 15/8 = 1, and a right offset of 12 gives 19/8 = 2.
    const std::int64_t left = (leftOffset + sub / 2) / sub;
    const std::int64_t right = (rightOffset + sub - 1) / sub;
    return stateUpdater_.streamingUpdate(state_, embeddings, out.predictions, left, right);
}

SortformerDiarizer::ChunkRun SortformerDiarizer::runReadyChunks(bool flush, std::stop_token stop) {
    requireModels();
    ChunkRun run;
    std::vector<float> confirmed;
    std::vector<float> tentative;
    // flush is false while streaming; finalizeSession passes true so the stream also yields its
    // last, shorter chunks.
    while (const auto chunk = stream_.nextChunk(flush)) {
        try {
            // Thrown inside the try so that a cancellation, like any other error, becomes
            // run.failure, and the chunks already run are still delivered.
            if (stop.stop_requested()) throw platform::CancellationError();
            auto result = runChunk(chunk->features, chunk->chunkLength, chunk->leftOffset, chunk->rightOffset);
            append(confirmed, result.confirmed);
            // Only the last chunk's tentative frames are kept, because each chunk's right context
            // replaces the previous one's.
            tentative = std::move(result.tentative);
        } catch (...) {
            // The chunk stays uncut and the state as it was: the next call
            // runs it again at the same frame.
            run.failure = std::current_exception();
            break;
        }
        // Runs only after a successful step; a failed chunk stays in the stream.
        stream_.commit(*chunk);
        ++diarizerChunkIndex_;
    }
    // A result is produced only when at least one frame was confirmed. For example, 24 confirmed
    // floats make 24 / 4 = 6 finalized frames.
    if (!confirmed.empty()) {
        const auto finalizedCount = static_cast<std::int64_t>(confirmed.size()) / S;
        const auto tentativeCount = static_cast<std::int64_t>(tentative.size()) / S;
        // numFramesProcessed_ is passed before callers add this run's finalized count to it.
        run.result.emplace(numFramesProcessed_, std::move(confirmed), finalizedCount, std::move(tentative),
                           tentativeCount);
    }
    return run;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processReadyChunks(std::stop_token stop) {
    auto run = runReadyChunks(false, stop);
    std::optional<DiarizerTimelineUpdate> update;
    if (run.result) {
        // Chunks that ran before a failure are delivered first, so that the
        // timeline stays aligned with the state they have advanced.
        numFramesProcessed_ += run.result->finalizedFrameCount;
        // Taken while the diarizer's lock is already held, in the documented order.
        std::lock_guard guard(timeline_.lock());
        update = timeline_.addChunkUnlocked(std::move(*run.result));
    }
    // Rethrown only after the successful chunks have reached the timeline and the counter.
    if (run.failure) std::rethrow_exception(run.failure);
    return update;
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::stop_token stop) {
    std::lock_guard guard(lock_);
    return processReadyChunks(stop);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate,
                                                                  std::stop_token stop) {
    requireUsableAudio(samples);
    const bool converts = sourceSampleRate && *sourceSampleRate != static_cast<double>(SortformerConfig::sampleRate);
    // Stays empty when no conversion is needed, and the original span is used instead.
    const auto converted = converts ? resampleToTargetRate(samples, sourceSampleRate) : std::vector<float>();
    std::lock_guard guard(lock_);
    // A closed stream sends the samples only through the drop-and-warn path, and no chunk is run.
    if (stream_.isClosed()) {
        appendAudioLocked(samples);
        return std::nullopt;
    }
    appendAudioLocked(converts ? std::span<const float>(converted) : samples);
    return processReadyChunks(stop);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession(std::stop_token stop) {
    std::lock_guard guard(lock_);
    requireModels();
    // A second call without reset returns nothing and runs no chunks.
    if (finalized_) return std::nullopt;
    // Closes the stream, so later addAudio calls are dropped until a reset.
    stream_.finish();

    std::vector<float> collected;
    std::vector<float> last;
    bool first = true;
    // Repeats until a run produces no result; each run drains every chunk the flushing stream can
    // cut at that point.
    while (true) {
        auto run = runReadyChunks(true, stop);
        if (run.result) {
            append(collected, run.result->finalizedPredictions);
            numFramesProcessed_ += run.result->finalizedFrameCount;
            last = std::move(run.result->tentativePredictions);
        } else if (first && !run.failure) {
            // When nothing is left to run, the timeline's existing tentative frames are the ones
            // promoted to final.
            last = timeline_.tentativePredictions();
        }
        first = false;
        if (run.failure) {
            // What ran reaches the timeline as usual; the failed chunk and
            // everything after it wait for the next call.
            if (!collected.empty()) timeline_.addPredictions(std::move(collected), std::move(last));
            std::rethrow_exception(run.failure);
        }
        if (!run.result) break;
    }
    // The last tentative frames become final.
    numFramesProcessed_ += static_cast<std::int64_t>(last.size()) / S;
    append(collected, last);
    std::optional<DiarizerTimelineUpdate> update;
    // An empty tentative list is passed because every frame is final by now.
    if (!collected.empty()) update = timeline_.addPredictions(std::move(collected), {});
    timeline_.finalize();
    // Set only after a full flush; a failure above leaves it false, so the call can be retried.
    finalized_ = true;
    return update;
}

DiarizerTimeline& SortformerDiarizer::processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback, std::stop_token stop) {
    requireUsableAudio(samples);
    const bool converts = sourceSampleRate && *sourceSampleRate != static_cast<double>(SortformerConfig::sampleRate);
    const auto converted = converts ? resampleToTargetRate(samples, sourceSampleRate) : std::vector<float>();
    std::lock_guard guard(lock_);
    return completeLocked(converts ? std::span<const float>(converted) : samples, keepingEnrolledSpeakers,
                          finalizeOnCompletion, progressCallback, stop);
}

DiarizerTimeline& SortformerDiarizer::processComplete(const std::filesystem::path& audioFile,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback, std::stop_token stop) {
    const auto samples = targetConverter().resampleAudioFile(audioFile);
    requireUsableAudio(samples);
    std::lock_guard guard(lock_);
    return completeLocked(samples, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback, stop);
}

DiarizerTimeline& SortformerDiarizer::completeLocked(std::span<const float> samples,
                                                     std::optional<bool> keepingEnrolledSpeakers,
                                                     bool finalizeOnCompletion,
                                                     const ProgressCallback& progressCallback, std::stop_token stop) {
    requireModels();
    config_.check();
    // Right after enrolling (both counters still 0) an absent flag keeps the
    // enrolled voices; after streaming it starts afresh.
    const bool used = stream_.realSamplesReceived() != 0 || diarizerChunkIndex_ != 0;
    const bool keep = keepingEnrolledSpeakers ? *keepingEnrolledSpeakers : !used;
    // A fresh state drops the enrolled voices from the speaker cache; keeping it runs the new
    // audio against them.
    if (!keep) state_ = SortformerStreamingState(config_);
    // Also zeroes diarizerChunkIndex_, so the progress numbers count from this call.
    resetSessionState(keep);

    SortformerFeatureLoader loader(config_, samples);
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t chunks = 0;
    while (auto chunk = loader.next()) {
        // Throws straight out, unlike the streaming path. The timeline is not rebuilt from the
        // chunks already run, although state_ has been advanced by them.
        if (stop.stop_requested()) throw platform::CancellationError();
        auto result = runChunk(chunk->chunkFeatures, chunk->chunkLength, chunk->leftOffset, chunk->rightOffset);
        append(confirmed, result.confirmed);
        tentative = std::move(result.tentative);
        ++diarizerChunkIndex_;
        ++chunks;
        if (progressCallback) {
            // Samples covered so far, capped at the total. With chunkLen 6, each chunk covers 48
            // mel frames × 160 = 7680 samples (0.48 s).
            progressCallback(std::min(total, diarizerChunkIndex_ * config_.coreFrames() * SortformerConfig::melStride),
                             total, chunks);
        }
    }
    const auto probabilities = static_cast<std::int64_t>(confirmed.size() + tentative.size());
    // Counts the confirmed frames and the last tentative frames together, since the rebuild below
    // receives both.
    numFramesProcessed_ = probabilities / S;
    if (config_.debugMode) {
        std::cout << "[DEBUG] Phase 2 complete: diarizerChunks=" << diarizerChunkIndex_
                  << ", totalProbs=" << probabilities << ", totalFrames=" << numFramesProcessed_ << "\n"
                  << std::flush;
    }
    // keep decides whether the enrolled speakers survive the rebuild.
    timeline_.rebuild(std::move(confirmed), std::move(tentative), keep, finalizeOnCompletion);
    return timeline_;
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> audio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName,
                                                                   std::stop_token stop) {
    requireUsableAudio(audio);
    const auto label = enrollmentLabel(name);
    // Returns before the lock is taken and before the models are checked.
    if (audio.empty()) {
        logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
        return nullptr;
    }
    // Resampled outside the lock, like the streaming input.
    const auto samples = resampleToTargetRate(audio, sourceSampleRate);
    std::lock_guard guard(lock_);
    requireModels();
    if (timeline_.hasSegments()) {
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    }
    {
        std::lock_guard timelineGuard(timeline_.lock());
        // Clears the segments but keeps the speakers, so the enrollment's own segments start from
        // frame 0.
        timeline_.resetUnlocked(true);
    }
    // The slots that held speakers before this enrollment; keepKnown later drops any speaker the
    // enrollment pass created on any other slot.
    std::set<std::int64_t> known;
    for (const auto& [slot, speaker] : timeline_.speakers()) known.insert(slot);
    const auto keepKnown = [&] {
        timeline_.resetKeepingSpeakersWhere(
            [&](const DiarizerSpeaker& speaker) { return known.contains(speaker.index()); });
    };
    // Whatever happens, the stream is open and empty again afterwards (and
    // can be finalized again); the streaming state keeps what the enrollment
    // put into it.
    const auto closePass = [&] {
        resetStreamingBuffers();
        diarizerChunkIndex_ = 0;
        numFramesProcessed_ = 0;
        finalized_ = false;
    };

    std::shared_ptr<DiarizerSpeaker> result;
    try {
        resetStreamingBuffers();
        diarizerChunkIndex_ = 0;
        // The whole voice is queued and the stream closed at once, so one pass runs it through the
        // model.
        stream_.append(samples);
        stream_.finish();

        // Counts frames of speech per slot across every update of the pass.
        std::map<std::int64_t, std::int64_t> frames;
        std::optional<DiarizerTimelineUpdate> last;
        while (true) {
            auto run = runReadyChunks(false, stop);
            if (run.result) {
                numFramesProcessed_ += run.result->finalizedFrameCount;
                std::lock_guard timelineGuard(timeline_.lock());
                last = timeline_.addChunkUnlocked(std::move(*run.result));
                for (const auto& segment : last->finalizedSegments) {
                    frames[segment.speakerIndex] += segment.endFrame - segment.startFrame;
                }
            }
            if (run.failure) std::rethrow_exception(run.failure);
            if (!run.result) break;
        }
        if (!last) {
            // With the defaults this is 0.08 s × (6 + 7) = 1.04 s, the audio one full chunk with
            // its right context needs.
            const float seconds = static_cast<float>(sub) * static_cast<float>(SortformerConfig::melStride) /
                                  static_cast<float>(SortformerConfig::sampleRate) *
                                  static_cast<float>(config_.chunkLen + config_.chunkRightContext);
            logger_.warning("Failed to enroll speaker " + label +
                            ": not enough audio was provided. Please provide at least " + fixedDecimals(seconds, 2) +
                            " seconds of speech.");
            closePass();
            return nullptr;
        }
        // The last update's tentative segments also count, so the voice's final frames are not
        // lost.
        for (const auto& segment : last->tentativeSegments) {
            frames[segment.speakerIndex] += segment.endFrame - segment.startFrame;
        }
        // Among equal totals the lowest slot wins.
        std::optional<std::int64_t> best;
        for (const auto& [slot, count] : frames) {
            // Because the map iterates slots in ascending order and only a strictly larger count
            // replaces best, totals {0:10, 2:10, 3:4} give slot 0.
            if (!best || count > frames[*best]) best = slot;
        }
        // Also reached when segments exist but every one has zero length.
        if (!best || frames[*best] == 0) {
            logger_.warning("Failed to enroll speaker " + label + " because no speech detected");
        } else {
            const auto speakers = timeline_.speakers();
            const auto found = speakers.find(*best);
            const auto old = found != speakers.end() ? found->second->name() : std::nullopt;
            if (old && !overwritingAssignedSpeakerName) {
                logger_.warning("Failed to enroll speaker " + label + ": diarizer matched existing speaker '" + *old +
                                "' at index " + std::to_string(*best) + " and overwritingAssignedSpeakerName=false");
                keepKnown();
                closePass();
                return nullptr;
            }
            if (old) {
                logger_.warning("Newly-enrolled speaker " + label + " will overwrite the old one named " + *old +
                                " at index " + std::to_string(*best));
            }
            result = timeline_.upsertSpeaker(name, *best);
            // Added so that keepKnown keeps the newly named speaker.
            if (result) known.insert(*best);
        }
        keepKnown();
        // Logs the cache and FIFO lengths the enrollment left in the streaming state.
        logEnrollment(label, samples.size());
    } catch (...) {
        closePass();
        throw;
    }
    // Runs on every path that returns, while the catch handler runs it before rethrowing.
    closePass();
    return result;
}

void SortformerDiarizer::logEnrollment(const std::string& label, std::size_t sampleCount) const {
    const float seconds = static_cast<float>(sampleCount) / static_cast<float>(SortformerConfig::sampleRate);
    logger_.info("Enrolled speaker " + label + " with " + std::to_string(sampleCount) + " samples (" +
                 fixedDecimals(seconds, 1) + "s), spkcache=" + std::to_string(state_.spkcacheLength) +
                 ", fifo=" + std::to_string(state_.fifoLength));
}

void SortformerDiarizer::reset() {
    std::lock_guard guard(lock_);
    // Unlike completeLocked, reset always discards the speaker cache and therefore any enrolled
    // voices.
    state_ = SortformerStreamingState(config_);
    resetSessionState(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    // After this, model calls throw notInitialized until initialize is called again.
    models_.reset();
    state_.cleanup();
    resetSessionState(false);
    logger_.info("Sortformer resources cleaned up");
}

}  // namespace sonvex
