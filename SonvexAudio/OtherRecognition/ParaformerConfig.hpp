#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonvex {

// Constants of the Paraformer model set (encoder, CIF weights, decoder).
namespace ParaformerConfig {
// Width of one feature frame from the preprocessor (and of the encoder input).
inline constexpr std::int64_t featureDim = 560;
// Width of one encoder frame and of one acoustic embedding.
inline constexpr std::int64_t encoderDim = 512;
// Frame counts the encoder input is padded to.
inline constexpr std::array<std::int64_t, 5> encoderBuckets = {128, 256, 512, 1024, 1800};
// Frame rows of the decoder's encoder input; also the longest input taken.
inline constexpr std::int64_t decoderEncFrames = 512;
// Token rows of the decoder's acoustic-embedding input.
inline constexpr std::int64_t decoderMaxTokens = 128;
inline constexpr int blankId = 0;
inline constexpr int sosId = 1;
inline constexpr int eosId = 2;
// Weight at which CIF fires a token.
inline constexpr float cifThreshold = 1.0f;
// Weight added after the last frame so a nearly complete last token fires.
inline constexpr float cifTailThreshold = 0.45f;
inline constexpr int sampleRate = 16000;
// Factor applied to each sample before the preprocessor.
inline constexpr float waveformScale = 32768.0f;

// The first bucket at least `frames`; 1800 for anything longer.
std::int64_t pickEncoderBucket(std::int64_t frames);
}  // namespace ParaformerConfig

// Precision of the encoder and decoder files; the preprocessor, CIF model and
// vocabulary are the same for both.
enum class ParaformerPrecision {
    fp16,
    int8,
};

std::string_view rawValue(ParaformerPrecision precision);
std::optional<ParaformerPrecision> paraformerPrecisionFromRaw(std::string_view raw);

}  // namespace sonvex
