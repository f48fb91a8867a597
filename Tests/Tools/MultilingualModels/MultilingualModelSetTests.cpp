// The multilingual tone set read back without the recogniser: seeded random
// scripts through the single and the stateful encoder at every chunk
// length, every decode model agreeing at every step, and the set's test
// tones (language tags with a forced prefix, the weak tone, the tone heard
// only from fresh caches).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/NetworkDownloader.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/MultilingualSets/MultilingualToneStream.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"

namespace korvane::test::multilingual {
namespace {

namespace fs = std::filesystem;
using tone::ToneSynthesiser;
using tools::MultilingualModelSet;

// Every utterance in these tests is spoken in the set's own vocabulary.
const auto& vocabulary() { return MultilingualModelSet::vocabulary(); }

// leadingSamples is converted to seconds by tone::sampleRate and added on top of the default
// lead-in.
tone::ToneUtterance spoken(const std::vector<std::string>& pieces, std::int64_t leadingSamples = 0) {
    tone::ToneSpeechOptions options;
    options.leadingSilence += static_cast<double>(leadingSamples) / tone::sampleRate;
    return ToneSynthesiser::speakPieces(vocabulary(), pieces, options);
}

nlohmann::json readJson(const fs::path& file) { return nlohmann::json::parse(std::ifstream(file)); }

TEST(MultilingualModelSet, ServedAndLocalFoldersHoldTheirItems) {
    const fs::path repository = builtRoot() / "nemotron-multilingual";
    // For each chunk length and both families, the served repository folder and the local variant
    // folder must each hold every variant item.
    for (const int chunkMs : MultilingualModelSet::chunkLengths) {
        for (const bool latin : {true, false}) {
            const fs::path served =
                repository / MultilingualModelSet::familyFolder(latin) / MultilingualModelSet::chunkFolder(chunkMs);
            for (const std::string& item : MultilingualModelSet::variantItems()) {
                EXPECT_TRUE(fs::exists(served / item)) << served / item;
                EXPECT_TRUE(fs::exists(variantFolder(chunkMs, latin) / item));
            }
            // Served folders keep the joint as a package and leave encoder_v2 to the
            // encoder-v2/<chunk> folder, while local folders carry encoder_v2 directly.
            EXPECT_TRUE(fs::exists(served / "joint.mlpackage"));
            EXPECT_FALSE(fs::exists(served / "encoder_v2.mlmodelc"));
            EXPECT_TRUE(fs::exists(variantFolder(chunkMs, latin) / "encoder_v2.mlmodelc"));
            const auto metadata = readJson(served / "metadata.json");
            // The metadata counts 10 ms mel frames: 560 ms gives 56 chunk frames and 65 frames in
            // total, nine more than the chunk.
            EXPECT_EQ(metadata["chunk_ms"], chunkMs);
            EXPECT_EQ(metadata["chunk_mel_frames"], chunkMs / 10);
            EXPECT_EQ(metadata["total_mel_frames"], chunkMs / 10 + 9);
        }
        EXPECT_TRUE(
            fs::exists(repository / "encoder-v2" / MultilingualModelSet::chunkFolder(chunkMs) / "encoder_v2.mlmodelc"));
    }
    // The split encoder pieces exist only at 2240 ms, both served and local.
    for (const std::string& piece : MultilingualModelSet::splitPieces()) {
        EXPECT_TRUE(fs::exists(repository / "encoder-split/2240ms" / (piece + ".mlmodelc")));
        EXPECT_TRUE(fs::exists(splitFolder() / (piece + ".mlmodelc")));
    }
    // Tokenizer keys are id strings, and the blank sits at id 40.
    const auto tokenizer = readJson(variantFolder(560) / "tokenizer.json");
    EXPECT_EQ(tokenizer["40"], "<blank>");
    EXPECT_EQ(tokenizer["37"], "<en>");
    EXPECT_EQ(tokenizer["6"], "\u2581n");
}

TEST(MultilingualModelSet, AServedVariantDownloadsWithoutPackagesAndReadsBack) {
    platform::ml::testing::ScratchFolder scratch;
    // Offline mode is off for the test's scope, so the hub downloads from the loopback registry
    // that serves the built repository.
    const sonvex::testing::ScopedOfflineMode online{false};
    sonvex::testing::ServedRegistry registry;
    registry.serveFolder(sonvex::Repo::nemotronMultilingual, builtRoot() / "nemotron-multilingual");
    const fs::path root = scratch / "nemotron-multilingual";
    // The filter returns true for any path containing .mlpackage; the loop after the downloads
    // checks that no such file arrived.
    const auto noPackages = [](std::string_view path) { return path.find(".mlpackage") != std::string_view::npos; };
    sonvex::ModelHub::downloadSubdirectory(sonvex::Repo::nemotronMultilingual, "multilingual/1120ms", root, {}, {},
                                           noPackages);
    sonvex::ModelHub::downloadSubdirectory(sonvex::Repo::nemotronMultilingual, "encoder-v2/1120ms", root, {}, {},
                                           noPackages);
    const fs::path folder = root / "multilingual/1120ms";
    for (const auto& entry : fs::recursive_directory_iterator(root))
        EXPECT_NE(entry.path().extension(), ".mlpackage") << entry.path();
    // Moving the encoder from encoder-v2/1120ms into the variant folder gives the same layout the
    // local variant folders have.
    fs::rename(root / "encoder-v2/1120ms/encoder_v2.mlmodelc", folder / "encoder_v2.mlmodelc");

    const ToneStream stream(folder);
    // Seed 77 fixes the script, and its description is traced so a failure can be reproduced.
    const auto script = randomToneScript(77, MultilingualModelSet::scriptSlots());
    SCOPED_TRACE(script.description());
    EXPECT_EQ(stream.decode(script.utterance.samples, stream.statefulEncoder()), truthOf(script.utterance));
}

TEST(MultilingualModelSet, WrittenFoldersHoldExactlyTheirItemsAndRefuseUnknownOnes) {
    platform::ml::testing::ScratchFolder scratch;
    tools::MultilingualSetOptions options;
    // duplicateBlankId also writes <blank> at id 36, which the written tokenizer is checked for.
    options.duplicateBlankId = 36;
    MultilingualModelSet::writeFolder(scratch / "argmax", 1120,
                                      {"metadata.json", "tokenizer.json", "decoder_joint_argmax.mlpackage"}, options);
    std::set<std::string> names;
    // Only the named items may be written: the folder must hold exactly these three and nothing
    // more.
    for (const auto& entry : fs::directory_iterator(scratch / "argmax")) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"metadata.json", "tokenizer.json", "decoder_joint_argmax.mlpackage"}));
    EXPECT_EQ(readJson(scratch / "argmax/tokenizer.json")["36"], "<blank>");

    // Departures for the decode paths' tests: half-precision logits and
    // projection, a batched joint of 8 frames, a joint that never says blank.
    tools::MultilingualSetOptions departures;
    departures.logitsType = platform::ml::MLMultiArrayDataType::float16;
    departures.encoderProjType = platform::ml::MLMultiArrayDataType::float16;
    departures.batchedFrames = 8;
    departures.neverBlank = true;
    MultilingualModelSet::writeFolder(scratch / "departures", 560,
                                      {"encoder.mlmodelc", "joint.mlmodelc", "joint_noencproj_batched.mlmodelc"},
                                      departures);
    // Reads one output's array constraint straight from the loaded bundle's description.
    const auto output = [&](const char* model, const char* name) {
        return *platform::ml::MLModel::load(scratch / "departures" / model)
                    ->modelDescription()
                    .outputDescriptionsByName.at(name)
                    .multiArrayConstraint;
    };
    EXPECT_EQ(output("encoder.mlmodelc", "encoder_proj").dataType, platform::ml::MLMultiArrayDataType::float16);
    // At 560 ms the projected encoder output is 1 x 7 x 640. The batched joint scores 8 frames at
    // once, with blankId + 1 columns per frame.
    EXPECT_EQ(output("encoder.mlmodelc", "encoder_proj").shape, (std::vector<std::int64_t>{1, 7, 640}));
    EXPECT_EQ(output("joint.mlmodelc", "logits").dataType, platform::ml::MLMultiArrayDataType::float16);
    EXPECT_EQ(output("joint_noencproj_batched.mlmodelc", "logits").shape,
              (std::vector<std::int64_t>{1, 8, 1, MultilingualModelSet::blankId + 1}));
    const auto joint = platform::ml::MLModel::load(scratch / "departures/joint.mlmodelc");
    // Fed one encoder frame and one decoder frame, the neverBlank joint's highest logit must not
    // be the blank's.
    const auto logits =
        joint
            ->prediction(platform::ml::MLDictionaryFeatureProvider(
                {{"encoder", platform::ml::MLMultiArray::make({1, 64, 1}, platform::ml::MLMultiArrayDataType::float32)},
                 {"decoder",
                  platform::ml::MLMultiArray::make({1, 640, 1}, platform::ml::MLMultiArrayDataType::float32)}}))
            ->featureValue("logits")
            ->multiArrayValue();
    std::vector<float> values(static_cast<std::size_t>(logits->count()));
    logits->copyToFloat32(values.data());
    EXPECT_NE(std::max_element(values.begin(), values.end()) - values.begin(), MultilingualModelSet::blankId);

    // An unknown item and a chunk length of 800 both throw ToneSpeechError, and neither call may
    // leave the target folder behind.
    EXPECT_THROW(MultilingualModelSet::writeFolder(scratch / "bad", 1120, {"encoder_v3.mlmodelc"}),
                 tone::ToneSpeechError);
    EXPECT_THROW(MultilingualModelSet::writeFolder(scratch / "bad", 800, {"metadata.json"}), tone::ToneSpeechError);
    EXPECT_FALSE(fs::exists(scratch / "bad"));
}

TEST(MultilingualModelSet, RandomScriptsReadBackThroughEveryEncoderAndDecodeModel) {
    for (const int chunkMs : MultilingualModelSet::chunkLengths) {
        SCOPED_TRACE(chunkMs);
        // Every chunk length except 1120 reads the latin family and 1120 reads the other, so both
        // families get decoded.
        const ToneStream stream(variantFolder(chunkMs, chunkMs != 1120));
        for (const std::uint64_t seed : {5u, 6u}) {
            ToneScriptOptions options;
            options.maxSamples = 160000;
            options.minSamples = 100000;
            options.minTokens = 15;
            options.maxPause = 2.0;
            // Adding chunkMs to the seed draws a different script for each chunk length.
            const auto script = randomToneScript(seed + static_cast<std::uint64_t>(chunkMs),
                                                 MultilingualModelSet::scriptSlots(), options);
            SCOPED_TRACE(script.description());
            const Heard truth = truthOf(script.utterance);
            // Both encoders must read back the exact ids and frames; the stateful run also passes
            // promptId 2.
            EXPECT_EQ(stream.decode(script.utterance.samples, stream.singleEncoder()), truth);
            EXPECT_EQ(stream.decode(script.utterance.samples, stream.statefulEncoder(), {.promptId = 2}), truth);
        }
    }
}

TEST(MultilingualModelSet, TagsPassThroughTheDecoderSoAForcedPrefixLosesNothing) {
    const ToneStream stream(variantFolder(560));
    // Language tags are spoken as tokens, and without a prefix they decode like any other token.
    const auto mixed =
        spoken({"<en>", "\u2581the", "\u2581cat", "<de>", "\u2581der", "\u2581und", "<ja>", "\u2581\u6771\u4eac"});
    EXPECT_EQ(stream.decode(mixed.samples, stream.singleEncoder()), truthOf(mixed));

    const auto german = spoken({"\u2581der", "\u2581und", "s", "\u2581der"});
    // With the German tag forced as prefix, German words decode just as they do without it.
    EXPECT_EQ(stream.decode(german.samples, stream.singleEncoder(), {.prefix = MultilingualModelSet::germanTagId}),
              truthOf(german));
    // The decoder was just fed the tag: spoken at once, it is not said
    // again; another tag is.
    const auto tagged = spoken({"<de>", "\u2581der", "<ja>"});
    Heard once = truthOf(tagged);
    once.ids.erase(once.ids.begin());
    once.frames.erase(once.frames.begin());
    EXPECT_EQ(stream.decode(tagged.samples, stream.singleEncoder(), {.prefix = MultilingualModelSet::germanTagId}),
              once);
}

TEST(MultilingualModelSet, TheWeakToneTrailsTheBlankUntilABoostLiftsIt) {
    const ToneStream stream(variantFolder(1120));
    const auto utterance = spoken({"\u2581the", "\u2581korvane", "\u2581city", "\u2581korvane"});
    Heard withoutWeak = truthOf(utterance);
    // Indices are walked downward so the ones still to visit stay valid after each erase; ids and
    // frames are erased together so they stay aligned.
    for (std::size_t index = withoutWeak.ids.size(); index-- > 0;) {
        if (withoutWeak.ids[index] != MultilingualModelSet::weakTokenId) continue;
        withoutWeak.ids.erase(withoutWeak.ids.begin() + static_cast<std::ptrdiff_t>(index));
        withoutWeak.frames.erase(withoutWeak.frames.begin() + static_cast<std::ptrdiff_t>(index));
    }
    // Unboosted, every burst of the weak tone loses to blank and is missing from the result.
    EXPECT_EQ(stream.decode(utterance.samples, stream.singleEncoder()), withoutWeak);
    // Less than the margin still loses; 4.5 speaks it once per burst.
    EXPECT_EQ(stream.decode(utterance.samples, stream.singleEncoder(),
                            {.boostedId = MultilingualModelSet::weakTokenId, .boost = 1.9f}),
              withoutWeak);
    EXPECT_EQ(stream.decode(utterance.samples, stream.singleEncoder(),
                            {.boostedId = MultilingualModelSet::weakTokenId, .boost = 4.5f}),
              truthOf(utterance));
}

TEST(MultilingualModelSet, TheFreshContextToneIsHeardOnlyFromFreshCaches) {
    const ToneStream stream(variantFolder(560));
    // At the start of the stream, the echo tone is heard.
    const auto early = spoken({"\u2581echo", "\u2581the", "\u2581echo"});
    EXPECT_EQ(stream.decode(early.samples, stream.singleEncoder()), truthOf(early));
    // From the stream's first sample on: the time before it is silence.
    tone::ToneSpeechOptions noLeadIn;
    noLeadIn.leadingSilence = 0.0;
    const auto atOnce = ToneSynthesiser::speakPieces(vocabulary(), {"\u2581echo", "\u2581a"}, noLeadIn);
    ASSERT_EQ(atOnce.truth.front().frame, 0);
    EXPECT_EQ(stream.decode(atOnce.samples, stream.singleEncoder()), truthOf(atOnce));

    // Three chunks in, "cache_len" is 4: the tone reads as silence and the
    // words around it stay.
    const auto late = spoken({"\u2581the", "\u2581echo", "\u2581big"}, 3 * stream.chunkSamples());
    // The lead-in grows by three chunks of samples. The expected result drops the token at index
    // 1, which is the echo.
    Heard expected = truthOf(late);
    expected.ids.erase(expected.ids.begin() + 1);
    expected.frames.erase(expected.frames.begin() + 1);
    EXPECT_EQ(stream.decode(late.samples, stream.singleEncoder()), expected);
    // The stateful encoder must drop the echo in the same way as the single one.
    EXPECT_EQ(stream.decode(late.samples, stream.statefulEncoder()), expected);
}

}  // namespace
}  // namespace korvane::test::multilingual
