// The multilingual tone set read back without the recogniser: seeded random
// scripts through the single and the stateful encoder at every chunk
// length, every decode model agreeing at every step, and the set's test
// tones (language tags with a forced prefix, the weak tone, the tone heard
// only from fresh caches).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/MultilingualSets/MultilingualToneStream.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"

namespace korvane::test::multilingual {
namespace {

namespace fs = std::filesystem;
using tone::ToneSynthesiser;
using tools::MultilingualModelSet;

const auto& vocabulary() { return MultilingualModelSet::vocabulary(); }

tone::ToneUtterance spoken(const std::vector<std::string>& pieces, std::int64_t leadingSamples = 0) {
    tone::ToneSpeechOptions options;
    options.leadingSilence += static_cast<double>(leadingSamples) / tone::sampleRate;
    return ToneSynthesiser::speakPieces(vocabulary(), pieces, options);
}

nlohmann::json readJson(const fs::path& file) { return nlohmann::json::parse(std::ifstream(file)); }

TEST(MultilingualModelSet, ServedAndLocalFoldersHoldTheirItems) {
    const fs::path repository = builtRoot() / "nemotron-multilingual";
    for (const int chunkMs : MultilingualModelSet::chunkLengths) {
        for (const bool latin : {true, false}) {
            const fs::path served =
                repository / MultilingualModelSet::familyFolder(latin) / MultilingualModelSet::chunkFolder(chunkMs);
            for (const std::string& item : MultilingualModelSet::variantItems()) {
                EXPECT_TRUE(fs::exists(served / item)) << served / item;
                EXPECT_TRUE(fs::exists(variantFolder(chunkMs, latin) / item));
            }
            EXPECT_TRUE(fs::exists(served / "joint.mlpackage"));
            EXPECT_FALSE(fs::exists(served / "encoder_v2.mlmodelc"));
            EXPECT_TRUE(fs::exists(variantFolder(chunkMs, latin) / "encoder_v2.mlmodelc"));
            const auto metadata = readJson(served / "metadata.json");
            EXPECT_EQ(metadata["chunk_ms"], chunkMs);
            EXPECT_EQ(metadata["chunk_mel_frames"], chunkMs / 10);
            EXPECT_EQ(metadata["total_mel_frames"], chunkMs / 10 + 9);
        }
        EXPECT_TRUE(
            fs::exists(repository / "encoder-v2" / MultilingualModelSet::chunkFolder(chunkMs) / "encoder_v2.mlmodelc"));
    }
    for (const std::string& piece : MultilingualModelSet::splitPieces()) {
        EXPECT_TRUE(fs::exists(repository / "encoder-split/2240ms" / (piece + ".mlmodelc")));
        EXPECT_TRUE(fs::exists(splitFolder() / (piece + ".mlmodelc")));
    }
    const auto tokenizer = readJson(variantFolder(560) / "tokenizer.json");
    EXPECT_EQ(tokenizer["40"], "<blank>");
    EXPECT_EQ(tokenizer["37"], "<en>");
    EXPECT_EQ(tokenizer["6"], "\u2581n");
}

TEST(MultilingualModelSet, WrittenFoldersHoldExactlyTheirItemsAndRefuseUnknownOnes) {
    platform::ml::testing::ScratchFolder scratch;
    tools::MultilingualSetOptions options;
    options.duplicateBlankId = 36;
    MultilingualModelSet::writeFolder(scratch / "argmax", 1120,
                                      {"metadata.json", "tokenizer.json", "decoder_joint_argmax.mlpackage"}, options);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch / "argmax")) names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"metadata.json", "tokenizer.json", "decoder_joint_argmax.mlpackage"}));
    EXPECT_EQ(readJson(scratch / "argmax/tokenizer.json")["36"], "<blank>");
    EXPECT_THROW(MultilingualModelSet::writeFolder(scratch / "bad", 1120, {"encoder_v3.mlmodelc"}),
                 tone::ToneSpeechError);
    EXPECT_THROW(MultilingualModelSet::writeFolder(scratch / "bad", 800, {"metadata.json"}), tone::ToneSpeechError);
    EXPECT_FALSE(fs::exists(scratch / "bad"));
}

TEST(MultilingualModelSet, RandomScriptsReadBackThroughEveryEncoderAndDecodeModel) {
    for (const int chunkMs : MultilingualModelSet::chunkLengths) {
        SCOPED_TRACE(chunkMs);
        const ToneStream stream(variantFolder(chunkMs, chunkMs != 1120));
        for (const std::uint64_t seed : {5u, 6u}) {
            ToneScriptOptions options;
            options.maxSamples = 160000;
            options.minSamples = 100000;
            options.minTokens = 15;
            options.maxPause = 2.0;
            const auto script = randomToneScript(seed + static_cast<std::uint64_t>(chunkMs),
                                                 MultilingualModelSet::scriptSlots(), options);
            SCOPED_TRACE(script.description());
            const Heard truth = truthOf(script.utterance);
            EXPECT_EQ(stream.decode(script.utterance.samples, stream.singleEncoder()), truth);
            EXPECT_EQ(stream.decode(script.utterance.samples, stream.statefulEncoder(), {.promptId = 2}), truth);
        }
    }
}

TEST(MultilingualModelSet, TagsPassThroughTheDecoderSoAForcedPrefixLosesNothing) {
    const ToneStream stream(variantFolder(560));
    const auto mixed =
        spoken({"<en>", "\u2581the", "\u2581cat", "<de>", "\u2581der", "\u2581und", "<ja>", "\u2581\u6771\u4eac"});
    EXPECT_EQ(stream.decode(mixed.samples, stream.singleEncoder()), truthOf(mixed));

    const auto german = spoken({"\u2581der", "\u2581und", "s", "\u2581der"});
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
    for (std::size_t index = withoutWeak.ids.size(); index-- > 0;) {
        if (withoutWeak.ids[index] != MultilingualModelSet::weakTokenId) continue;
        withoutWeak.ids.erase(withoutWeak.ids.begin() + static_cast<std::ptrdiff_t>(index));
        withoutWeak.frames.erase(withoutWeak.frames.begin() + static_cast<std::ptrdiff_t>(index));
    }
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
    const auto early = spoken({"\u2581echo", "\u2581the", "\u2581echo"});
    EXPECT_EQ(stream.decode(early.samples, stream.singleEncoder()), truthOf(early));

    // Three chunks in, "cache_len" is 4: the tone reads as silence and the
    // words around it stay.
    const auto late = spoken({"\u2581the", "\u2581echo", "\u2581big"}, 3 * stream.chunkSamples());
    Heard expected = truthOf(late);
    expected.ids.erase(expected.ids.begin() + 1);
    expected.frames.erase(expected.frames.begin() + 1);
    EXPECT_EQ(stream.decode(late.samples, stream.singleEncoder()), expected);
    EXPECT_EQ(stream.decode(late.samples, stream.statefulEncoder()), expected);
}

}  // namespace
}  // namespace korvane::test::multilingual
