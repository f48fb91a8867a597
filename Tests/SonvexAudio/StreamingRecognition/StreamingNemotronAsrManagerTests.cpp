// The English Nemotron recogniser on its tone sets: loading through the hub
// with the encoder probe and its recovery, the geometry of "metadata.json"
// and the built-in one, tone speech of seeded random scripts at every chunk
// length with the fused and the two-model decoder, buffers of any size,
// stream ends, and chunks that fail or meet outputs they cannot read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "CacheAwareToneSpeech.hpp"
#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingNemotronAsrManager.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/StreamingModels/StreamingModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include <nlohmann/json.hpp>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tone::ToneSynthesiser;
using korvane::tools::StreamingModelSet;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using namespace cache_aware_test;

// The tone vocabulary that the built Nemotron sets decode.
const auto& vocabulary() { return StreamingModelSet::nemotronVocabulary(); }

fs::path folderOf(NemotronChunkSize size) { return builtRoot() / folderName(repo(size)); }

// What a finished stream yields: the text, plus token ids and start times in order. The defaulted
// == lets whole results be compared at once.
struct Heard {
    std::string text;
    std::vector<std::int64_t> ids;
    std::vector<double> starts;
    bool operator==(const Heard&) const = default;
};

// Splits finishWithTokenTimings into a Heard. Each token must span exactly one 0.08 s frame and
// carry confidence 1.0. An empty tokenIds() afterwards shows that finishing clears the token list.
Heard finished(StreamingNemotronAsrManager& manager) {
    Heard result;
    auto [text, timings] = manager.finishWithTokenTimings();
    result.text = text;
    for (const TokenTiming& timing : timings) {
        result.ids.push_back(timing.tokenId);
        result.starts.push_back(timing.startTime);
        // Exact double equality: the end time must be computed as start + 0.08.
        EXPECT_EQ(timing.endTime, timing.startTime + 0.08);
        EXPECT_EQ(timing.confidence, 1.0f);
    }
    EXPECT_TRUE(manager.tokenIds().empty());
    return result;
}

// Feeds the samples, decoding after every buffer, then finishes.
Heard speak(StreamingNemotronAsrManager& manager, std::span<const float> samples, std::size_t bufferSize,
            bool wide = false) {
    // feed cuts the samples into bufferSize pieces, appends each one and processes after it.
    feed(
        samples, bufferSize, [&](const platform::PCMBuffer& buffer) { manager.appendAudio(buffer); },
        [&] { manager.processBufferedAudio(); }, wide);
    return finished(manager);
}

// Within a frame of the kit's truth frame: the set decides each frame beside
// the next one, a frame late.
void expectTimesNearTruth(const Heard& result, const korvane::tone::ToneUtterance& utterance) {
    // One start time per truth token. The ASSERT keeps the loop from indexing past the truth list.
    ASSERT_EQ(result.starts.size(), utterance.truth.size());
    for (std::size_t index = 0; index < result.starts.size(); ++index) {
        // Frame index times 0.08 s: frame 10 is 0.8 s, so a start anywhere from 0.72 to 0.88 s
        // passes. The 1e-9 absorbs rounding.
        const double truth = static_cast<double>(utterance.truth[index].frame) * 0.08;
        EXPECT_LE(std::abs(result.starts[index] - truth), 0.08 + 1e-9)
            << "token " << index << " at " << result.starts[index] << " s, spoken at " << truth << " s";
    }
}

// Rebuilds the text from ids independently of the recogniser. It joins the pieces, turns each "▁"
// into a space and trims leading spaces: "▁the", "▁cat", "s" gives "▁the▁cats", then " the cats",
// then "the cats". An id with no token adds nothing.
std::string textOf(const std::vector<std::int64_t>& ids) {
    std::string text;
    for (const auto id : ids)
        for (const auto& token : vocabulary().tokens())
            if (token.tokenId == id) text += token.piece;
    std::string spaced;
    for (std::size_t index = 0; index < text.size();) {
        if (text.compare(index, 3, "\u2581") == 0) {
            spaced += ' ';
            index += 3;
        } else {
            spaced += text[index++];
        }
    }
    // Only leading spaces are trimmed; an empty or all-space text gives "".
    const auto first = spaced.find_first_not_of(' ');
    return first == std::string::npos ? "" : spaced.substr(first);
}

class StreamingNemotronTest : public ::testing::Test {
protected:
    // Loads straight from a given folder, without the hub.
    std::unique_ptr<StreamingNemotronAsrManager> loaded(const fs::path& folder) {
        auto manager = std::make_unique<StreamingNemotronAsrManager>();
        manager->loadModels(folder);
        return manager;
    }

    platform::ml::testing::ScratchFolder scratch;
    testing::LogCapture log;
};

TEST_F(StreamingNemotronTest, EachChunkLengthLoadsThroughTheHubThenOffline) {
    // Every chunk size's repository is served online, and XDG_DATA_HOME points into this test's
    // scratch folder.
    testing::ServedRegistry registry;
    testing::ScopedOfflineMode online{false};
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (scratch / "data").string()};
    for (const auto size : allCases<NemotronChunkSize>()) registry.serveFolder(repo(size), folderOf(size));
    const auto utterance = ToneSynthesiser::speakPieces(vocabulary(), {"\u2581the", "\u2581cat", "s", "\u2581sat"});
    for (const auto size : allCases<NemotronChunkSize>()) {
        SCOPED_TRACE(rawValue(size));
        StreamingNemotronAsrManager manager(std::nullopt, size);
        // Before loading, the name says 2240ms whatever size was asked for; after loading it names
        // the requested size.
        EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (2240ms)");
        EXPECT_EQ(manager.mlConfiguration().computeUnits(), platform::ml::MLComputeUnits::cpuAndNeuralEngine);
        manager.loadModels();
        EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (" + std::to_string(rawValue(size)) + "ms)");
        // 16 samples per ms at 16 kHz: a 560ms chunk is 8960 samples.
        EXPECT_EQ(manager.config().chunkSamples(), rawValue(size) * 16);
        EXPECT_EQ(speak(manager, utterance.samples, 4000).text, "the cats sat");

        const auto requests = registry.fileRequests();
        // A second manager loaded offline must add no request, so it reads the copy the first load
        // stored.
        testing::ScopedOfflineMode offline{true};
        StreamingNemotronAsrManager again(std::nullopt, size);
        again.loadModels();
        EXPECT_EQ(registry.fileRequests(), requests);
        EXPECT_EQ(speak(again, utterance.samples, 4000).text, "the cats sat");
    }
    // At least one load took the fused decoder path. The 560ms config logs 56 mel frames, 10 ms
    // each.
    EXPECT_TRUE(log.contains("Loaded fused decoder_joint (B1) — merged inner-loop path enabled", "NemotronStreaming"));
    EXPECT_TRUE(log.contains("Loaded config: 560ms chunks, 56 mel frames", "NemotronStreaming"));
}

TEST_F(StreamingNemotronTest, ADeadEncoderFailsTheProbeAfterOneRecovery) {
    testing::ServedRegistry registry;
    testing::ScopedOfflineMode online{false};
    const fs::path dead = variantsRoot() / "nemotron-dead" / folderName(Repo::nemotronStreaming560);
    registry.serveFolder(Repo::nemotronStreaming560, dead);
    platform::ml::MLModelLoadRecorder recorder;
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    try {
        // Loads into a scratch models root, so the dead encoder is fetched through the hub.
        manager.loadModels(scratch / "models", std::nullopt);
        ADD_FAILURE() << "a dead encoder loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::encoderInstantiationFailed);
        // The message is the fixed prefix followed by the class's probeFailureText constant.
        EXPECT_EQ(std::string(error.what()), "Encoder ANE program failed to instantiate: " +
                                                 std::string(StreamingNemotronAsrManager::probeFailureText));
    }
    // Loaded, deleted and fetched again, loaded once more.
    EXPECT_EQ(recorder.recordsOf("encoder_int8.mlmodelc").size(), 2u);
    // A failed load leaves nothing usable, so processing throws.
    EXPECT_THROW(manager.processBufferedAudio(), ASRError);
}

TEST_F(StreamingNemotronTest, RandomScriptsReadBackAtEveryChunkLengthWithEitherDecoder) {
    const fs::path twoModel = scratch / "two-model";
    for (const auto size : allCases<NemotronChunkSize>()) {
        SCOPED_TRACE(rawValue(size));
        copyFolder(folderOf(size), twoModel);
        // Without decoder_joint, this copy must decode through the separate decoder and joint
        // models.
        fs::remove_all(twoModel / "decoder_joint.mlmodelc");
        const auto fused = loaded(folderOf(size));
        const auto plain = loaded(twoModel);
        for (const std::uint64_t seed : {21u, 22u}) {
            // The chunk length is mixed into the seed so each size speaks a different script: seed
            // 21 at 560ms gives 21 + 3920 = 3941.
            const auto spoken = script(vocabulary(), seed + 7 * static_cast<std::uint64_t>(rawValue(size)), 24.0);
            SCOPED_TRACE(spoken.description());
            // One-second buffers; only the second seed passes wide.
            const Heard result = speak(*fused, spoken.utterance.samples, 16000, seed == 22);
            EXPECT_EQ(result.ids, idsOf(vocabulary(), spoken.utterance));
            EXPECT_EQ(result.text, textOf(result.ids));
            expectTimesNearTruth(result, spoken.utterance);
            fused->reset();
            // A fault armed on decoder_joint would fire if the two-model manager ever used it;
            // fired() staying false proves it did not.
            platform::ml::MLPredictionFault neverFused("decoder_joint.mlmodelc");
            // Both decoder layouts must give the same ids, text and start times.
            EXPECT_EQ(speak(*plain, spoken.utterance.samples, 16000), result);
            EXPECT_FALSE(neverFused.fired());
            plain->reset();
        }
        // Removed so that the next size's copy starts from an empty folder.
        fs::remove_all(twoModel);
    }
}

TEST_F(StreamingNemotronTest, BufferSizesResetFinishAndTheEndOfAStreamAgree) {
    const auto spoken = script(vocabulary(), 51, 8.0);
    const auto& samples = spoken.utterance.samples;
    const auto reference = loaded(folderOf(NemotronChunkSize::ms560));
    // The reference run appends the whole script as one buffer.
    const Heard expected = speak(*reference, samples, samples.size());
    EXPECT_EQ(expected.ids, idsOf(vocabulary(), spoken.utterance));
    // 1 sample, a prime 37, 0.1 s and 1 s. None is a multiple of the 8960-sample chunk, so chunks
    // straddle buffers.
    for (const std::size_t bufferSize : {std::size_t{1}, std::size_t{37}, std::size_t{1600}, std::size_t{16000}}) {
        const auto manager = loaded(folderOf(NemotronChunkSize::ms560));
        EXPECT_EQ(speak(*manager, samples, bufferSize), expected) << bufferSize << "-sample buffers";
    }
    // Everything appended first (2.5 chunks and more), then finish(): the
    // same, every chunk decoded.
    const auto whole = loaded(folderOf(NemotronChunkSize::ms560));
    // No processing call: every chunk is decoded inside finish().
    feed(samples, 3000, [&](const platform::PCMBuffer& buffer) { whole->appendAudio(buffer); });
    EXPECT_EQ(finished(*whole), expected);
    // Rounds up samples / 8960 and counts the padded last chunk. For 128000 samples that is 15.
    EXPECT_EQ(whole->processedChunks(), static_cast<std::int64_t>((samples.size() + 8959) / 8960));
    // finish() leaves nothing buffered and no timings behind.
    EXPECT_EQ(whole->bufferedSampleCount(), 0u);
    EXPECT_TRUE(whole->getTokenTimings().empty());

    // finish() alone: the next stream's times run on; reset(): from 0 again.
    const double offset = static_cast<double>(reference->processedChunks()) * 0.56;
    const Heard second = speak(*reference, samples, 5000);
    EXPECT_EQ(second.ids, expected.ids);
    for (std::size_t index = 0; index < second.starts.size(); ++index)
        EXPECT_NEAR(second.starts[index], expected.starts[index] + offset, 1e-9);
    reference->reset();
    // reset() brings the chunk count back to zero, so the times match expected exactly.
    EXPECT_EQ(speak(*reference, samples, 5000), expected);
    // Nothing buffered: nothing decoded, the text of no token.
    const auto chunks = reference->processedChunks();
    // finish() on an empty buffer returns "" and decodes no chunk.
    EXPECT_EQ(reference->finish(), "");
    EXPECT_EQ(reference->processedChunks(), chunks);
}

// Hostile calls: a buffer holding a NaN, an infinity or a sample past the
// SDK's bound is refused at both audio entries before any model runs and
// nothing of it is kept; the stream refused mid-way and continued reads back
// exactly as one uninterrupted run, as it does past callbacks that throw.
TEST_F(StreamingNemotronTest, UnusableAudioAndThrowingCallbacksLeaveTheStreamWhole) {
    const auto spoken = script(vocabulary(), 53, 8.0);
    const auto manager = loaded(folderOf(NemotronChunkSize::ms560));
    const Heard expected = speak(*manager, spoken.utterance.samples, 4000);
    ASSERT_EQ(expected.ids, idsOf(vocabulary(), spoken.utterance));
    // Alternates wide from one unusable value to the next.
    bool wide = false;
    for (const float value : unusableValues()) {
        SCOPED_TRACE(value);
        manager->reset();
        feedRefusingUnusableAt(*manager, spoken.utterance.samples, 4000, 13, value, wide);
        // After the refusal, the continued stream must finish exactly like the uninterrupted run.
        EXPECT_EQ(finished(*manager), expected);
        wide = !wide;
    }

    // A partial-text callback that throws: the processing call that ran it
    // passes its failure on, and the stream goes on as one run.
    manager->reset();
    EXPECT_EQ(feedPastThrowingCallbacks(*manager, spoken.utterance.samples, 4000, 2), 2);
    EXPECT_EQ(finished(*manager), expected);
}

TEST_F(StreamingNemotronTest, TheBuiltInGeometryAndHalfPrecisionLogitsDecodeAlike) {
    const auto spoken = script(vocabulary(), 61, 8.0);
    // This set's geometry is the built-in one: its config equals a default-constructed
    // NemotronStreamingConfig.
    const auto builtin = loaded(variantsRoot() / "nemotron-builtin" / folderName(Repo::nemotronStreaming2240));
    EXPECT_EQ(builtin->config(), NemotronStreamingConfig());
    EXPECT_EQ(builtin->displayName(), "Nemotron 0.6B (2240ms)");
    const Heard result = speak(*builtin, spoken.utterance.samples, 16000);
    EXPECT_EQ(result.ids, idsOf(vocabulary(), spoken.utterance));
    const auto half = loaded(variantsRoot() / "nemotron-half-logits" / folderName(Repo::nemotronStreaming560));
    // Half-precision logits must choose the same ids as the float set.
    EXPECT_EQ(speak(*half, spoken.utterance.samples, 16000).ids, result.ids);
}

TEST_F(StreamingNemotronTest, AFailedChunkChangesNothingAndARetryEqualsAnUninterruptedRun) {
    const auto spoken = script(vocabulary(), 71, 10.0);
    const auto& samples = spoken.utterance.samples;
    const fs::path twoModel = scratch / "two-model";
    copyFolder(folderOf(NemotronChunkSize::ms1120), twoModel);
    fs::remove_all(twoModel / "decoder_joint.mlmodelc");
    // The expected result comes from a throwaway manager given the whole script as one buffer.
    const Heard expected = speak(*loaded(folderOf(NemotronChunkSize::ms1120)), samples, samples.size());
    ASSERT_EQ(expected.ids, idsOf(vocabulary(), spoken.utterance));
    struct Case {
        fs::path folder;
        std::string bundle;
        int skip;
    };
    // Faults each model of both layouts in turn: the encoder and fused decoder_joint in the built
    // set, then joint and decoder in the two-model copy.
    for (const Case& item : {Case{folderOf(NemotronChunkSize::ms1120), "encoder_int8.mlmodelc", 3},
                             Case{folderOf(NemotronChunkSize::ms1120), "decoder_joint.mlmodelc", 60},
                             Case{twoModel, "joint.mlmodelc", 45}, Case{twoModel, "decoder.mlmodelc", 70}}) {
        SCOPED_TRACE(item.bundle);
        const auto manager = loaded(item.folder);
        platform::ml::MLPredictionFault fault(item.bundle, item.skip);
        feed(samples, samples.size(), [&](const platform::PCMBuffer& buffer) { manager->appendAudio(buffer); });
        // The faulted prediction makes this processing call throw.
        EXPECT_THROW(manager->processBufferedAudio(), std::exception);
        ASSERT_TRUE(fault.fired());
        // Finishing after the failure must equal the uninterrupted run, so the failed chunk
        // changed no state and was decoded again.
        EXPECT_EQ(finished(*manager), expected);
    }
    // The last, padded chunk failing in finish(): the rest stays unpadded.
    const auto manager = loaded(twoModel);
    feed(samples, samples.size(), [&](const platform::PCMBuffer& buffer) { manager->appendAudio(buffer); });
    // Decodes every full chunk and leaves a partial tail buffered for finish() to pad.
    manager->processBufferedAudio();
    const auto rest = manager->bufferedSampleCount();
    ASSERT_GT(rest, 0u);
    {
        platform::ml::MLPredictionFault fault("encoder_int8.mlmodelc");
        // The encoder fault hits the padded last chunk inside finish().
        EXPECT_THROW(manager->finish(), std::exception);
    }
    // The buffered count is unchanged, so the padding was not kept.
    EXPECT_EQ(manager->bufferedSampleCount(), rest);
    // With the fault's scope ended, finishing again decodes the tail normally.
    EXPECT_EQ(finished(*manager), expected);
}

TEST_F(StreamingNemotronTest, LoadsAreAllOrNothing) {
    // Every failed load below must leave this 560ms manager working.
    const auto manager = loaded(folderOf(NemotronChunkSize::ms560));
    const auto utterance = ToneSynthesiser::speakPieces(vocabulary(), {"\u2581she", "\u2581is", "\u2581in"});

    // A bad "metadata.json" fails before any model loads.
    const fs::path bad = scratch / "bad";
    copyFolder(folderOf(NemotronChunkSize::ms1120), bad);
    // A zero chunk_mel_frames is refused from the file alone, before any model load is recorded.
    std::ofstream(bad / "metadata.json") << R"({"chunk_mel_frames": 0})";
    {
        platform::ml::MLModelLoadRecorder recorder;
        EXPECT_THROW(manager->loadModels(bad), ASRError);
        EXPECT_TRUE(recorder.records().empty());
    }
    // JSON that is not an object is refused too.
    std::ofstream(bad / "metadata.json") << "[1]";
    EXPECT_THROW(manager->loadModels(bad), ASRError);
    // A dead encoder: rejected by the probe, nothing of it kept.
    EXPECT_THROW(manager->loadModels(variantsRoot() / "nemotron-dead" / folderName(Repo::nemotronStreaming560)),
                 ASRError);
    // After three failed loads the manager keeps its 560ms models and still reads speech back.
    EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (560ms)");
    EXPECT_EQ(speak(*manager, utterance.samples, 4000).text, "she is in");

    // A folder without the fused model drops the one held before.
    manager->loadModels(variantsRoot() / "nemotron-two-model" / folderName(Repo::nemotronStreaming1120));
    platform::ml::MLPredictionFault neverFused("decoder_joint.mlmodelc");
    EXPECT_EQ(speak(*manager, utterance.samples, 4000).text, "she is in");
    EXPECT_FALSE(neverFused.fired());
    EXPECT_EQ(manager->config().chunkMs, 1120);

    // An encoder without "encoded" fails its probe; a joint of integer
    // logits fails its chunk, which stays buffered.
    const fs::path silent = scratch / "silent";
    copyFolder(variantsRoot() / "nemotron-two-model" / folderName(Repo::nemotronStreaming1120), silent);
    {
        using platform::ml::GraphBuilder;
        // Inputs shaped for the encoder, but the output is named "features" rather than "encoded",
        // so the probe fails.
        GraphBuilder encoder;
        const auto mel = encoder.addInput("mel", MLMultiArrayDataType::float32, {1, 128, 121});
        encoder.addInput("mel_length", MLMultiArrayDataType::int32, {1});
        encoder.addInput("cache_channel", MLMultiArrayDataType::float32, {1, 2, 4, 64});
        encoder.addInput("cache_time", MLMultiArrayDataType::float32, {1, 2, 64, 8});
        encoder.addInput("cache_len", MLMultiArrayDataType::int32, {1});
        encoder.addOutput("features", mel);
        const fs::path bundle = silent / "encoder" / "encoder_int8.mlmodelc";
        // The real encoder is moved aside and put back afterwards, so the joint case below loads a
        // working encoder.
        fs::rename(bundle, scratch / "kept_encoder.mlmodelc");
        encoder.writeCompiled(bundle);
        try {
            manager->loadModels(silent);
            ADD_FAILURE() << "an encoder without output loaded";
        } catch (const ASRError& error) {
            EXPECT_EQ(std::string(error.what()), "ASR processing failed: Encoder probe produced no `encoded` output");
        }
        fs::remove_all(bundle);
        fs::rename(scratch / "kept_encoder.mlmodelc", bundle);
        GraphBuilder joint;
        const auto step = joint.addInput("encoder", MLMultiArrayDataType::float32, {1, 64, 1});
        joint.addInput("decoder", MLMultiArrayDataType::float32, {1, 640, 1});
        // The joint's logits are an int32 cast of its encoder input. The model loads but cannot be
        // read as logits.
        joint.addOutput("logits", joint.cast(step, MLMultiArrayDataType::int32));
        joint.writeCompiled(silent / "joint.mlmodelc");
    }
    // This load succeeds: the integer logits are met only when a chunk is decoded.
    manager->loadModels(silent);
    manager->appendAudio(platform::PCMBuffer::mono(utterance.samples, 16000.0));
    const auto buffered = manager->bufferedSampleCount();
    const auto chunks = manager->processedChunks();
    try {
        manager->processBufferedAudio();
        ADD_FAILURE() << "integer logits decoded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
    }
    // The failed chunk stays buffered and is not counted.
    EXPECT_EQ(manager->bufferedSampleCount(), buffered);
    EXPECT_EQ(manager->processedChunks(), chunks);

    // After cleanup(), processing and finishing throw.
    manager->cleanup();
    EXPECT_THROW(manager->processBufferedAudio(), ASRError);
    EXPECT_THROW(manager->finish(), ASRError);
    // A never-loaded manager can be reset, refuses to process and buffers nothing.
    StreamingNemotronAsrManager never;
    EXPECT_NO_THROW(never.reset());
    EXPECT_THROW(never.process(platform::PCMBuffer::mono(std::vector<float>(10), 16000.0)), ASRError);
    EXPECT_EQ(never.bufferedSampleCount(), 0u);
}

// Hostile metadata: each size one past what the file's own geometry or the
// models allow is refused naming its key before any array of that size is
// made (before any model loads when the file alone shows it); the file at
// its bounds loads. Each refusal keeps the models held before, which go on
// reading a script back exactly.
TEST_F(StreamingNemotronTest, MetadataSizesPastTheirBoundsAreRefusedByName) {
    const auto spoken = script(vocabulary(), 57, 6.0);
    const auto manager = loaded(folderOf(NemotronChunkSize::ms560));
    const Heard expected = speak(*manager, spoken.utterance.samples, 4000);
    ASSERT_EQ(expected.ids, idsOf(vocabulary(), spoken.utterance));
    manager->reset();
    const fs::path damaged = scratch / "damaged";
    copyFolder(folderOf(NemotronChunkSize::ms1120), damaged);
    std::ifstream original(folderOf(NemotronChunkSize::ms1120) / "metadata.json");
    // The 1120ms set's metadata is the base that each case changes.
    const auto base = nlohmann::json::parse(original);
    struct Case {
        nlohmann::json change;
        std::string key;
        bool beforeModels;
        // The whole message, where a row pins it.
        std::string what = {};
    };
    // A blank that is another token's id would read every word as that
    // token; one past the joint's logits would fail the first stream.
    const std::string notTheBlank =
        "ASR processing failed: Invalid metadata.json format: \"blank_idx\" must be the vocabulary's blank: at most "
        "\"vocab_size\" (1024) and no other token's id";
    // Each case merges one change into the base. beforeModels marks sizes the file alone shows to
    // be wrong, so no model load is recorded; the other cases load models first. blank_idx 3 is
    // another token's id and 1025 is past vocab_size 1024, so both get the same message.
    const Case cases[] = {
        {{{"blank_idx", 3}}, "\"blank_idx\"", false, notTheBlank},
        {{{"blank_idx", 1025}}, "\"blank_idx\"", false, notTheBlank},
        {{{"blank_idx", 99999}}, "\"blank_idx\"", false, notTheBlank},
        {{{"chunk_mel_frames", 2000000000}}, "\"chunk_mel_frames\"", true},
        {{{"chunk_mel_frames", 113}}, "\"chunk_mel_frames\"", true},
        {{{"pre_encode_cache", 121}}, "\"pre_encode_cache\"", true},
        {{{"pre_encode_cache", 10}}, "\"chunk_mel_frames\"", true},
        {{{"total_mel_frames", 122}}, "\"total_mel_frames\"", false},
        {{{"total_mel_frames", 2000000000}, {"chunk_mel_frames", 1999999991}}, "\"total_mel_frames\"", false},
        {{{"decoder_hidden", 2147483647}}, "\"decoder_hidden\"", false},
        {{{"decoder_hidden", 641}}, "\"decoder_hidden\"", false},
        {{{"decoder_layers", 3}}, "\"decoder_layers\"", false},
        {{{"cache_channel_shape", {1, 2, 4, 1099511627776}}}, "\"cache_channel_shape\"", false},
        {{{"cache_time_shape", {1, 2, 64, 9}}}, "\"cache_time_shape\"", false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.change.dump());
        nlohmann::json metadata = base;
        // update replaces only the keys in the change.
        metadata.update(item.change);
        std::ofstream(damaged / "metadata.json", std::ios::trunc) << metadata.dump();
        platform::ml::MLModelLoadRecorder recorder;
        try {
            manager->loadModels(damaged);
            ADD_FAILURE() << "loaded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            const std::string text = error.what();
            EXPECT_EQ(text.rfind("ASR processing failed: Invalid metadata.json format: ", 0), 0u) << text;
            EXPECT_NE(text.find(item.key), std::string::npos) << text;
            if (!item.what.empty()) {
                EXPECT_EQ(text, item.what);
            }
        }
        // The recorder is empty exactly when the refusal comes from the file alone.
        EXPECT_EQ(recorder.records().empty(), item.beforeModels);
        // Every refusal keeps the 560ms models held before.
        EXPECT_EQ(manager->config().chunkMs, 560);
    }
    EXPECT_EQ(speak(*manager, spoken.utterance.samples, 4000), expected);

    // The file at its bounds is the set's own.
    std::ofstream(damaged / "metadata.json", std::ios::trunc) << base.dump();
    manager->loadModels(damaged);
    EXPECT_EQ(manager->config().chunkMs, 1120);
    // Compares ids only: the 1120ms chunks must still yield the same tokens.
    EXPECT_EQ(speak(*manager, spoken.utterance.samples, 4000).ids, expected.ids);
}

TEST_F(StreamingNemotronTest, TheTapSeesEveryChunksOutputsAndThePartialTextGrows) {
    const auto manager = loaded(folderOf(NemotronChunkSize::ms560));
    const auto utterance = ToneSynthesiser::speakPieces(vocabulary(), {"\u2581we", "\u2581was", "\u2581he"});
    std::vector<std::int64_t> bases;
    manager->setEncoderOutputCallback([&](const std::map<std::string, std::shared_ptr<MLMultiArray>>& outputs,
                                          std::pair<std::int64_t, std::int64_t> frames, std::int64_t base) {
        std::vector<std::string> names;
        for (const auto& [name, array] : outputs) names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"encoded", "encoder_evidence"}));
        EXPECT_EQ(frames, (std::pair<std::int64_t, std::int64_t>{0, 7}));
        bases.push_back(base);
    });
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) {
        partials.push_back(text);
        // getPartialTranscript already equals the text while its callback runs.
        EXPECT_EQ(manager->getPartialTranscript(), text);
    });
    const Heard result = speak(*manager, utterance.samples, 4000);
    EXPECT_EQ(result.text, "we was he");
    ASSERT_FALSE(bases.empty());
    // 560ms / 0.08 s = 7 frames per chunk, so the bases must run 0, 7, 14, and so on.
    for (std::size_t index = 0; index < bases.size(); ++index) EXPECT_EQ(bases[index], 7 * static_cast<int>(index));
    ASSERT_FALSE(partials.empty());
    // The last partial text is the full transcript.
    EXPECT_EQ(partials.back(), "we was he");
}

// A reset() or cleanup() while chunks are being decoded voids the chunk in
// flight; the stream after it is a fresh one.
TEST_F(StreamingNemotronTest, ResetAndCleanupDuringChunksStartAFreshStream) {
    const auto spoken = script(vocabulary(), 91, 6.0);
    const auto& samples = spoken.utterance.samples;
    const fs::path folder = folderOf(NemotronChunkSize::ms560);
    const Heard expected = speak(*loaded(folder), samples, samples.size());
    const auto manager = loaded(folder);
    interruptWhileProcessing(
        [&] {
            manager->appendAudio(platform::PCMBuffer::mono(std::span(samples).first(16000), 16000.0));
            try {
                manager->processBufferedAudio();
            } catch (const ASRError&) {
                // Between a clean-up and the next load.
            }
        },
        [&](int round) {
            // Rounds 3, 7, 11 and so on clean up and reload; every other round resets.
            if (round % 4 == 3) {
                manager->cleanup();
                manager->loadModels(folder);
            } else {
                manager->reset();
            }
        });
    // The stream after all interruptions, started fresh, must equal the uninterrupted run.
    manager->reset();
    EXPECT_EQ(speak(*manager, samples, 4000), expected);
}

// While the encoder works on a chunk: a second processing call waits and
// each chunk is decoded once; a reset() voids the chunk, which lands
// nothing, removes none of the new stream's samples and ends its call
// normally, failed or not; a cleanup() leaves it models that stay alive.
TEST_F(StreamingNemotronTest, CallsDuringAnEncoderCallNeitherRepeatNorLeakTheChunk) {
    const fs::path folder = folderOf(NemotronChunkSize::ms560);
    const auto first = script(vocabulary(), 111, 5.0).utterance.samples;
    // A different second script, so a chunk leaking from the first stream would change the second
    // result.
    const auto second = script(vocabulary(), 112, 5.0);
    const Heard expectedFirst = speak(*loaded(folder), first, first.size());
    const Heard expectedSecond = speak(*loaded(folder), second.utterance.samples, second.utterance.samples.size());
    ASSERT_EQ(expectedSecond.ids, idsOf(vocabulary(), second.utterance));
    // Interruptions are tied to calls of the encoder bundle. Each finished stream must equal its
    // own uninterrupted run.
    interruptDuringEncoderCalls(
        "encoder_int8.mlmodelc", [&] { return loaded(folder); }, first, second.utterance.samples,
        [&](StreamingAsrManager& manager, bool secondStream) {
            EXPECT_EQ(finished(static_cast<StreamingNemotronAsrManager&>(manager)),
                      secondStream ? expectedSecond : expectedFirst);
        },
        [](StreamingAsrManager& manager) {
            // The state checked here must be empty: no samples buffered, no chunks counted, no
            // tokens.
            const auto& nemotron = static_cast<StreamingNemotronAsrManager&>(manager);
            EXPECT_EQ(nemotron.bufferedSampleCount(), 0u);
            EXPECT_EQ(nemotron.processedChunks(), 0);
            EXPECT_TRUE(nemotron.tokenIds().empty());
        });
}

}  // namespace
}  // namespace sonvex
