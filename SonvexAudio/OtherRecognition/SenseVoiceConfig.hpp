#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/ML/MLModelConfiguration.hpp"

namespace sonvex {

// Constants of the SenseVoice model set (preprocessor, CTC encoder).
namespace SenseVoiceConfig {
// Width of one feature frame and of one row of the encoder's "speech" input.
inline constexpr std::int64_t featureDim = 560;
// Frame counts the input is padded to when the encoder lists none of its own.
inline constexpr std::array<std::int64_t, 5> buckets = {128, 256, 512, 1024, 1800};
// Output frames in front of the speech frames; the first three carry the
// language, emotion and event tags.
inline constexpr std::int64_t numQueryTokens = 4;
inline constexpr int blankId = 0;
// The "language" and "textnorm" query values of a manager from load().
inline constexpr std::int32_t defaultLanguage = 0;
inline constexpr std::int32_t defaultTextNorm = 15;
inline constexpr int sampleRate = 16000;
// Factor applied to each sample before the preprocessor.
inline constexpr float waveformScale = 32768.0f;
// The largest bucket.
inline constexpr std::int64_t maxFrames = 1800;

// The first bucket at least `frames`; 1800 for anything longer.
std::int64_t pickBucket(std::int64_t frames);
}  // namespace SenseVoiceConfig

// Precision of the encoder file; the preprocessor and vocabulary are shared.
enum class SenseVoiceEncoderPrecision {
    fp16,
    int8,
    fp32,
};

std::string_view rawValue(SenseVoiceEncoderPrecision precision);
// Exact, case-sensitive: "fp16", "int8", "fp32".
std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecisionFromRaw(std::string_view raw);
// "SenseVoiceSmall", "SenseVoiceSmall_int8", "SenseVoiceSmall_fp32".
std::string_view encoderModelName(SenseVoiceEncoderPrecision precision);
// `all` for fp32, else `cpuAndNeuralEngine`.
platform::ml::MLComputeUnits encoderComputeUnits(SenseVoiceEncoderPrecision precision);

}  // namespace sonvex
