#pragma once

// Shared by the Paraformer and SenseVoice tests: the built tone sets, and
// seeded random scripts spoken over a set's whole vocabulary.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/OtherRecognition/ParaformerModels.hpp"
#include "SonvexAudio/OtherRecognition/SenseVoiceModels.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace sonvex::stacked_test {

// The built repository folder of a set ("paraformer-large-zh", "sensevoice-small").
std::filesystem::path builtFolder(Repo repo);

// The built sets loaded straight from the build tree, once per process.
const ParaformerModels& builtParaformer(ParaformerPrecision precision = ParaformerPrecision::fp16);
const SenseVoiceModels& builtSenseVoice(SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16);

// A script and its speech: `count` pieces drawn with repeats from every
// spoken piece of the vocabulary, a random start off the frame grid, random
// pauses between words, and clean silence at the end.
struct SpokenScript {
    std::vector<std::string> pieces;
    korvane::tone::ToneUtterance utterance;
};
SpokenScript randomScript(const korvane::tone::ToneVocabulary& vocabulary, std::uint32_t seed, std::size_t count,
                          double amplitude = 0.1);

// The text of spoken pieces: joined, "\u2581" as a blank, blanks trimmed.
std::string spokenText(const std::vector<std::string>& pieces);

// `call` throws ASRError::processingFailed with this message.
void expectProcessingFailed(const std::function<void()>& call, const std::string& message);

// `call` throws ASRError::invalidAudioData saying the audio holds unusable
// samples.
void expectInvalidAudio(const std::function<void()>& call);

// For each spoiled copy of `clean` (korvane::test::spoiledCopies), also
// written to a 16 kHz float WAV file: `refuse(samples, file)` checks that
// every entry refuses it, no model may predict meanwhile, and `cleanCall`
// then checks the recogniser still hears.
void expectSpoiledAudioRefused(
    const std::vector<float>& clean,
    const std::function<void(const std::vector<float>& samples, const std::filesystem::path& file)>& refuse,
    const std::function<void()>& cleanCall);

// The first and last sample (exclusive) of a spoken burst, in seconds.
double burstStart(const korvane::tone::SpokenToken& token);
double burstEnd(const korvane::tone::SpokenToken& token);

}  // namespace sonvex::stacked_test
