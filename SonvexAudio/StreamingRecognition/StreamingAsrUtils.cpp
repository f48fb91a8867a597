/*
 * Feeds converted audio into the recognisers' sample lists and drains whatever is left at the end
 * of a stream. appendAudio either adds all of a buffer's converted samples or puts the list back
 * to its earlier length and rethrows; that happens on a conversion failure or on an unusable
 * sample. processRemainingAudio walks the unread samples in fixed-length windows, zero-padded at
 * the end. It hands each window to a callback and drops one shift after each accepted window. The
 * vector overload lends its list to a StreamingSampleBuffer and takes it back on every exit.
 */
#include "SonvexAudio/StreamingRecognition/StreamingAsrUtils.hpp"

#include <algorithm>
#include <stdexcept>

#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingSampleBuffer.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace sonvex::StreamingAsrUtils {

void appendAudio(const platform::PCMBuffer& buffer, const AudioConverter& converter, std::vector<float>& audioBuffer) {
    // The length before this call marks exactly what the rollbacks below trim away.
    const std::size_t before = audioBuffer.size();
    try {
        // The converter may hand over its samples in several runs; the catch removes any runs
        // already appended when it throws.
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

void appendAudio(const platform::PCMBuffer& buffer, const AudioConverter& converter,
                 StreamingSampleBuffer& audioBuffer) {
    // Appends onto the buffer's tail() list, so the same rollback and check apply.
    appendAudio(buffer, converter, audioBuffer.tail());
}

bool processRemainingAudio(StreamingSampleBuffer& audioBuffer, std::int64_t chunkSamples,
                           const std::function<bool(std::span<const float>)>& processChunk,
                           std::optional<std::int64_t> shiftSamples) {
    const std::int64_t shift = shiftSamples.value_or(chunkSamples);
    if (chunkSamples < 1 || shift < 1 || shift > chunkSamples)
        throw std::invalid_argument("processRemainingAudio needs 1 <= shift <= chunk");
    const auto chunk = static_cast<std::size_t>(chunkSamples);
    // A copy: the buffer may grow while the step runs.
    std::vector<float> window;
    bool processed = false;
    // Example with chunk 2560, shift 1280 and 3000 samples: the first window has 2560 real
    // samples. The second has 1720 plus 840 zeros, and the third 440 plus 2120 zeros. After the
    // third shift nothing is left and the loop ends.
    while (!audioBuffer.empty()) {
        const auto unread = audioBuffer.samples();
        window.assign(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(std::min(unread.size(), chunk)));
        window.resize(chunk, 0.0f);
        if (!processChunk(window)) break;
        processed = true;
        // Consumed only after the callback returned true, so a throw leaves this window's samples
        // at the front.
        audioBuffer.consume(static_cast<std::size_t>(shift));
    }
    return processed;
}

bool processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                           const std::function<bool(std::span<const float>)>& processChunk,
                           std::optional<std::int64_t> shiftSamples) {
    // The guard's destructor moves the list back into the caller's vector whether the drain
    // returns or throws.
    StreamingSampleBuffer buffer(std::move(audioBuffer));
    struct GiveBack {
        StreamingSampleBuffer& buffer;
        std::vector<float>& list;
        ~GiveBack() { list = buffer.release(); }
    } giveBack{buffer, audioBuffer};
    return processRemainingAudio(buffer, chunkSamples, processChunk, shiftSamples);
}

std::string decodeTokens(const std::vector<std::int64_t>& ids, const Tokenizer& tokenizer) {
    return tokenizer.decode(ids);
}

}  // namespace sonvex::StreamingAsrUtils
