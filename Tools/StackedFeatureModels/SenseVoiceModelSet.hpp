#pragma once

// The project's own SenseVoice model set ("sensevoice-small"), made from the
// tone speech kit. The vocabulary (an array): the blank at 0, six language
// tags, the nine emotion, eleven event and two text-normalisation tags, then
// 31 spoken pieces, one per tone slot.
//
//     "SenseVoicePreprocessor.mlmodelc": see StackedFeatures.hpp
//     "SenseVoiceSmall.mlmodelc", "SenseVoiceSmall_int8.mlmodelc",
//     "SenseVoiceSmall_fp32.mlmodelc": "speech" f32 [1, b, 560] for b in 128,
//         256, 512, 1024, 1800, "speech_lengths", "language", "textnorm" i32
//         [1] -> "ctc_logits" [1, b + 4, V] (f16 for int8, else f32):
//         row 0 the language tag of "language" (3 zh, 7 yue, 11 ja, 12 ko,
//             13 nospeech, anything else en),
//         row 1 "HAPPY" when some slot sounds louder than
//             loudAmplitude, else "NEUTRAL",
//         row 2 "Speech" when some frame hears a slot, else "BGM",
//         row 3 "withitn" for "textnorm" 14, else "woitn";
//         each of these rows scores its tag winnerLogit and a fixed runner-up
//         of the same kind runnerUpLogit, the other tags of the kind minus
//         infinity and every other token otherLogit;
//         row 4 + k the spoken piece of the slot frame k hears
//         (StackedFeatures::heardSlots), the blank in silence and past
//         "speech_lengths".

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace korvane::tools {

struct SenseVoiceModelSet {
    static constexpr float winnerLogit = 2.0f;
    static constexpr float runnerUpLogit = 0.0f;
    static constexpr float otherLogit = -10.0f;
    // Peak amplitude above which the emotion row says "HAPPY".
    static constexpr double loudAmplitude = 0.15;

    // How the encoder declares "speech".
    enum class SpeechInput {
        buckets,   // enumerated [1, b, 560] over the five buckets
        fixed300,  // the one shape [1, 300, 560]
        range,     // [1, 1...1800, 560]
    };

    static const std::vector<std::int64_t>& buckets();
    // Every piece by id.
    static const std::vector<std::string>& pieces();
    static std::int64_t vocabularySize();
    static std::int32_t idOf(const std::string& piece);
    // The spoken pieces with their slots.
    static const tone::ToneVocabulary& toneVocabulary();
    // The language tag names in vocabulary order, and the tag a "language"
    // value selects with its runner-up.
    static const std::vector<std::string>& languages();
    static std::string languageOf(std::int32_t query);
    static std::string languageRunnerUpOf(std::int32_t query);

    static void buildPreprocessor(
        platform::ml::GraphBuilder& graph, const std::string& outputName = "features",
        platform::ml::MLMultiArrayDataType outputType = platform::ml::MLMultiArrayDataType::float32);
    static void buildEncoder(platform::ml::GraphBuilder& graph, platform::ml::MLMultiArrayDataType outputType,
                             SpeechInput speech = SpeechInput::buckets);

    // Writes the repository's folder under `modelsRoot`; returns it.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot);
};

}  // namespace korvane::tools
