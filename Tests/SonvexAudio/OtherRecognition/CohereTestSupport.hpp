#pragma once

// Shared by the Cohere tests: the built tone set and its faulty variants,
// pipelines over the set's front end, and clean random scripts with the ids
// a window should read back.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SonvexAudio/OtherRecognition/CoherePipeline.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"

namespace sonvex::cohere_test {

// The built repository folder, and the folder of one faulty variant
// ("never-ends", "without-v-cache-3-out", "cache-inside", "empty-cache",
// "one-position-mask", "encoder-without-hidden-states").
std::filesystem::path builtFolder();
std::filesystem::path variantFolder(const std::string& name);

// The built set loaded with a decoder variant, once per process.
const CoherePipeline::LoadedModels& builtModels(
    CoherePipeline::DecoderVariant variant = CoherePipeline::DecoderVariant::v3);

std::unique_ptr<CoherePipeline> makePipeline();

// Clean tone speech (no noise) over every slot the set speaks.
struct Script {
    korvane::test::ToneScript script;
    // The ids of the spoken tokens in a language's table.
    std::vector<std::int32_t> ids;
};
Script cleanScript(std::uint64_t seed, korvane::test::ToneScriptOptions options,
                   CohereAsrConfig::Language language = CohereAsrConfig::Language::english);
// The token ids of slots in a language's table.
std::vector<std::int32_t> idsOfSlots(const std::vector<int>& slots,
                                     CohereAsrConfig::Language language = CohereAsrConfig::Language::english);

}  // namespace sonvex::cohere_test
