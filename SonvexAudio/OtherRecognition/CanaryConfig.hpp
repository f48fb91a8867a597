#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "SonvexAudio/Core/Catalogue/CanaryPrecision.hpp"
#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"
#include "SonvexAudio/VoiceActivity/VadSegmentationConfig.hpp"

namespace sonvex {

// The 25 languages "canary-1b-v2" knows; the raw value is the ISO 639-1 code.
enum class CanaryLanguage : std::uint8_t {
    bulgarian,
    croatian,
    czech,
    danish,
    dutch,
    english,
    estonian,
    finnish,
    french,
    german,
    greek,
    hungarian,
    italian,
    latvian,
    lithuanian,
    maltese,
    polish,
    portuguese,
    romanian,
    russian,
    slovak,
    slovenian,
    spanish,
    swedish,
    ukrainian,
};

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::CanaryLanguage> {
    using L = sonvex::CanaryLanguage;
    static constexpr std::array values{
        L::bulgarian,  L::croatian, L::czech,   L::danish,     L::dutch,     L::english, L::estonian,
        L::finnish,    L::french,   L::german,  L::greek,      L::hungarian, L::italian, L::latvian,
        L::lithuanian, L::maltese,  L::polish,  L::portuguese, L::romanian,  L::russian, L::slovak,
        L::slovenian,  L::spanish,  L::swedish, L::ukrainian,
    };
};

namespace sonvex {

// "bg", "hr", ...: the language's code.
std::string_view toString(CanaryLanguage language) noexcept;
// The language's token in the decoder prompt.
std::int32_t tokenId(CanaryLanguage language) noexcept;

// Constants of the Canary model set and its decoder prompt.
namespace CanaryConfig {
inline constexpr int sampleRate = 16000;
// One model window: 15 s.
inline constexpr std::int64_t maxSamples = 240000;
// Overlap of consecutive windows of long audio.
inline constexpr double chunkOverlapSeconds = 3.0;
inline constexpr std::int64_t chunkOverlapSamples = 48000;
inline constexpr std::int64_t melDim = 128;
inline constexpr std::int64_t melFrames = 1501;
// Width of the encoder's and the decoder's hidden vectors.
inline constexpr std::int64_t encoderHidden = 1024;
inline constexpr std::int64_t encoderFrames = 188;
// Decoder length when the decoder bundle declares none.
inline constexpr std::int64_t maxDecoderSteps = 128;
// The longest decoder a bundle may declare: far more tokens than 15 s of
// speech holds, while the per-step arrays and the decoder's [1, L, 1024]
// output stay small.
inline constexpr std::int64_t maxDecoderLength = 4096;
inline constexpr std::int64_t vocabSize = 16384;
inline constexpr std::int32_t eosId = 3;
inline constexpr std::int32_t padId = 2;
inline constexpr std::int32_t bosId = 4;
inline constexpr std::size_t promptSourceLangIndex = 4;
inline constexpr std::size_t promptTargetLangIndex = 5;
// English to English with punctuation and capitalisation.
inline constexpr std::array<std::int32_t, 10> promptEnTranscribePnc = {16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};

// The ten-id decoder prompt: transcription when both languages are the same,
// translation otherwise; `pnc` asks for punctuation and capitalisation. The
// model is trained for translation to or from English only; any other pair
// throws ASRError::processingFailed naming both codes.
std::vector<std::int32_t> makePrompt(CanaryLanguage source, CanaryLanguage target, bool pnc);

// The speech-segmentation settings recommended for cutting long audio at
// pauses, with `minSilence` seconds of silence closing a segment. A negative
// or NaN `minSilence` throws ASRError::processingFailed.
VadSegmentationConfig vadSegmentation(double minSilence);

// Whether `prompt` asks for translation: more than five ids and the two
// language positions differ.
bool isTranslationPrompt(const std::vector<std::int32_t>& prompt) noexcept;
}  // namespace CanaryConfig

}  // namespace sonvex
