#pragma once

// Shared by the Canary tests: the built tone set, and seeded random scripts
// spoken over its whole vocabulary.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SonvexAudio/OtherRecognition/CanaryModels.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace sonvex::canary_test {

// The built "canary-1b-v2" folder.
std::filesystem::path builtFolder();
// The built set loaded straight from the build tree, once per process.
const CanaryModels& builtModels(CanaryPrecision precision = CanaryPrecision::fp16);

// Every slot the set speaks.
std::vector<int> allSlots();

// A seeded random script of the set's slots (ToneScripts) and what it says.
struct CanaryScript {
    korvane::test::ToneScript script;
    std::vector<std::int32_t> ids;
    std::vector<std::string> pieces;

    const std::vector<float>& samples() const { return script.utterance.samples; }
};
CanaryScript randomScript(std::uint64_t seed, const korvane::test::ToneScriptOptions& options = {},
                          const std::vector<int>& slots = allSlots());

// The ids and text the set gives for `script` through a vocabulary (the
// spoken one, or the translated one for a translation prompt).
std::vector<std::int32_t> idsOf(const korvane::tone::ToneUtterance& utterance,
                                const korvane::tone::ToneVocabulary& vocabulary);
std::string textOf(const korvane::tone::ToneUtterance& utterance, const korvane::tone::ToneVocabulary& vocabulary);

// The English transcription prompt.
std::vector<std::int32_t> englishPrompt();

}  // namespace sonvex::canary_test
