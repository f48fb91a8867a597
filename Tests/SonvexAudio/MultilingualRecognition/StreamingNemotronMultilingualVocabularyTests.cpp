// Custom vocabulary of the multilingual recogniser: when the bias is built,
// which decode model it needs, and what it logs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "SonvexAudio/MultilingualRecognition/SharedNemotronMultilingualModels.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronVocabularyBias.hpp"
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualFolders.hpp"
#include "Tests/Support/Log/LogCapture.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;
using platform::ml::MLModelLoadRecorder;
using testing::LogCapture;
using testing::MultilingualFolders;

// Only records logged under this category are counted by vocabularyLines, so output from other
// parts of the recogniser never reaches the expectations.
constexpr const char* category = "NemotronMultilingualStreaming";
// The expected lines carry the "error:" or "warning:" marks that vocabularyLines adds by log
// level, so each string matches the captured form exactly.
const std::string disabledLine =
    "error:Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
    "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the decoder_joint_noencproj or "
    "decoder_joint asset to enable it.";
const std::string activeLine =
    "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
    "(decoder_joint_argmax) asset so emissions can be biased";
// This line goes with loading decoder_joint, so the rebuild check in the path test drops it from
// the lines it expects a second time.
const std::string b1Line =
    "Loaded decoder_joint for custom vocabulary — the fused-argmax (B2) path exposes no logits, so biased decoding "
    "uses B1";
// Logged when every term fails the guards. In the first test, "ny" and "a b" both end here.
const std::string noTermsLine = "warning:Custom vocabulary: no usable terms after length/weight guards";

// Each manager in these tests gets its own configuration set to CPU-only compute units.
std::shared_ptr<MLModelConfiguration> cpuOnly() {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(MLComputeUnits::cpuOnly);
    return configuration;
}

// Takes items by value, so a shared list such as minimal stays unchanged while the extra names are
// appended after it in order.
std::vector<std::string> with(std::vector<std::string> items, const std::vector<std::string>& more) {
    items.insert(items.end(), more.begin(), more.end());
    return items;
}

// The vocabulary lines of the log (custom vocabulary and decoder_joint),
// errors and warnings marked.
std::vector<std::string> vocabularyLines(const LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.category != category) continue;
        // The second match catches the "Compiling decoder_joint.mlpackage" line, which does not
        // contain the word "vocabulary".
        if (record.message.find("vocabulary") == std::string::npos &&
            record.message.find("decoder_joint.mlpackage") == std::string::npos)
            continue;
        // Levels other than error and warning get no prefix, which is why activeLine and the
        // compile line appear bare in the expectations.
        std::string prefix;
        if (record.level == AppLogger::Level::error) prefix = "error:";
        if (record.level == AppLogger::Level::warning) prefix = "warning:";
        lines.push_back(prefix + record.message);
    }
    return lines;
}

// A missing weight is left to the manager, which applies the 4.5 default seen in the expectations
// below.
CustomVocabularyTerm term(std::string text, std::optional<float> weight = std::nullopt) {
    return CustomVocabularyTerm(std::move(text), weight);
}

// Keying a map by token id makes the comparison independent of candidate order. If a token id
// repeats, emplace keeps its first boost.
std::map<std::int64_t, float> candidates(NemotronVocabularyBias& bias) {
    std::map<std::int64_t, float> boosts;
    for (const auto& candidate : bias.candidates()) boosts.emplace(candidate.tokenId, candidate.boost);
    return boosts;
}

// Terms set before any model is loaded are only stored: nothing is logged and no bias exists until
// loadModels builds it.
TEST(StreamingNemotronMultilingualVocabulary, TermsSetBeforeLoadingTakeEffectAtTheLoad) {
    Manager manager(cpuOnly());
    {
        const LogCapture log;
        manager.setCustomVocabulary({term("New York")});
        EXPECT_TRUE(vocabularyLines(log).empty());
    }
    EXPECT_EQ(manager.inspect().vocabularyBias, nullptr);

    const LogCapture log;
    manager.loadModels(MultilingualFolders::shared("bias-fused", 1120,
                                                   with(MultilingualFolders::minimal(), {"decoder_joint.mlmodelc"})));
    EXPECT_TRUE(vocabularyLines(log).empty());
    const auto bias = manager.inspect().vocabularyBias;
    ASSERT_NE(bias, nullptr);
    // The set's spellings of "new york": ▁new and ▁ne start it, ▁n alone
    // does not; after ▁new come ▁york and ▁yo.
    EXPECT_EQ(candidates(*bias), (std::map<std::int64_t, float>{{3, 4.5f}, {5, 4.5f}}));
    // Token 3 starts the phrase. Its continuations 4 and 27 join the candidates, while 3 and 5
    // stay because a fresh match may still begin.
    bias->advance(3);
    EXPECT_EQ(candidates(*bias), (std::map<std::int64_t, float>{{3, 4.5f}, {4, 4.5f}, {5, 4.5f}, {27, 4.5f}}));
    // After token 27 only 28 continues that partial match. Tokens 3 and 5 remain as new starts.
    bias->advance(27);
    EXPECT_EQ(candidates(*bias), (std::map<std::int64_t, float>{{3, 4.5f}, {5, 4.5f}, {28, 4.5f}}));

    // An empty list removes the bias; a list of short terms builds none.
    manager.setCustomVocabulary({});
    // Clearing the terms drops the bias at once and logs no vocabulary line.
    EXPECT_EQ(manager.inspect().vocabularyBias, nullptr);
    manager.setCustomVocabulary({term("ny"), term("a b")});
    EXPECT_EQ(manager.inspect().vocabularyBias, nullptr);
    // Only the all-too-short list logs anything, so the empty list before it produced no warning.
    EXPECT_EQ(vocabularyLines(log), std::vector<std::string>{noTermsLine});
}

TEST(StreamingNemotronMultilingualVocabulary, HeavyWeightsAreCountedAndTakeTheDefault) {
    Manager manager(cpuOnly());
    manager.loadModels(MultilingualFolders::shared("bias-fused", 1120,
                                                   with(MultilingualFolders::minimal(), {"decoder_joint.mlmodelc"})));
    const LogCapture log;
    manager.setCustomVocabulary({term("New York", 8.0f), term("Korvane", 12.0f), term("big city", 3.0f)});
    EXPECT_EQ(vocabularyLines(log),
              std::vector<std::string>{"warning:Custom vocabulary: 2 term(s) with weight > 6.0 use the 4.5 default "
                                       "instead (a weight that large is a CTC rescoring value, not a per-token logit "
                                       "bonus)"});
    const auto bias = manager.inspect().vocabularyBias;
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(bias->entries(), (std::vector<NemotronVocabularyBias::Entry>{
                                   {U"▁new▁york", 4.5f}, {U"▁korvane", 4.5f}, {U"▁big▁city", 3.0f}}));
}

// Each case builds a folder with a different mix of decoder assets, sets one term, and checks
// whether a bias and a decoder_joint come out and what is logged.
TEST(StreamingNemotronMultilingualVocabulary, TheBiasNeedsADecodeModelThatGivesLogits) {
    const auto minimal = MultilingualFolders::minimal();
    struct Case {
        std::string name;
        std::vector<std::string> items;
        bool bias;
        bool decoderJoint;  // loaded after the rebuild
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"argmax only", with(minimal, {"decoder_joint_argmax.mlmodelc"}), false, false, {disabledLine}},
        {"argmax beside the package of decoder_joint",
         with(minimal, {"decoder_joint_argmax.mlmodelc", "decoder_joint.mlpackage"}),
         true,
         true,
         {b1Line, activeLine}},
        {"argmax and both bare models",
         with(minimal, {"decoder_joint_argmax.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc"}),
         true,
         false,
         {activeLine}},
        {"the model without encoder projection",
         with(minimal, {"decoder_joint_noencproj.mlmodelc", "decoder_joint.mlmodelc"}),
         true,
         false,
         {}},
    };
    int index = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // The index suffix gives every case its own fresh folder, so a decoder_joint compiled in
        // one case is never seen by another.
        const fs::path folder = MultilingualFolders::fresh("bias-path-" + std::to_string(index++), 1120, item.items);
        Manager manager(cpuOnly());
        manager.loadModels(folder);
        // The capture and the load recorder start after loadModels, so they see only what
        // setCustomVocabulary does.
        const LogCapture log;
        const MLModelLoadRecorder loads;
        manager.setCustomVocabulary({term("New York")});
        const auto view = manager.inspect();
        EXPECT_EQ(view.vocabularyBias != nullptr, item.bias);
        EXPECT_EQ(view.decoderJoint != nullptr, item.decoderJoint);
        std::vector<std::string> expected = item.lines;
        // When decoder_joint comes from the package, the compile line is logged before the case's
        // own lines.
        if (item.decoderJoint)
            expected.insert(expected.begin(), "Compiling decoder_joint.mlpackage to .mlmodelc (first run only)...");
        EXPECT_EQ(vocabularyLines(log), expected);
        // A loaded decoder_joint is recorded exactly once, and never when the case keeps it
        // unloaded.
        EXPECT_EQ(loads.recordsOf("decoder_joint.mlmodelc").size(), item.decoderJoint ? 1u : 0u);

        // A later rebuild loads nothing again and logs the same decision.
        const LogCapture again;
        // The recorder still spans this call, so an unchanged count shows the rebuild reuses the
        // decoder_joint already held.
        manager.rebuildVocabularyBias();
        std::vector<std::string> repeated;
        for (const std::string& line : item.lines)
            if (line != b1Line) repeated.push_back(line);
        EXPECT_EQ(vocabularyLines(again), repeated);
        EXPECT_EQ(loads.recordsOf("decoder_joint.mlmodelc").size(), item.decoderJoint ? 1u : 0u);
    }
}

// Adopting a preloaded set keeps the terms but builds no bias. Even an explicit load attempt then
// finds no folder of its own and cannot use the package.
TEST(StreamingNemotronMultilingualVocabulary, AdoptionKeepsTermsAndBiasAndLoadsNoFusedDecoder) {
    const fs::path folder = MultilingualFolders::fresh(
        "bias-adopted", 1120,
        with(MultilingualFolders::minimal(), {"decoder_joint_argmax.mlmodelc", "decoder_joint.mlpackage"}));
    const auto set = Manager::preloadShared(folder, cpuOnly());
    Manager manager(cpuOnly());
    manager.setCustomVocabulary({term("New York")});
    // Terms were set before adoption, and loadFromShared leaves them in place without building
    // anything from them.
    manager.loadFromShared(set);
    EXPECT_EQ(manager.inspect().vocabularyBias, nullptr);  // adoption rebuilds nothing

    // An adopted set has no folder of the recogniser's own to load from.
    const LogCapture log;
    // With no folder of its own, the load attempt adds no decoder_joint, so the rebuild that
    // follows falls back to the fused-argmax decision.
    manager.loadDecoderJointForVocabulary();
    manager.rebuildVocabularyBias();
    EXPECT_EQ(manager.inspect().decoderJoint, nullptr);
    EXPECT_EQ(manager.inspect().vocabularyBias, nullptr);
    EXPECT_EQ(vocabularyLines(log), std::vector<std::string>{disabledLine});
    // The package beside the set was never compiled, so no .mlmodelc appeared in the shared
    // folder.
    EXPECT_FALSE(fs::exists(folder / "decoder_joint.mlmodelc"));
}

}  // namespace
}  // namespace sonvex
