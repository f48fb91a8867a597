#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonvex {

// Constants of the Cohere recogniser: the model's geometry, the long-audio
// windowing, the special token ids and the 14 languages with their prompt.
namespace CohereAsrConfig {
inline constexpr int sampleRate = 16000;
// One encoder window.
inline constexpr float maxAudioSeconds = 35.0f;
inline constexpr std::int64_t maxSamples = 560000;
// Long audio in languages written with spaces: 35 s windows every 30 s.
inline constexpr float chunkOverlapSeconds = 5.0f;
inline constexpr float chunkHopSeconds = 30.0f;
// Long audio in languages written without spaces: chunks of at most 20 s cut
// at the quietest 0.1 s in the 10 s before each nominal boundary.
inline constexpr float pauseChunkSeconds = 20.0f;
inline constexpr float pauseSearchSeconds = 10.0f;
inline constexpr std::int64_t pauseEnergyWindowSamples = 1600;
inline constexpr std::int64_t vocabSize = 16384;
inline constexpr std::int64_t encoderHiddenSize = 1280;
inline constexpr std::int64_t decoderHiddenSize = 1024;
inline constexpr std::int64_t numEncoderLayers = 48;
// One key cache and one value cache per decoder layer.
inline constexpr std::int64_t numDecoderLayers = 8;
inline constexpr std::int64_t numDecoderHeads = 8;
inline constexpr std::int64_t headDim = 128;
// The published sequence length; the real cache length comes from the loaded
// decoder.
inline constexpr std::int64_t maxSeqLen = 108;
inline constexpr std::int64_t numMelBins = 128;

// What a caller passes to the mel front end for this model.
namespace MelSpec {
inline constexpr int nFFT = 512;
inline constexpr int hopLength = 160;
inline constexpr int nMels = 128;
inline constexpr float fMin = 0.0f;
inline constexpr float fMax = 8000.0f;
inline constexpr float preemphasis = 0.97f;
}  // namespace MelSpec

namespace SpecialTokens {
inline constexpr std::int32_t unkToken = 0;
inline constexpr std::int32_t noSpeechToken = 1;
inline constexpr std::int32_t padToken = 2;
inline constexpr std::int32_t eosToken = 3;
inline constexpr std::int32_t startToken = 4;
inline constexpr std::int32_t pnc = 5;
inline constexpr std::int32_t startOfContext = 7;
inline constexpr std::int32_t noitn = 9;
inline constexpr std::int32_t notimestamp = 11;
inline constexpr std::int32_t nodiarize = 13;
inline constexpr std::int32_t emoUndefined = 16;
// The word-boundary piece "▁".
inline constexpr std::int32_t wordBoundary = 13764;
}  // namespace SpecialTokens

// Tokens of the decoder prompt that precedes every window.
inline constexpr std::size_t promptLength = 10;

// The languages of the model; the raw value is the ISO 639-1 code.
enum class Language {
    english,
    french,
    german,
    spanish,
    italian,
    portuguese,
    dutch,
    polish,
    greek,
    arabic,
    japanese,
    chinese,
    vietnamese,
    korean,
};

inline constexpr std::array<Language, 14> allCases = {
    Language::english,    Language::french,  Language::german,     Language::spanish, Language::italian,
    Language::portuguese, Language::dutch,   Language::polish,     Language::greek,   Language::arabic,
    Language::japanese,   Language::chinese, Language::vietnamese, Language::korean,
};

// The case whose code equals `raw` exactly (case-sensitive).
std::optional<Language> languageFromRaw(std::string_view raw);
std::string_view rawValue(Language language);
std::string_view englishName(Language language);
std::int32_t tokenId(Language language);
// True for Japanese and Chinese, whose long audio is cut at pauses.
bool writesWithoutSpaces(Language language);
// The ten-token decoder prompt: word boundary, start of context, start of
// transcript, emotion undefined, the language twice (source and target),
// punctuation on, no inverse normalisation, no timestamps, no speaker labels.
std::array<std::int32_t, promptLength> promptSequence(Language language);
}  // namespace CohereAsrConfig

}  // namespace sonvex
