#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {
class PCMBuffer;
}

namespace sonvex {

class AudioConverter;
class StreamingSampleBuffer;
class Tokenizer;

// Buffer handling shared by the live recognisers.
namespace StreamingAsrUtils {

// Converts the buffer and appends its samples; a conversion failure is
// passed on and `audioBuffer` is unchanged. Audio holding a NaN, an infinity
// or a sample beyond the SDK's range is refused the same way
// (ASRError::unusableAudioData).
void appendAudio(const platform::PCMBuffer& buffer, const AudioConverter& converter, std::vector<float>& audioBuffer);
// The same onto a recogniser's buffer of unread samples.
void appendAudio(const platform::PCMBuffer& buffer, const AudioConverter& converter,
                 StreamingSampleBuffer& audioBuffer);

// Empties both lists and sets the counter to 0.
void resetSharedState(std::vector<float>& audioBuffer, std::vector<std::int64_t>& accumulatedTokenIds,
                      std::int64_t& processedChunks);

// Decodes what is left at the end of a stream, so that every buffered
// sample reaches a decoded step: each step hands `processChunk` the first
// `chunkSamples` samples (zero-padded when fewer are left) and then drops
// the first `shiftSamples` of them (all that are left when fewer; by default
// one whole chunk). Returns whether a chunk was processed; an empty buffer
// calls nothing. A failing step is passed on with its samples still at the
// front of the buffer, unpadded, and the earlier steps' samples removed.
// Throws std::invalid_argument for a chunk or shift below 1, or a shift
// longer than the chunk. A step whose `processChunk` returns false (a reset
// voided it) stops the loop and removes nothing.
// `processChunk` must leave the list itself alone while it runs.
bool processRemainingAudio(std::vector<float>& audioBuffer, std::int64_t chunkSamples,
                           const std::function<bool(std::span<const float>)>& processChunk,
                           std::optional<std::int64_t> shiftSamples = std::nullopt);
// The same over a recogniser's buffer, which `processChunk` may clear (a
// reset) or append to while it runs.
bool processRemainingAudio(StreamingSampleBuffer& audioBuffer, std::int64_t chunkSamples,
                           const std::function<bool(std::span<const float>)>& processChunk,
                           std::optional<std::int64_t> shiftSamples = std::nullopt);

// The tokenizer's decoding of the ids.
std::string decodeTokens(const std::vector<std::int64_t>& ids, const Tokenizer& tokenizer);

}  // namespace StreamingAsrUtils
}  // namespace sonvex
