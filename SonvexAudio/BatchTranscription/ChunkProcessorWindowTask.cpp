#include <cmath>

#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Transducer/TdtHypothesis.hpp"

namespace sonvex {

namespace {

constexpr std::int64_t frame = ChunkProcessor::frameSamples;
// The last 0.48 s of a window decide whether it ends in silence.
constexpr std::int64_t silentTailBlocks = 6;

void fillToModelWindow(std::vector<float>& samples, std::int64_t modelWindow) {
    if (static_cast<std::int64_t>(samples.size()) < modelWindow)
        samples.resize(static_cast<std::size_t>(modelWindow), 0.0f);
}

// A window's filled samples, whose storage the decode takes over for its
// models' outputs when they can be read again for a retry.
class WindowSamples final : public ReusableWindowSamples {
public:
    WindowSamples(std::vector<float> samples, const ChunkProcessor::WindowReader& readAgain, std::int64_t modelWindow)
        : samples_(std::move(samples)), readAgain_(readAgain), modelWindow_(modelWindow) {}

    std::span<const float> samples() override {
        if (taken_) {
            std::vector<float> read = readAgain_();
            fillToModelWindow(read, modelWindow_);
            samples_ = std::move(read);
            taken_ = false;
        }
        return samples_;
    }

    std::span<float> takeStorage() override {
        if (!readAgain_) return {};
        taken_ = true;
        return samples_;
    }

private:
    std::vector<float> samples_;
    const ChunkProcessor::WindowReader& readAgain_;
    std::int64_t modelWindow_;
    bool taken_ = false;
};

}  // namespace

ChunkProcessor::TaskResult ChunkProcessor::transcribeChunk(const PlannedWindow& window, std::vector<float> samples,
                                                           AsrManager& worker, std::size_t workerIndex,
                                                           int decoderLayers,
                                                           std::optional<AsrModelVersion> modelVersion,
                                                           std::optional<float> speechRmsThreshold,
                                                           std::optional<Language> language, std::int64_t modelWindow,
                                                           std::stop_token stopToken, const WindowReader& readAgain) {
    // Every window starts from a cleared state of its own, so windows decode
    // in any order and in parallel. A state that cannot be allocated fails
    // this window (and with it the transcription).
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    if (samples.empty()) return {window.index, {}, workerIndex};

    WindowDecodeInputs inputs =
        windowDecodeInputs(window, std::move(samples), speechRmsThreshold, modelVersion, modelWindow);
    TdtDecodeOptions options;
    options.contextFrameAdjustment = inputs.contextFrames;
    options.isLastChunk = inputs.isLastChunk;
    options.flushTail = inputs.flushTail;
    options.globalFrameOffset = inputs.globalFrameOffset;
    options.language = language;
    options.acceptanceBound = inputs.firstKeptFrame;
    options.startFrameOverride = inputs.startFrame;
    options.stopToken = std::move(stopToken);
    WindowSamples held(std::move(inputs.samples), readAgain, modelWindow);
    const WindowDecodeResult decoded =
        worker.decodeWindowWithRecovery(held, inputs.validLength, inputs.encoderFrameCount, state, options);
    return {window.index, windowTokens(decoded.hypothesis, decoded.encoderSequenceLength), workerIndex};
}

ChunkProcessor::WindowDecodeInputs ChunkProcessor::windowDecodeInputs(const PlannedWindow& window,
                                                                      std::vector<float> samples,
                                                                      std::optional<float> speechRmsThreshold,
                                                                      std::optional<AsrModelVersion> modelVersion,
                                                                      std::int64_t modelWindow) {
    WindowDecodeInputs inputs;
    const bool hasWarmup = window.warmupSamples > 0;
    // Local frame 0 is the first sample read, warm-up or mel context
    // included, so every frame lands on the recording's timeline.
    inputs.globalFrameOffset = window.readStart() / frame;
    if (hasWarmup) {
        inputs.firstKeptFrame = window.start / frame;
        inputs.startFrame = 0;
    }
    inputs.contextFrames = window.contextSamples / frame;
    // A window that stops where the next one starts is the only one to keep
    // what its last frames hold (the next reads them at most as a warm-up
    // whose tokens it drops). A word cut there, soft speech the cut took for
    // a pause, is held back by the decoder as reaching past the window's
    // end: only a flush that passes word starts gives it back. Should the
    // next window hear the burst's tail as well, the two copies lie a frame
    // apart and the seam keeps one.
    inputs.isLastChunk = window.isLastChunk || window.endsWhereTheNextStarts();
    const bool trimsTail =
        modelVersion && (AsrModelVersions::isV3Family(*modelVersion) || *modelVersion == AsrModelVersion::tdtJa);
    inputs.flushTail =
        inputs.isLastChunk || (speechRmsThreshold && trimsTail && endsInSilence(samples, *speechRmsThreshold));

    inputs.validLength = static_cast<std::int64_t>(samples.size());
    inputs.encoderFrameCount = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(inputs.validLength - window.contextSamples) / static_cast<double>(frame)));
    fillToModelWindow(samples, modelWindow);
    inputs.samples = std::move(samples);
    return inputs;
}

bool ChunkProcessor::endsInSilence(const std::vector<float>& samples, float threshold) {
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count < silentTailBlocks * frame) return false;
    for (std::int64_t block = 1; block <= silentTailBlocks; ++block) {
        float sum = 0;
        for (std::int64_t i = count - block * frame; i < count - (block - 1) * frame; ++i) {
            const float sample = samples[static_cast<std::size_t>(i)];
            sum += sample * sample;
        }
        if (std::sqrt(sum / static_cast<float>(frame)) >= threshold) return false;
    }
    return true;
}

std::vector<WindowToken> ChunkProcessor::zipWindowTokens(const std::vector<std::int64_t>& tokenIds,
                                                         const std::vector<std::int64_t>& timestamps,
                                                         const std::vector<float>& confidences,
                                                         const std::vector<std::int64_t>& durations) {
    const std::size_t count =
        std::min(std::min(tokenIds.size(), timestamps.size()), std::min(confidences.size(), durations.size()));
    std::vector<WindowToken> tokens;
    tokens.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tokens.push_back({static_cast<int>(tokenIds[i]), timestamps[i], confidences[i], durations[i]});
    }
    return tokens;
}

std::vector<WindowToken> ChunkProcessor::windowTokens(const TdtHypothesis& hypothesis,
                                                      std::int64_t encoderSequenceLength) {
    if (hypothesis.ySequence.empty() || encoderSequenceLength == 0) return {};
    const std::size_t count = hypothesis.ySequence.size();
    if (hypothesis.timestamps.size() != count || hypothesis.tokenConfidences.size() != count) {
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    if (hypothesis.tokenDurations.size() != count) {
        return zipWindowTokens(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                               std::vector<std::int64_t>(count, 0));
    }
    return zipWindowTokens(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                           hypothesis.tokenDurations);
}

}  // namespace sonvex
