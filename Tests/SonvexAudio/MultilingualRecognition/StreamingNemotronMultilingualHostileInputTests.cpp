// The multilingual recogniser driven as a hostile caller would drive it:
// audio that is no sound at every audio entry, and shared model sets that
// are missing a part or cannot be adopted. Each is refused with its exact
// error before anything changes, and the stream it interrupted then reads a
// tone script back exactly as one uninterrupted call does.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/SharedNemotronMultilingualModels.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualEncoder.hpp"
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualDecodeRuns.hpp"
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualFolders.hpp"
#include "Tests/Support/MultilingualSets/MultilingualToneStream.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using korvane::tools::MultilingualModelSet;
using testing::MultilingualFolders;

// The single-encoder folder with every decode model, as the stream tests
// use it (the same folder, written once per process).
fs::path folder() {
    std::vector<std::string> items = MultilingualFolders::minimal();
    for (const std::string& model : MultilingualModelSet::decodeModels()) items.push_back(model + ".mlmodelc");
    return MultilingualFolders::shared("stream-single", 1120, items);
}

using testing::Transcript;

Transcript finish(Manager& manager) {
    auto [text, timings] = manager.finishWithTokenTimings();
    return {std::move(text), std::move(timings)};
}

korvane::test::ToneScript script(std::uint64_t seed) {
    korvane::test::ToneScriptOptions options;
    options.minSamples = 120000;
    options.maxSamples = 160000;
    options.minTokens = 12;
    options.maxPause = 1.5;
    return korvane::test::randomToneScript(seed, MultilingualModelSet::scriptSlots(), options);
}

// The spoken ids without language tags, as the timings carry them.
std::vector<std::int64_t> spokenIds(const korvane::tone::ToneUtterance& utterance) {
    std::vector<std::int64_t> ids;
    for (const std::int64_t id : korvane::test::multilingual::truthOf(utterance).ids)
        if (!MultilingualModelSet::pieces().at(id).starts_with("<")) ids.push_back(id);
    return ids;
}

std::vector<std::int64_t> idsOf(const Transcript& transcript) {
    std::vector<std::int64_t> ids;
    for (const TokenTiming& timing : transcript.timings) ids.push_back(timing.tokenId);
    return ids;
}

// What a refused call must leave as it was.
struct StreamMark {
    std::int64_t bufferedSamples, audioBufferOffset, processedChunks, absoluteFrameBase;
    std::vector<std::int64_t> tokens;
    bool operator==(const StreamMark&) const = default;
};

StreamMark markOf(const Manager& manager) {
    const auto view = manager.inspectStream();
    return {view.bufferedSamples, view.audioBufferOffset, view.processedChunks, view.absoluteFrameBase,
            view.accumulatedTokenIds};
}

template <class Error, class Call>
void expectRefused(Call&& call, const std::string& message, const std::function<bool(const Error&)>& kindMatches) {
    try {
        call();
        ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
        EXPECT_TRUE(kindMatches(error));
        EXPECT_EQ(std::string(error.what()), message);
    }
}

TEST(StreamingNemotronMultilingualHostileInput, AudioThatIsNoSoundIsRefusedAtEveryEntryAndTheStreamGoesOn) {
    const auto spoken = script(31);
    SCOPED_TRACE(spoken.description());
    const std::vector<float>& samples = spoken.utterance.samples;
    Manager fresh(nullptr);
    fresh.loadModels(folder());
    fresh.process(samples);
    const Transcript reference = finish(fresh);
    ASSERT_EQ(idsOf(reference), spokenIds(spoken.utterance));

    Manager manager(nullptr);
    manager.loadModels(folder());
    // Mid-way through a chunk, with chunks already decoded.
    const std::size_t split = samples.size() / 3 + 1001;
    const std::span<const float> head = std::span(samples).first(split);
    const std::span<const float> rest = std::span(samples).subspan(split);
    manager.process(head);
    const StreamMark before = markOf(manager);
    ASSERT_GT(before.processedChunks, 0);

    const float onePast = std::nextafter(kMaximumSampleMagnitude, std::numeric_limits<float>::infinity());
    struct Row {
        const char* name;
        float value;
        std::size_t every;  // 0: one sample a third of the way in
    };
    const std::vector<Row> rows{{"NaN", std::numeric_limits<float>::quiet_NaN(), 0},
                                {"+inf", std::numeric_limits<float>::infinity(), 0},
                                {"-inf", -std::numeric_limits<float>::infinity(), 0},
                                {"-1e30", -1e30f, 0},
                                {"just past the bound", onePast, 0},
                                {"NaN every 7th sample", std::numeric_limits<float>::quiet_NaN(), 7}};
    const std::string message = ASRError::unusableAudioData().what();
    const auto invalidAudio = [](const ASRError& error) { return error.kind() == ASRError::Kind::invalidAudioData; };
    for (const Row& row : rows) {
        std::vector<float> poisoned(rest.begin(), rest.end());
        if (row.every == 0) {
            poisoned[poisoned.size() / 3] = row.value;
        } else {
            for (std::size_t at = 0; at < poisoned.size(); at += row.every) poisoned[at] = row.value;
        }
        const platform::PCMBuffer buffer = platform::PCMBuffer::mono(poisoned, 16000);
        const std::vector<std::pair<const char*, std::function<void()>>> entries{
            {"process(samples)", [&] { manager.process(poisoned); }},
            {"process(buffer)", [&] { manager.process(buffer); }},
            {"appendAudio", [&] { manager.appendAudio(buffer); }},
        };
        for (const auto& [entry, call] : entries) {
            SCOPED_TRACE(std::string(entry) + ", " + row.name);
            expectRefused<ASRError>(call, message, invalidAudio);
            EXPECT_EQ(markOf(manager), before);
        }
    }

    // A partial callback that throws ends the call after the chunk it was
    // told of; the chunks still buffered are decoded by the next call.
    const std::size_t half = rest.size() / 2;
    manager.setPartialCallback([](const std::string&) { throw std::runtime_error("callback failed"); });
    try {
        manager.process(rest.first(half));
        ADD_FAILURE() << "no partial published";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "callback failed");
    }
    manager.setPartialCallback([](const std::string&) {});
    manager.process(rest.subspan(half));
    EXPECT_EQ(finish(manager), reference);
}

TEST(StreamingNemotronMultilingualHostileInput, ASharedSetThatCannotServeIsRefusedBeforeAnythingChanges) {
    const SharedNemotronMultilingualModels set = Manager::preloadShared(folder());
    const auto spoken = script(32);
    SCOPED_TRACE(spoken.description());
    const std::vector<float>& samples = spoken.utterance.samples;
    Manager fresh(nullptr);
    fresh.loadFromShared(set);
    fresh.process(samples);
    const Transcript reference = finish(fresh);
    ASSERT_EQ(idsOf(reference), spokenIds(spoken.utterance));

    struct Row {
        const char* name;
        std::function<void(SharedNemotronMultilingualModels&)> damage;
        std::string message;
    };
    const std::string missing = "ASR processing failed: The shared model set has no ";
    const std::string invalid = "ASR processing failed: Invalid multilingual metadata.json format: ";
    const std::vector<Row> rows{
        {"default record", [](SharedNemotronMultilingualModels& s) { s = {}; }, missing + "encoder"},
        {"no encoder", [](SharedNemotronMultilingualModels& s) { s.encoder.reset(); }, missing + "encoder"},
        {"no tokenizer", [](SharedNemotronMultilingualModels& s) { s.tokenizer.reset(); }, missing + "tokenizer"},
        {"no configuration", [](SharedNemotronMultilingualModels& s) { s.mlConfiguration.reset(); },
         missing + "model configuration"},
        {"no decode path",
         [](SharedNemotronMultilingualModels& s) {
             s.decoderJoint.reset();
             s.decoderJointArgmax.reset();
             s.decoderJointNoEncProj.reset();
             s.joint.reset();
         },
         missing + "decode path: a fused decoder_joint or both bare decoder and joint"},
        {"caches that cannot be allocated",
         [](SharedNemotronMultilingualModels& s) {
             s.config.cacheChannelShape = {1, 4, 1048576, 1048576};
         },
         "ASR processing failed: cache_channel_shape [1, 4, 1048576, 1048576] holds more than 67108864 elements"},
        // A cache at the bound passes; a decoder state one past it is refused.
        {"a state one past the bound",
         [](SharedNemotronMultilingualModels& s) {
             s.config.cacheTimeShape = {1, 1, 8192, 8192};
             s.config.decoderLayers = 2;
             s.config.decoderHidden = (1 << 25) + 1;
         },
         "ASR processing failed: decoder_hidden [2, 1, 33554433] holds more than 67108864 elements"},
        // A configuration changed after the set was loaded meets the rules
        // of a model folder's own file, before any array is sized from it:
        // a cache dimension below 1 is refused by name, not by the runtime.
        {"a negative cache dimension",
         [](SharedNemotronMultilingualModels& s) {
             s.config.cacheTimeShape = {1, -24, 1024, 8};
         },
         invalid + "cache_time_shape"},
        // Another token's id as the blank would read every frame as that
        // token; a chunk past the encoder input would lose its last frames;
        // a band count past the FFT would size a filter bank from it.
        {"a blank that is another token", [](SharedNemotronMultilingualModels& s) { s.config.blankIdx = 3; },
         invalid + "blank_idx"},
        {"a chunk one past the encoder input",
         [](SharedNemotronMultilingualModels& s) {
             s.config.chunkMelFrames = s.config.totalMelFrames - s.config.preEncodeCache + 1;
         },
         invalid + "chunk_mel_frames"},
        {"mel bands one past the FFT", [](SharedNemotronMultilingualModels& s) { s.config.melFeatures = 258; },
         invalid + "mel_features"},
        {"mel bands of 2^31 - 1", [](SharedNemotronMultilingualModels& s) { s.config.melFeatures = 2147483647; },
         invalid + "mel_features"},
        {"a negative prompt id", [](SharedNemotronMultilingualModels& s) { s.config.defaultPromptId = -1; },
         invalid + "default_prompt_id"},
    };

    // A recogniser that never had models stays without them; one in the
    // middle of a stream keeps its models, configuration and stream.
    Manager bare(nullptr);
    const auto bareConfiguration = bare.mlConfiguration();
    Manager manager(nullptr);
    manager.loadFromShared(set);
    const std::size_t split = samples.size() / 3 + 777;
    manager.process(std::span(samples).first(split));
    const StreamMark before = markOf(manager);
    const Manager::Inspection models = manager.inspect();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SharedNemotronMultilingualModels damaged = set;
        row.damage(damaged);
        for (Manager* target : {&bare, &manager}) {
            expectRefused<ASRError>(
                [&] { target->loadFromShared(damaged); }, row.message,
                [](const ASRError& error) { return error.kind() == ASRError::Kind::processingFailed; });
        }
        EXPECT_EQ(bare.inspect().encoder, nullptr);
        EXPECT_EQ(bare.mlConfiguration(), bareConfiguration);
        EXPECT_EQ(markOf(manager), before);
        const Manager::Inspection after = manager.inspect();
        EXPECT_EQ(after.encoder, models.encoder);
        EXPECT_EQ(after.decoderJointArgmax, models.decoderJointArgmax);
        EXPECT_EQ(after.tokenizer, models.tokenizer);
        EXPECT_EQ(after.cacheChannel, models.cacheChannel);
        EXPECT_EQ(after.hState, models.hState);
        EXPECT_EQ(manager.config(), set.config);
        EXPECT_EQ(manager.mlConfiguration(), set.mlConfiguration);
    }
    expectRefused<ASRError>([&] { bare.process(samples); }, ASRError::notInitialized().what(),
                            [](const ASRError& error) { return error.kind() == ASRError::Kind::notInitialized; });

    manager.process(std::span(samples).subspan(split));
    EXPECT_EQ(finish(manager), reference);
}

}  // namespace
}  // namespace sonvex
