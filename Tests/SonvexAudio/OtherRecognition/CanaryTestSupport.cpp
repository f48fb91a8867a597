/*
 * Shared fixtures for the Canary tests: the folder of built models, loaded models cached per
 * precision, the tone vocabulary's slots, and random tone scripts. Each script's token ids and
 * text pieces are read from the same tone vocabulary by slot. Its audio, ids and expected text
 * therefore describe one utterance. Also supplies the English transcription prompt as a token
 * vector.
 */
#include "CanaryTestSupport.hpp"

#include <map>
#include <mutex>

#include "SonvexAudio/OtherRecognition/CanaryConfig.hpp"
#include "StackedFeatureTestSupport.hpp"
#include "Tools/CanaryModels/CanaryModelSet.hpp"

namespace sonvex::canary_test {

namespace fs = std::filesystem;
using korvane::tools::CanaryModelSet;

fs::path builtFolder() { return fs::path(KORVANE_CANARY_MODELS_ROOT) / folderName(Repo::canary1bV2); }

const CanaryModels& builtModels(CanaryPrecision precision) {
    // The mutex guards the shared map, so concurrent callers load each precision once. The
    // returned reference stays valid because std::map never moves its elements.
    static std::mutex lock;
    static std::map<CanaryPrecision, CanaryModels> loaded;
    std::lock_guard guard(lock);
    auto found = loaded.find(precision);
    if (found == loaded.end()) found = loaded.emplace(precision, CanaryModels::load(builtFolder(), precision)).first;
    return found->second;
}

std::vector<int> allSlots() {
    std::vector<int> slots;
    for (const auto& token : CanaryModelSet::toneVocabulary().tokens()) slots.push_back(token.slot);
    return slots;
}

std::vector<std::int32_t> idsOf(const korvane::tone::ToneUtterance& utterance,
                                const korvane::tone::ToneVocabulary& vocabulary) {
    std::vector<std::int32_t> ids;
    // Maps each truth token's slot to the vocabulary's token id, keeping utterance order.
    for (const auto& token : utterance.truth) ids.push_back(vocabulary.tokenOfSlot(token.slot)->tokenId);
    return ids;
}

std::string textOf(const korvane::tone::ToneUtterance& utterance, const korvane::tone::ToneVocabulary& vocabulary) {
    std::vector<std::string> pieces;
    for (const auto& token : utterance.truth) pieces.push_back(vocabulary.tokenOfSlot(token.slot)->piece);
    // The pieces are joined by the same routine the tests use for expected text, so results
    // compare directly.
    return stacked_test::spokenText(pieces);
}

CanaryScript randomScript(std::uint64_t seed, const korvane::test::ToneScriptOptions& options,
                          const std::vector<int>& slots) {
    CanaryScript script;
    script.script = korvane::test::randomToneScript(seed, slots, options);
    script.ids = idsOf(script.script.utterance, CanaryModelSet::toneVocabulary());
    for (const auto& token : script.script.utterance.truth)
        script.pieces.push_back(CanaryModelSet::toneVocabulary().tokenOfSlot(token.slot)->piece);
    return script;
}

std::vector<std::int32_t> englishPrompt() {
    // Copies the constant English transcription prompt into a fresh vector for each caller.
    return {CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()};
}

}  // namespace sonvex::canary_test
