#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonvex::SpeakerCacheCompression {

// The selection steps shared by the streaming diarizers that keep a speaker
// cache of earlier frame embeddings (Sortformer, Nemotron 3): each family
// scores its frames its own way, then these steps pick which frames each
// speaker keeps. Scores and predictions are frame-major, `speakers` values
// per frame.

// Sets to -infinity the scores of entries with p ≤ 0.5, and the
// non-positive ones of speakers with at least minPositive entries whose p
// exceeds 0.5 and whose score is positive.
void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frames,
                      std::int64_t speakers, std::int64_t minPositive);

// Adds `boost` to each speaker's `count` highest scores that are not
// -infinity; among equal scores the earlier frame goes first, and a later
// equal score never displaces a kept one.
void boostTopKScores(std::vector<float>& scores, std::int64_t frames, std::int64_t speakers, std::int64_t count,
                     float boost);

// The cacheLength slots of a compressed cache: the min(speakers × frames,
// cacheLength) highest scores numbered speaker-major (speaker × frames +
// frame, ties to the lower number), disabled when -infinity, sorted by that
// number; each slot is the frame it names, or none for a disabled slot, an
// empty one (maxIndex) or one of the last `silenceFrames` rows. `scores`
// holds `frames` rows, silence rows included.
std::vector<std::optional<std::int64_t>> topKIndices(const std::vector<float>& scores, std::int64_t frames,
                                                     std::int64_t silenceFrames, std::int64_t speakers,
                                                     std::int64_t cacheLength, std::int64_t maxIndex);

}  // namespace sonvex::SpeakerCacheCompression
