#include "UnifiedToneSpeech.hpp"

#include "Tools/UnifiedModels/UnifiedModelSet.hpp"

namespace sonvex::unified_test {

namespace fs = std::filesystem;
using korvane::tools::UnifiedModelSet;

fs::path builtRoot() { return KORVANE_UNIFIED_MODELS_ROOT; }
fs::path variantsRoot() { return KORVANE_UNIFIED_VARIANTS_ROOT; }

korvane::test::ToneScript script(std::optional<int> promptId, std::uint64_t seed, double maxSeconds) {
    const auto vocabulary = UnifiedModelSet::vocabularyFor(promptId);
    std::vector<int> slots;
    for (const auto& token : vocabulary.tokens()) slots.push_back(token.slot);
    korvane::test::ToneScriptOptions options;
    options.maxSamples = static_cast<std::int64_t>(maxSeconds * 16000);
    options.minTokens = 4;
    options.maxPause = 4.0;
    options.noiseChance = 0.0;
    return korvane::test::randomToneScript(seed, slots, options);
}

std::vector<std::int64_t> idsOf(std::optional<int> promptId, const korvane::tone::ToneUtterance& utterance) {
    const auto vocabulary = UnifiedModelSet::vocabularyFor(promptId);
    std::vector<std::int64_t> ids;
    for (const auto& token : utterance.truth) ids.push_back(vocabulary.tokenOfSlot(token.slot)->tokenId);
    return ids;
}

std::vector<std::int64_t> framesOf(const korvane::tone::ToneUtterance& utterance) {
    std::vector<std::int64_t> frames;
    for (const auto& token : utterance.truth) frames.push_back(token.frame);
    return frames;
}

}  // namespace sonvex::unified_test
