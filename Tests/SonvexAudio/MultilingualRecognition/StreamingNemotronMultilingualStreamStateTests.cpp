/*
 * Tests what the multilingual streaming manager's stream state keeps or replaces when the forced
 * prefix is set, languages are chosen, and models are loaded, warmed, reset and cleaned up. Each
 * test builds a manager with a null argument and loads a shared model folder. It then drives the
 * setters and compares `inspect()` snapshots, either by pointer identity or by element values.
 * `MLPredictionFault` objects, keyed on a bundle name and a call index, make chosen model calls
 * fail. `LogCapture` checks the messages logged under the streaming category and the count of
 * error lines.
 */
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualFolders.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ScopedSystemVersion.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using korvane::tools::MultilingualModelSet;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLPredictionFault;
using platform::ml::testing::elements;
using testing::LogCapture;
using testing::MultilingualFolders;
using testing::ScopedSystemVersion;

// The log category that `log.messages` filters on; the manager's stream messages are expected
// under it.
constexpr const char* category = "NemotronMultilingualStreaming";

// The folder with every model bundle, requested under the name "everything" for 1120 ms chunks.
// The warm-up test uses the same 1120 as its chunk length.
fs::path everything() { return MultilingualFolders::shared("everything", 1120, MultilingualFolders::everything()); }

// Returns `items` followed by `more` in order, with no duplicate removed.
std::vector<std::string> with(std::vector<std::string> items, const std::vector<std::string>& more) {
    items.insert(items.end(), more.begin(), more.end());
    return items;
}

// Only element 0 is written, which fills the whole array for the shapes used here: {1, 1} for the
// token and {1} for its length.
std::shared_ptr<MLMultiArray> int32(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::make(std::move(shape), platform::ml::MLMultiArrayDataType::int32);
    array->setValue(0, value);
    return array;
}

// The stream state as values, to tell a change of content from none.
struct StateValues {
    // Copies of the element values. Snapshots from `inspect()` compare array pointers instead, so
    // a test can tell a refilled array from a replaced one.
    std::vector<float> cacheChannel, cacheTime, cacheLen, hState, cState;
    std::int32_t lastToken = 0;
    // The defaulted comparison compares each vector element by element, then `lastToken`.
    bool operator==(const StateValues&) const = default;
};

// Dereferences every state array, so the manager must have its states loaded; it is called only
// after `loadModels`.
StateValues values(const Manager& manager) {
    const auto view = manager.inspect();
    return {elements(*view.cacheChannel), elements(*view.cacheTime), elements(*view.cacheLen),
            elements(*view.hState),       elements(*view.cState),    view.lastToken};
}

// Counts a bundle's predictions without changing what they compute until
// the second: `ranOnce()` is true after exactly one prediction, which the
// first fault turns into a failure the caller must swallow or report.
struct PredictionCount {
    // The two faults watch the same bundle at call indices 0 and 1, so together they tell "no
    // call", "one call" and "more than one".
    explicit PredictionCount(const std::string& bundle) : first(bundle, 0), second(bundle, 1) {}
    bool ran() const { return first.fired(); }
    // `ran()` needs only the first call; `ranOnce()` also requires that no second call happened.
    bool ranOnce() const { return first.fired() && !second.fired(); }
    MLPredictionFault first;
    MLPredictionFault second;
};

TEST(StreamingNemotronMultilingualStreamState, TheForcedPrefixRunsTheBareDecoderOnceOnTheLanguageTag) {
    Manager manager(nullptr);
    manager.loadModels(everything());
    const auto before = manager.inspect();
    const LogCapture log;
    manager.setForcedPrefix(true);  // no language chosen: nothing to seed
    // With no language there is no tag to seed, so the last token stays blank.
    EXPECT_EQ(manager.inspect().lastToken, MultilingualModelSet::blankId);
    {
        // Index 0 of the decoder fails here, so the seeding step that `setLanguage` starts fails.
        // The scope ends the fault before the next call.
        const PredictionCount decoder("decoder.mlmodelc");
        manager.setLanguage("de");
        // The failed step is reported; the language and prompt stay set.
        EXPECT_TRUE(decoder.ranOnce());
    }
    // The prompt id was set before the seed failed, as log message 1 shows, and it survives the
    // failure.
    EXPECT_EQ(manager.promptId(), 2);
    EXPECT_EQ(manager.inspect().lastToken, MultilingualModelSet::blankId);
    // Same array pointer: the failed seed left the decoder state untouched.
    EXPECT_EQ(manager.inspect().hState, before.hState);
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);

    {
        // Only call index 1 is faulted. The seed's single decoder call is index 0 and runs
        // normally; a second call would fire this fault.
        const MLPredictionFault second("decoder.mlmodelc", 1);
        manager.setLanguage("de");
        EXPECT_FALSE(second.fired());  // one step only
    }
    const auto seeded = manager.inspect();
    EXPECT_EQ(seeded.lastToken, MultilingualModelSet::germanTagId);
    EXPECT_EQ(manager.detectedLanguage(), "de");  // before any audio
    // The states are the decoder's own answer to the tag from zero states.
    const auto expected = seeded.decoder->prediction(MLDictionaryFeatureProvider({
        {"token", int32({1, 1}, MultilingualModelSet::germanTagId)},
        {"token_length", int32({1}, 1)},
        {"h_in", before.hState},
        {"c_in", before.cState},
    }));
    // The seeded h and c states must equal, element for element, a direct prediction on the tag
    // token from the zero states captured before any seeding.
    EXPECT_EQ(elements(*seeded.hState), elements(*platform::ml::testing::arrayOf(*expected, "h_out")));
    EXPECT_EQ(elements(*seeded.cState), elements(*platform::ml::testing::arrayOf(*expected, "c_out")));

    // A code found through the prompt table's fallback has no tag of its own
    // spelling: the prompt is set, the seed skipped.
    manager.setLanguage("de_DE");
    // "de_DE" shares prompt 2 with "de", but the log shows the seed skipped for it.
    EXPECT_EQ(manager.promptId(), 2);
    // Turning the prefix off keeps the seeded state for the next chunk.
    manager.setForcedPrefix(false);
    // Same pointer as after the seed: disabling the prefix neither reseeds nor clears the state.
    EXPECT_EQ(manager.inspect().hState, seeded.hState);
    EXPECT_EQ(manager.inspect().lastToken, MultilingualModelSet::germanTagId);
    manager.setForcedPrefix(true);
    // Re-enabling the prefix logs another skip for "de_DE"; clearing the language then sets prompt
    // 0, logged as "auto".
    manager.setLanguage(std::nullopt);

    const auto messages = log.messages(category);
    // Three messages from the failed attempt plus the eight listed below.
    ASSERT_EQ(messages.size(), 11u);
    EXPECT_EQ(messages[0], "Forced prefix enabled");
    EXPECT_EQ(messages[1], "Prompt id set to 2 for language de");
    // `rfind` at position 0 is a starts-with check; the fault's error text follows the prefix.
    EXPECT_EQ(messages[2].rfind("Forced prefix seeding failed: ", 0), 0u) << messages[2];
    // The only error-level line is the failed seed.
    EXPECT_EQ(log.lines("error").size(), 1u);
    EXPECT_EQ(std::vector<std::string>(messages.begin() + 3, messages.end()),
              (std::vector<std::string>{
                  "Prompt id set to 2 for language de",
                  "Forced prefix: seeded decoder with lang-tag token id 38 for de",
                  "Prompt id set to 2 for language de_DE",
                  "Forced prefix: no lang-tag token for de_DE; skipping seed",
                  "Forced prefix disabled",
                  "Forced prefix enabled",
                  "Forced prefix: no lang-tag token for de_DE; skipping seed",
                  "Prompt id set to 0 for language auto",
              }));
}

// Only the fused argmax decode model is present here, with no separate decoder, and the shown
// expectations require that no seed happens.
TEST(StreamingNemotronMultilingualStreamState, FusedModelsAloneSeedNothing) {
    Manager manager(nullptr);
    manager.loadModels(MultilingualFolders::shared(
        "argmax-only", 1120, with(MultilingualFolders::minimal(), {"decoder_joint_argmax.mlmodelc"})));
    // The language is set before the capture starts, so only the enabling message is captured.
    manager.setLanguage("ja");
    const LogCapture log;
    manager.setForcedPrefix(true);
    EXPECT_EQ(log.messages(category), std::vector<std::string>{"Forced prefix enabled"});
    EXPECT_EQ(manager.inspect().lastToken, MultilingualModelSet::blankId);
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
}

TEST(StreamingNemotronMultilingualStreamState, LoadingResetsThePromptAndKeepsTheLanguageForTheNextSeed) {
    Manager manager(nullptr);
    manager.setLanguage("ja");
    manager.setForcedPrefix(true);
    // Prompt 77 and the prefix are set before any load; the load replaces the prompt but keeps the
    // prefix flag and the language.
    manager.setPromptId(77);
    manager.loadModels(everything());
    EXPECT_EQ(manager.promptId(), 0);  // the model's default
    EXPECT_TRUE(manager.forcedPrefixEnabled());
    EXPECT_EQ(manager.inspect().currentLanguageCode, "ja");
    EXPECT_EQ(manager.inspect().lastToken, MultilingualModelSet::blankId);  // not seeded by the load
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);

    // The reset seeds from the language that the load kept, "ja".
    manager.reset();
    EXPECT_EQ(manager.inspect().lastToken, MultilingualModelSet::japaneseTagId);
    EXPECT_EQ(manager.detectedLanguage(), "ja");
    EXPECT_EQ(manager.promptId(), 0);  // a reset leaves the prompt alone
    manager.setLanguage("ja");
    // Choosing the language again sets its own prompt, 3, which the reset did not do.
    EXPECT_EQ(manager.promptId(), 3);
}

// One warm-up scenario. `items` is the folder's bundle list. Each bundle in `run` must predict
// exactly once and each in `notRun` never. `split` would pick the split encoder pieces and the
// split chunk length.
struct WarmupCase {
    std::string name;
    std::vector<std::string> items;
    std::vector<std::string> run;
    std::vector<std::string> notRun;
    bool split = false;
};

TEST(StreamingNemotronMultilingualStreamState, WarmupRunsEachModelTheDecodeUsesOnceAndChangesNothing) {
    // The test runs under system version 15 for its whole scope.
    const ScopedSystemVersion version(15);
    const auto minimal = MultilingualFolders::minimal();
    const std::vector<WarmupCase> cases{
        {"stateful encoder, argmax model and batched joint",
         MultilingualFolders::everything(),
         {"encoder_v2.mlmodelc", "decoder_joint_argmax.mlmodelc", "joint_noencproj_batched.mlmodelc"},
         {"decoder.mlmodelc", "joint.mlmodelc"}},
        {"noencproj with the bare pair: the pair runs, noencproj never",
         with(minimal, {"decoder_joint_noencproj.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                        "joint_noencproj_batched.mlmodelc"}),
         {"encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "joint_noencproj_batched.mlmodelc"},
         {"decoder_joint_noencproj.mlmodelc"}},
        {"decoder_joint alone",
         with(minimal, {"decoder_joint.mlmodelc"}),
         {"encoder.mlmodelc", "decoder_joint.mlmodelc"},
         {}},
    };
    for (const WarmupCase& c : cases) {
        SCOPED_TRACE(c.name);
        Manager manager(nullptr);
        const int chunkMs = c.split ? MultilingualModelSet::splitChunkMs : 1120;
        // The folder is named after `c.run[1]`, which differs in each case, so every case gets its
        // own folder. Each `run` list needs at least two entries.
        manager.loadModels(MultilingualFolders::shared("warmup-" + c.run[1], chunkMs, c.items),
                           c.split ? std::optional<fs::path>(MultilingualFolders::splitPieces()) : std::nullopt);
        const auto before = manager.inspect();
        const StateValues state = values(manager);

        // Every prediction fails here: the warm-up swallows them all and
        // still completes.
        std::map<std::string, std::unique_ptr<PredictionCount>> counts;
        // A `PredictionCount` faults each bundle's first call, so every listed bundle's single
        // warm-up prediction throws, and the warm-up must still log completion.
        for (const auto& bundle : c.run) counts[bundle] = std::make_unique<PredictionCount>(bundle);
        for (const auto& bundle : c.notRun) counts[bundle] = std::make_unique<PredictionCount>(bundle);
        const LogCapture log;
        manager.warmup();
        for (const auto& bundle : c.run) EXPECT_TRUE(counts[bundle]->ranOnce()) << bundle;
        for (const auto& bundle : c.notRun) EXPECT_FALSE(counts[bundle]->ran()) << bundle;
        EXPECT_EQ(log.messages(category), std::vector<std::string>{"Model warm-up complete"});
        // Destroying the counts removes their faults, so the second warm-up runs every prediction
        // for real.
        counts.clear();

        manager.warmup();  // and with every prediction running
        const auto after = manager.inspect();
        // Both by value and by pointer, the warm-up leaves the caches, decoder states and encoder
        // state as loading left them.
        EXPECT_EQ(values(manager), state);
        EXPECT_EQ(after.cacheChannel, before.cacheChannel);
        EXPECT_EQ(after.hState, before.hState);
        EXPECT_EQ(after.encoderState, before.encoderState);
    }

    // Without encoder and states there is nothing to warm.
    Manager fresh(nullptr);
    const LogCapture log;
    fresh.warmup();
    EXPECT_TRUE(log.messages(category).empty());
}

TEST(StreamingNemotronMultilingualStreamState, ResetStartsANewStreamAndCleanupReleasesAllButTheFusedModels) {
    const ScopedSystemVersion version(15);
    Manager manager(nullptr);
    manager.loadModels(everything());
    manager.setLanguage("en");
    manager.setForcedPrefix(true);
    const auto loaded = manager.inspect();
    ASSERT_TRUE(loaded.encoderState);

    manager.reset();
    const auto reset = manager.inspect();
    // `NE` on pointers: the reset allocates new cache arrays and a new encoder state instead of
    // refilling the old ones.
    EXPECT_NE(reset.cacheChannel, loaded.cacheChannel);  // fresh caches and state
    EXPECT_NE(reset.encoderState, loaded.encoderState);
    // A fresh stream's cache length starts at 1.
    EXPECT_EQ(reset.cacheLen->value(0), 1);
    EXPECT_EQ(reset.lastToken, MultilingualModelSet::englishTagId);  // seeded again
    EXPECT_EQ(manager.detectedLanguage(), "en");
    EXPECT_EQ(manager.lastDecodeStats(), Manager::DecodeStats{});
    // Prompt 1 came from `setLanguage("en")`; the reset left it as it was.
    EXPECT_EQ(manager.promptId(), 1);
    // The fused argmax model is the same object after the reset.
    EXPECT_EQ(reset.decoderJointArgmax, loaded.decoderJointArgmax);

    const LogCapture log;
    manager.cleanup();
    const auto cleaned = manager.inspect();
    // Cleanup drops the encoder, decoder, joint, tokenizer, mel extractors and every stream state.
    EXPECT_FALSE(cleaned.encoder || cleaned.decoder || cleaned.joint || cleaned.tokenizer || cleaned.hasMelExtractors);
    EXPECT_FALSE(cleaned.cacheChannel || cleaned.cacheTime || cleaned.cacheLen || cleaned.hState || cleaned.cState);
    // The fused models, their prediction options and the token-length buffer survive cleanup.
    EXPECT_EQ(cleaned.decoderJointArgmax, loaded.decoderJointArgmax);
    EXPECT_EQ(cleaned.jointNoEncProjBatched, loaded.jointNoEncProjBatched);
    EXPECT_EQ(cleaned.decoderJointArgmaxPredictionOptions, loaded.decoderJointArgmaxPredictionOptions);
    EXPECT_TRUE(cleaned.tokenLenBuf);
    EXPECT_EQ(log.messages(category).back(), "StreamingNemotronMultilingualAsrManager resources cleaned up");
    // The prefix flag and the language survive cleanup, so a reload seeds from them again.
    EXPECT_TRUE(manager.forcedPrefixEnabled());
    EXPECT_EQ(manager.inspect().currentLanguageCode, "en");

    manager.loadModels(everything());
    EXPECT_TRUE(manager.inspect().encoder && manager.inspect().hState);
}

}  // namespace
}  // namespace sonvex
