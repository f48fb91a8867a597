#include "SonvexAudio/StreamingRecognition/StreamingAsrUtils.hpp"

#include <algorithm>
#include <stdexcept>

#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace sonvex::StreamingAsrUtils {

void appendAudio(const platform::PCMBuffer& buffer, const AudioConverter& converter, std::vector<float>& audioBuffer) {
    const std::size_t before = audioBuffer.size();
    try {
        converter.resampleBuffer(buffer, [&audioBuffer](std::span<const float> run) {
            audioBuffer.insert(audioBuffer.end(), run.begin(), run.end());
        });
    } catch (...) {
        audioBuffer.resize(before);
        throw;
    }
    // Refused here, before any model sees it: one NaN would run through a
    // window's per-band statistics and silence everything around it.
    if (!allSamplesUsable(std::span<const float>(audioBuffer).subspan(before))) {
        audioBuffer.resize(before);
        throw ASRError::unusableAudioData();
    }
}

void resetSharedState(std::vector<float>& audioBuffer, std::vector<std::int64_t>& accumulatedTokenIds,
                      std::int64_t& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                           const std::function<bool(std::span<const float>)>& processChunk,
                           std::optional<std::int64_t> shiftSamples) {
    const std::int64_t shift = shiftSamples.value_or(chunkSamples);
    if (chunkSamples < 1 || shift < 1 || shift > chunkSamples)
        throw std::invalid_argument("processRemainingAudio needs 1 <= shift <= chunk");
    const auto chunk = static_cast<std::size_t>(chunkSamples);
    std::vector<float> window;
    bool processed = false;
    while (!audioBuffer.empty()) {
        const std::size_t available = std::min(audioBuffer.size(), chunk);
        window.assign(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(available));
        window.resize(chunk, 0.0f);
        if (!processChunk(window)) break;
        processed = true;
        const std::size_t consumed = std::min(audioBuffer.size(), static_cast<std::size_t>(shift));
        audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
    return processed;
}

std::string decodeTokens(const std::vector<std::int64_t>& ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace sonvex::StreamingAsrUtils
