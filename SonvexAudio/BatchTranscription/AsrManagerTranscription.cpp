// The core of every in-memory transcription: checks, the route of long
// audio, and the single padded window that continues the caller's state.
#include <vector>

#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Core/System/Elapsed.hpp"

namespace sonvex {

// Rejects an unready manager, audio that is too short and non-finite samples before timing starts.
// Audio longer than one model window goes to the long-audio path. The rest is decoded as one final
// window that continues, and updates, the caller's decoderState.
ASRResult AsrManager::transcribeSamples(std::span<const float> samples, TdtDecoderState& decoderState,
                                        std::optional<Language> language, std::stop_token stopToken) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate())) throw ASRError::invalidAudioData();
    requireFiniteSamples(samples);
    const auto startTime = Clock::now();

    if (count > ASRConstants::maxModelSamples) {
        // The caller's samples outlive the call: the windows are read from
        // them in place.
        auto source = std::make_shared<const SpanAudioSampleSource>(samples);
        return transcribeLongAudio(std::move(source), startTime, language, std::move(stopToken));
    }

    // Copied so that padding never touches the caller's samples.
    std::vector<float> window(samples.begin(), samples.end());
    // The valid length includes the padding to whole encoder frames. The zeros added next to fill
    // the model window are not counted.
    const std::int64_t validLength = padToEncoderFrames(window, true);
    window.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);

    TdtDecodeOptions options;
    options.isLastChunk = true;
    options.language = language;
    options.stopToken = std::move(stopToken);
    WindowDecodeResult decoded = decodeWindowWithRecovery(window, validLength, std::nullopt, decoderState, options);
    const double processingTime = secondsSince(startTime);

    TdtHypothesis& hypothesis = decoded.hypothesis;
    return assembleResult({std::move(hypothesis.ySequence), std::move(hypothesis.timestamps),
                           std::move(hypothesis.tokenConfidences), std::move(hypothesis.tokenDurations)},
                          static_cast<double>(count) / static_cast<double>(config_.sampleRate()), processingTime);
}

}  // namespace sonvex
