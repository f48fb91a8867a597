/*
 * Runs the Nemotron 3 diarizer either as a stream or over a whole recording, and turns per-frame
 * probabilities into speaker segments. The stream is fed by appendAudio and drained by
 * processBufferedAudio and finishStream; reset starts it over. processComplete computes all mel
 * features at once and walks them with a feature loader. Both paths send each chunk through
 * runChunk, which calls the monolithic or split graph and then the updater that changes state_.
 * Every entry point except segments first runs checkUsable, so a configuration that fails
 * problem() or does not match the loaded models throws invalidState before any audio is used.
 */
#include "SonvexAudio/NeuralDiarization/Nemotron3Diarizer.hpp"

#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/System/Elapsed.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Error.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3FeatureLoader.hpp"

#include <algorithm>
#include <chrono>
#include <string>

namespace sonvex {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t sub = Nemotron3Config::subsamplingFactor;

// Encoder-frame contexts of a chunk's mel offsets: the left one rounds half
// up, the right one up.
std::int64_t leftContext(std::int64_t leftOffsetMel) { return (leftOffsetMel + sub / 2) / sub; }
// Example with sub 8: a left offset of 12 gives (12 + 4) / 8 = 2 and one of 11 gives 1; a right
// offset of 9 gives (9 + 7) / 8 = 2.
std::int64_t rightContext(std::int64_t rightOffsetMel) { return (rightOffsetMel + sub - 1) / sub; }

}  // namespace

// The configuration is not checked here; checkUsable runs on each later call instead.
Nemotron3Diarizer::Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models)
    : config_(std::move(config)),
      models_(std::move(models)),
      updater_(config_, models_.silenceEmbedding()),
      state_(config_),
      frontend_(config_) {}

void Nemotron3Diarizer::requireUsableAudio(std::span<const float> samples) {
    // A NaN, an infinity or a sample near the float range would poison the
    // features and through them the speaker cache for the rest of the stream.
    if (!allSamplesUsable(samples)) throw Nemotron3Error::invalidAudioData();
}

void Nemotron3Diarizer::checkUsable() const {
    if (const auto problem = config_.problem()) throw Nemotron3Error::invalidState("configuration: " + *problem);
    if (!config_.hasSameGeometry(models_.config())) {
        throw Nemotron3Error::invalidState("configuration does not match the loaded model set");
    }
}

// Drops the speaker cache, buffered audio and any results held back from a failed drain, and
// allows appending again after finishStream.
void Nemotron3Diarizer::reset() {
    state_ = Nemotron3StreamingState(config_);
    frontend_.reset();
    streamFinished_ = false;
    finishPending_ = false;
    streamedFrameCount_ = 0;
    pendingResults_.clear();
}

// Samples are checked before the configuration and the finished flag, so bad audio is reported
// first and leaves the front end untouched.
void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
    requireUsableAudio(samples);
    checkUsable();
    if (streamFinished_) throw Nemotron3Error::invalidState("audio appended after finishStream()");
    frontend_.appendAudio(samples);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio() {
    checkUsable();
    return drain(finishPending_);
}

// A second call after a successful finish returns nothing. If the drain throws, finishPending_
// stays true, so the next finishStream or processBufferedAudio drains again in final mode and
// returns the results held back.
std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream() {
    checkUsable();
    if (streamFinished_ && !finishPending_) return {};
    streamFinished_ = true;
    finishPending_ = true;
    auto results = drain(true);
    finishPending_ = false;
    return results;
}

// Timings are measured separately for the model run and the state update; the model run also
// reports its own input-preparation, prediction and readback times.
Nemotron3Diarizer::ChunkRun Nemotron3Diarizer::runChunk(std::span<const float> features, std::int64_t length,
                                                        std::int64_t leftOffset, std::int64_t rightOffset) {
    ChunkRun run;
    auto start = Clock::now();
    const auto output = config_.splitGraph ? models_.runSplit(features, length, state_, config_)
                                           : models_.run(features, length, state_, config_);
    run.inferenceSeconds = secondsSince(start);
    run.inputPrepSeconds = output.inputPrepSeconds;
    run.predictSeconds = output.predictSeconds;
    run.readbackSeconds = output.readbackSeconds;
    start = Clock::now();
    run.result = updater_.update(state_, output.chunkEmbeddings, output.chunkLength, output.predictions,
                                 output.highResPredictions, leftContext(leftOffset), rightContext(rightOffset));
    run.stateUpdateSeconds = secondsSince(start);
    return run;
}

Nemotron3ChunkResult Nemotron3Diarizer::step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                                             std::int64_t leftOffsetMel, std::int64_t rightOffsetMel) {
    checkUsable();
    if (leftOffsetMel < 0 || rightOffsetMel < 0) throw Nemotron3Error::invalidState("negative chunk offset");
    return runChunk(chunkFeatures, chunkMelLength, leftOffsetMel, rightOffsetMel).result;
}

// Results kept from a drain that failed earlier come first. On an exception, the results already
// made are stored again and the error is rethrown. The failing chunk was not consumed, so the next
// drain retries it.
std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::drain(bool final) {
    std::vector<Nemotron3ChunkResult> results = std::move(pendingResults_);
    pendingResults_.clear();
    try {
        while (auto chunk = frontend_.peekChunk(final)) {
            auto result = runChunk(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset).result;
            // The chunk counts as consumed only once it went through.
            frontend_.consumeChunk();
            // In final mode, output is cut so that frames emitted never exceed the mel frames
            // computed. Example: 1000 computed, 950 already streamed and 80 returned gives 50
            // frames and 50 * 8 probabilities.
            if (final) {
                const std::int64_t room =
                    std::max<std::int64_t>(frontend_.melFramesComputed() - streamedFrameCount_, 0);
                if (result.frameCount > room) {
                    result.frameCount = room;
                    result.probabilities.resize(static_cast<std::size_t>(room * config_.numSpeakers));
                }
            }
            streamedFrameCount_ += result.frameCount;
            results.push_back(std::move(result));
        }
    } catch (...) {
        pendingResults_ = std::move(results);
        throw;
    }
    return results;
}

Nemotron3Diarizer::Probabilities Nemotron3Diarizer::processComplete(
    std::span<const float> samples, const std::optional<std::vector<bool>>& speechMask) {
    requireUsableAudio(samples);
    checkUsable();
    // Any stream in progress is discarded, and the model state starts from zero for this
    // recording.
    reset();
    const auto totalStart = Clock::now();
    auto stageStart = Clock::now();
    PipelineProfile profile;

    std::vector<float> emphasised(samples.size());
    Nemotron3StreamingFrontend::preemphasise(samples, 0.0f, emphasised.data());
    // The pre-emphasis is done above by the routine the streaming front end
    // uses, so both paths give the same bits.
    AudioMelSpectrogram mel(Nemotron3StreamingFrontend::melSettings(0.0f));
    auto features = mel.computeFlatTransposed(emphasised, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    const std::int64_t N = features.melLength;
    // Empty features give zero padded frames, so the final trim returns no frames.
    const std::int64_t paddedFrames = N == 0 ? 0 : features.numFrames;
    profile.melSeconds = secondsSince(stageStart);

    Nemotron3FeatureLoader loader(config_, std::move(features.mel), N, paddedFrames);
    const std::int64_t S = config_.numSpeakers;
    const std::int64_t U = config_.upsampleFactor;
    std::vector<float> output;
    output.reserve(static_cast<std::size_t>(S * N));
    std::int64_t coreStart = 0;
    for (;;) {
        stageStart = Clock::now();
        auto chunk = loader.next();
        profile.chunkSliceSeconds += secondsSince(stageStart);
        if (!chunk) break;
        const std::int64_t c0 = coreStart;
        // Chunk cores are tracked in mel frames. Example: chunkLen 32 gives 256 mel frames per
        // core, and the last core is clipped to N.
        const std::int64_t c1 = std::min(N, c0 + config_.chunkLen * sub);
        coreStart = c1;
        const std::int64_t lc = leftContext(chunk->leftOffset);
        const std::int64_t rc = rightContext(chunk->rightOffset);
        if (speechMask) {
            const auto& mask = *speechMask;
            // The mask is indexed in mel frames. Frames beyond its end count as non-speech, so an
            // empty mask skips every chunk.
            const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(mask.size()), c1);
            bool speech = false;
            for (std::int64_t i = c0; i < end && !speech; ++i) speech = mask[static_cast<std::size_t>(i)];
            if (!speech) {
                // A skipped chunk never reaches runChunk, so neither the state nor the speaker
                // cache sees it. Example: chunkLen 32 with right context 4, lc 0, rc 4 and length
                // 256 gives 32 encoder frames and min(36 - 4, 32 - 4) = 28 frames, so 28 * U * S
                // zeros are appended.
                const std::int64_t encoderFrames = (chunk->length + sub - 1) / sub;
                // As many frames as the update would have given.
                const std::int64_t frames =
                    std::min(config_.chunkEncFrames() - lc - rc, std::max<std::int64_t>(0, encoderFrames - lc - rc));
                output.insert(output.end(), static_cast<std::size_t>(std::max<std::int64_t>(frames, 0) * U * S), 0.0f);
                profile.skippedChunks += 1;
                continue;
            }
        }
        const auto run = runChunk(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset);
        profile.inferenceSeconds += run.inferenceSeconds;
        profile.inputPrepSeconds += run.inputPrepSeconds;
        profile.predictSeconds += run.predictSeconds;
        profile.readbackSeconds += run.readbackSeconds;
        profile.stateUpdateSeconds += run.stateUpdateSeconds;
        stageStart = Clock::now();
        output.insert(output.end(), run.result.probabilities.begin(), run.result.probabilities.end());
        profile.outputAppendSeconds += secondsSince(stageStart);
        profile.chunkCount += 1;
    }
    profile.totalSeconds = secondsSince(totalStart);
    lastProfile_ = profile;

    // Chunk outputs can add up to more than the padded length, so the frame count is the smaller
    // of what was produced and paddedFrames.
    const std::int64_t frameCount = std::min(static_cast<std::int64_t>(output.size()) / S, paddedFrames);
    output.resize(static_cast<std::size_t>(frameCount * S));
    return Probabilities{std::move(output), frameCount};
}

// Probabilities are frame-major, indexed as f * numSpeakers + k. A frame is active only when its
// value is strictly above the threshold. The loop runs one step past the last frame so that a run
// still open at the end gets closed.
std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities, std::int64_t frameCount,
                                                          std::int64_t numSpeakers, float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
    if (frameCount < 0 || numSpeakers < 0) {
        throw Nemotron3Error::invalidState("negative frame or speaker count");
    }
    if (numSpeakers == 0) return {};
    // The division rounds down, so a partial last frame does not count. Example: 17 values for 2
    // speakers allow at most 8 frames.
    if (static_cast<std::int64_t>(probabilities.size()) / numSpeakers < frameCount) {
        throw Nemotron3Error::invalidState(std::to_string(probabilities.size()) + " probabilities for " +
                                           std::to_string(frameCount) + " frames of " + std::to_string(numSpeakers) +
                                           " speakers");
    }
    std::vector<Nemotron3Segment> result;
    for (std::int64_t k = 0; k < numSpeakers; ++k) {
        std::optional<std::int64_t> runStart;
        for (std::int64_t f = 0; f <= frameCount; ++f) {
            const bool active =
                f < frameCount && probabilities[static_cast<std::size_t>(f * numSpeakers + k)] > threshold;
            if (active && !runStart) {
                runStart = f;
            } else if (!active && runStart) {
                // Example: frames 3 to 7 active with frameSeconds 0.08 give a duration of 5 * 0.08
                // = 0.4 s and a segment from 0.24 to 0.64 s, kept when it is at least
                // minDurationSeconds.
                const float duration = static_cast<float>(f - *runStart) * frameSeconds;
                if (duration >= minDurationSeconds) {
                    result.push_back(
                        {k, static_cast<float>(*runStart) * frameSeconds, static_cast<float>(f) * frameSeconds});
                }
                runStart.reset();
            }
        }
    }
    // The stable sort keeps segments that start at the same time in speaker order.
    std::stable_sort(result.begin(), result.end(), [](const Nemotron3Segment& a, const Nemotron3Segment& b) {
        return a.startSeconds < b.startSeconds;
    });
    return result;
}

}  // namespace sonvex
