/*
 * Helpers for the Cohere tests: model folders under build-time roots, a per-process cache of
 * models loaded per decoder variant, pipelines over the tone set's mel settings, and noise-free
 * tone scripts paired with the token ids a transcription should return. idsOfSlots picks the id
 * table by whether the language writes without spaces.
 */
#include "Tests/SonvexAudio/OtherRecognition/CohereTestSupport.hpp"

#include <map>
#include <mutex>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/CohereModels/CohereModelSet.hpp"

namespace sonvex::cohere_test {

using korvane::tools::CohereModelSet;

std::filesystem::path builtFolder() {
    return std::filesystem::path(KORVANE_COHERE_MODELS_ROOT) / std::string(folderName(Repo::cohereTranscribeCoreml));
}

std::filesystem::path variantFolder(const std::string& name) {
    return std::filesystem::path(KORVANE_COHERE_MODEL_VARIANTS) / name;
}

// Entries are never erased and std::map keeps node addresses stable, so the returned reference
// lasts for the whole process; the lock means each variant is loaded only once, even with
// concurrent callers.
const CoherePipeline::LoadedModels& builtModels(CoherePipeline::DecoderVariant variant) {
    static std::mutex mutex;
    static std::map<CoherePipeline::DecoderVariant, CoherePipeline::LoadedModels> loaded;
    const std::lock_guard lock(mutex);
    auto found = loaded.find(variant);
    if (found == loaded.end()) {
        const auto folder = builtFolder();
        // The one built folder is passed for all three model locations.
        found = loaded.emplace(variant, CoherePipeline::loadModels(folder, folder, folder, variant)).first;
    }
    return found->second;
}

std::unique_ptr<CoherePipeline> makePipeline() {
    return std::make_unique<CoherePipeline>(std::make_unique<CohereMelSpectrogram>(CohereModelSet::melConfig()));
}

std::vector<std::int32_t> idsOfSlots(const std::vector<int>& slots, CohereAsrConfig::Language language) {
    std::vector<std::int32_t> ids;
    for (const int slot : slots) {
        ids.push_back(CohereAsrConfig::writesWithoutSpaces(language) ? CohereModelSet::cjkId(slot)
                                                                     : CohereModelSet::wordId(slot));
    }
    return ids;
}

// Noise is forced off whatever the options say, so the truth tokens are exactly what is spoken,
// and ids follow them in order.
Script cleanScript(std::uint64_t seed, korvane::test::ToneScriptOptions options, CohereAsrConfig::Language language) {
    options.noiseChance = 0.0;
    Script result{korvane::test::randomToneScript(seed, CohereModelSet::slots(), options), {}};
    std::vector<int> slots;
    for (const auto& token : result.script.utterance.truth) slots.push_back(token.slot);
    result.ids = idsOfSlots(slots, language);
    return result;
}

}  // namespace sonvex::cohere_test
