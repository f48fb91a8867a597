#pragma once

#include "SonvexAudio/StreamingDiarization/DiarizerSpeaker.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimeline.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimelineUpdate.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace sonvex {

// The interface of the streaming end-to-end diarizers. A caller feeds audio
// piece by piece or hands over a whole recording, reads the results from the
// diarizer's timeline, enrolls known voices under names and manages the
// stream's lifecycle without knowing the model family.
//
// Every operation runs on the caller's thread and blocks while the model
// runs; those that run it take a stop token. Errors are the conformer's own
// type, which has a notInitialized case for a diarizer without a model.
// Lifecycle: not initialised → available (model loaded) → streaming →
// finalized (finalizeSession) → available again by reset(), or not
// initialised by cleanup(). processComplete and a successful enrollment
// restart the stream themselves.
class Diarizer {
public:
    // (samples processed so far, total samples, chunks processed so far)
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

    virtual ~Diarizer() = default;

    // True once a model is loaded; false before and after cleanup().
    virtual bool isAvailable() const = 0;
    // Model output frames produced since the last reset.
    virtual std::int64_t numFramesProcessed() const = 0;
    // The model's input rate in Hz; may be absent before initialisation.
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    // Model output frames per second; may be absent before initialisation.
    virtual std::optional<double> modelFrameHz() const = 0;
    // The model's speaker slots; may be absent before initialisation.
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    // The timeline the diarizer writes into; its slot count and frame
    // duration match the model.
    virtual DiarizerTimeline& timeline() = 0;

    // Buffers samples (converted from sourceSampleRate when one is given and
    // differs from the target rate); runs no model. Empty input changes
    // nothing.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) = 0;
    // Runs the model over every chunk the buffered audio completes and hands
    // all their predictions to the timeline in one step; absent when no chunk
    // was ready.
    virtual std::optional<DiarizerTimelineUpdate> process(std::stop_token stop = {}) = 0;
    // addAudio then process().
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate = std::nullopt,
                                                          std::stop_token stop = {}) = 0;
    // Diarizes a whole recording with the streaming machinery, restarting the
    // stream first. keepingEnrolledSpeakers: true keeps the timeline's
    // speakers, false drops them, absent keeps them only when nothing has
    // been diarized since the last reset. With finalizeOnCompletion the
    // timeline ends finalized, as after finalizeSession().
    virtual DiarizerTimeline& processComplete(std::span<const float> samples,
                                              std::optional<double> sourceSampleRate = std::nullopt,
                                              std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                              bool finalizeOnCompletion = true,
                                              const ProgressCallback& progressCallback = {},
                                              std::stop_token stop = {}) = 0;
    // The same over a file's audio, read as mono at the target rate.
    virtual DiarizerTimeline& processComplete(const std::filesystem::path& audioFile,
                                              std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                              bool finalizeOnCompletion = true,
                                              const ProgressCallback& progressCallback = {},
                                              std::stop_token stop = {}) = 0;
    // Drops buffered audio and streaming state, the frame count and every
    // timeline speaker. Models stay loaded.
    virtual void reset() = 0;
    // Releases the models and the streaming state; isAvailable() turns false.
    virtual void cleanup() = 0;
    // Registers a known voice under a name on the slot the audio activates
    // and restarts the timeline with it in place. Absent (a refusal, not an
    // error) when the audio yields no usable speech or the slot's speaker is
    // already named and overwriting is off.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> name,
                                                           bool overwritingAssignedSpeakerName = false,
                                                           std::stop_token stop = {}) = 0;
    // Flushes the remaining audio (padding the missing right context), hands
    // the last predictions to the timeline and finalizes it. Absent when no
    // new predictions arose; a second call before reset() does nothing.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession(std::stop_token stop = {}) = 0;

protected:
    Diarizer() = default;
    Diarizer(const Diarizer&) = delete;
    Diarizer& operator=(const Diarizer&) = delete;
};

}  // namespace sonvex
