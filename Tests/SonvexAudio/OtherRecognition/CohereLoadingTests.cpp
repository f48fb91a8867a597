// The Cohere model set from the caller's folders: compute units and their log
// lines, the decoder checks, the vocabulary and detokenization, and the set
// served through the real hub, then read offline.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OtherRecognition/CohereAsrError.hpp"
#include "SonvexAudio/OtherRecognition/CoherePipeline.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"
#include "Tests/SonvexAudio/OtherRecognition/CohereTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/CohereModels/CohereModelSet.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using CohereAsrConfig::Language;
using platform::ml::GraphBuilder;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelLoadRecorder;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLSizeRange;
using Variant = CoherePipeline::DecoderVariant;
using namespace cohere_test;

// File name of the encoder bundle, used both to look up its load records and to build the expected
// log line.
const std::string encoderName = "cohere_encoder.mlmodelc";

// `call` throws CohereAsrError of `kind` whose description is `description`.
template <class Call>
void expectCohereError(Call&& call, CohereAsrError::Kind kind, const std::string& description) {
    try {
        call();
        ADD_FAILURE() << "no error; expected " << description;
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        EXPECT_EQ(std::string(error.what()), description);
    }
}

TEST(CohereLoading, ComputeUnitsFallBackFromEachModelToTheBaseChoice) {
    struct Case {
        std::optional<MLComputeUnits> base, encoder, decoder;
        MLComputeUnits encoderUnits, decoderUnits;
        std::string encoderName, decoderName;
    };
    // Three choices: nothing given yields cpu-ane for both models, a base alone applies to both,
    // and a decoder override replaces the base only for the decoder.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, MLComputeUnits::cpuAndNeuralEngine,
         MLComputeUnits::cpuAndNeuralEngine, "cpu-ane", "cpu-ane"},
        {MLComputeUnits::cpuAndGPU, std::nullopt, std::nullopt, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU,
         "cpu-gpu", "cpu-gpu"},
        {MLComputeUnits::all, std::nullopt, MLComputeUnits::cpuOnly, MLComputeUnits::all, MLComputeUnits::cpuOnly,
         "all", "cpu-only"},
    };
    const fs::path folder = builtFolder();
    for (const auto& c : cases) {
        testing::LogCapture log;
        MLModelLoadRecorder recorder;
        // All three folders are the built one; the variant selects the v3 decoder file.
        const auto models =
            CoherePipeline::loadModels(folder, folder, folder, Variant::v3, c.base, c.encoder, c.decoder);
        EXPECT_EQ(models.encoderComputeUnits, c.encoderUnits);
        EXPECT_EQ(models.decoderComputeUnits, c.decoderUnits);
        // Each bundle is loaded exactly once, with the units resolved for it.
        ASSERT_EQ(recorder.recordsOf(encoderName).size(), 1u);
        EXPECT_EQ(recorder.recordsOf(encoderName)[0].computeUnits, c.encoderUnits);
        ASSERT_EQ(recorder.recordsOf("cohere_decoder_cache_external_v3.mlmodelc").size(), 1u);
        EXPECT_EQ(recorder.recordsOf("cohere_decoder_cache_external_v3.mlmodelc")[0].computeUnits, c.decoderUnits);
        const auto decoderPath = folder / "cohere_decoder_cache_external_v3.mlmodelc";
        // The four log lines in order: both loads with their unit names, then the cache size, then
        // the vocabulary count.
        const std::vector<std::string> expected{
            "Loading encoder from " + (folder / encoderName).string() + " (" + c.encoderName + ")",
            "Loading decoder from " + decoderPath.string() + " (" + c.decoderName + ")",
            "Decoder v3: 32-slot KV cache",
            "Loaded vocabulary with 16384 tokens",
        };
        EXPECT_EQ(log.messages("CoherePipeline"), expected);
        EXPECT_EQ(models.cacheLength, 32);
        EXPECT_EQ(models.cacheDataType, MLMultiArrayDataType::float16);
    }
    // A value that names no unit is described as "unknown" rather than failing.
    EXPECT_EQ(CoherePipeline::describe(static_cast<MLComputeUnits>(9)), "unknown");
}

TEST(CohereLoading, EveryVariantLoadsFromItsOwnFile) {
    for (const auto variant : {Variant::v3, Variant::v2, Variant::v1}) {
        // Every variant reports a 32-slot cache and loads the same vocabulary.
        const auto& models = builtModels(variant);
        EXPECT_EQ(models.decoderVariant, variant);
        EXPECT_EQ(models.cacheLength, 32);
        EXPECT_EQ(models.vocabulary.at(13764), "\u2581");
    }
    // v1 takes a mask of any length up to the cache; the static ones a full one.
    EXPECT_TRUE(CoherePipeline::usesStaticSelfMask(Variant::v3));
    EXPECT_TRUE(CoherePipeline::usesStaticSelfMask(Variant::v2));
    EXPECT_FALSE(CoherePipeline::usesStaticSelfMask(Variant::v1));
}

TEST(CohereLoading, AMissingDecoderFailsBeforeAnyModelLoads) {
    platform::ml::testing::ScratchFolder scratch;
    // The scratch folder holds only the v3 decoder, so asking for v2 there finds no file.
    fs::copy(builtFolder() / "cohere_decoder_cache_external_v3.mlmodelc",
             scratch / "cohere_decoder_cache_external_v3.mlmodelc", fs::copy_options::recursive);
    MLModelLoadRecorder recorder;
    const auto path = scratch.path() / "cohere_decoder_cache_external_v2.mlmodelc";
    expectCohereError([&] { CoherePipeline::loadModels(builtFolder(), scratch.path(), builtFolder(), Variant::v2); },
                      CohereAsrError::Kind::modelNotFound,
                      "Model not found: Decoder not found at " + path.string() + " (variant: v2).");
    // No load records means the decoder file is checked before the encoder or anything else loads.
    EXPECT_TRUE(recorder.records().empty());
}

TEST(CohereLoading, DecodersOutsideTheCacheExternalContractAreRefused) {
    struct Case {
        std::string folder;
        std::string message;
    };
    const std::string v3 = "cohere_decoder_cache_external_v3.mlmodelc";
    const auto pathOf = [&](const std::string& folder) { return (variantFolder(folder) / v3).string(); };
    // Each prepared folder breaks one rule of the cache-external decoder. All fail as
    // decodingFailed, with the decoder's path in the message.
    const Case cases[] = {
        {"cache-inside", "Decoder at " + pathOf("cache-inside") + " is not cache-external (missing rank-4 k_cache_0)."},
        {"empty-cache",
         "Decoder at " + pathOf("empty-cache") + " declares an empty KV cache (k_cache_0 shape [1, 8, 0, 128])."},
        {"one-position-mask", "Decoder at " + pathOf("one-position-mask") +
                                  ": static attention_mask length does not match the 32-slot KV cache (variant v3)."},
    };
    for (const auto& c : cases) {
        expectCohereError(
            [&] { CoherePipeline::loadModels(builtFolder(), variantFolder(c.folder), builtFolder(), Variant::v3); },
            CohereAsrError::Kind::decodingFailed, "Decoding failed: " + c.message);
    }
}

// A decoder that declares only "k_cache_0" (and a mask) of these kinds.
std::shared_ptr<platform::ml::MLModel> declaredDecoder(const std::function<void(GraphBuilder&)>& declare) {
    GraphBuilder graph;
    declare(graph);
    // Only the cache and mask inputs come from `declare`; this input and the logits output give
    // the model something to compute.
    const auto id = graph.addInput("input_id", MLMultiArrayDataType::int32, {1, 1});
    graph.addOutput("logits", graph.cast(id, MLMultiArrayDataType::float32));
    return graph.makeModel();
}

TEST(CohereLoading, TheCacheLengthIsTheLargestTheDecoderDeclares) {
    const fs::path path = "/models/decoder.mlmodelc";
    const auto f16 = MLMultiArrayDataType::float16;
    const auto enumerated = declaredDecoder([&](GraphBuilder& graph) {
        // The default shape holds 16 slots but the enumerated set allows 48, and the largest is
        // taken. The mask declares 48 to match, as the static v3 requires.
        graph.addEnumeratedInput("k_cache_0", f16, {1, 8, 16, 128}, {{1, 8, 16, 128}, {1, 8, 48, 128}});
        graph.addInput("attention_mask", f16, {1, 1, 1, 48});
    });
    EXPECT_EQ(CoherePipeline::inspectDecoderCache(*enumerated, Variant::v3, path), 48);
    const auto ranged = declaredDecoder([&](GraphBuilder& graph) {
        // A range of 1 to 40 on the slot axis gives 40.
        graph.addRangeInput("k_cache_0", f16, {1, 8, 8, 128},
                            {MLSizeRange::between(1, 1), MLSizeRange::between(8, 8), MLSizeRange::between(1, 40),
                             MLSizeRange::between(128, 128)});
    });
    EXPECT_EQ(CoherePipeline::inspectDecoderCache(*ranged, Variant::v1, path), 40);
    // No array holds an open range: refused, not allocated.
    const auto open = declaredDecoder([&](GraphBuilder& graph) {
        graph.addRangeInput("k_cache_0", f16, {1, 8, 8, 128},
                            {MLSizeRange::between(1, 1), MLSizeRange::between(8, 8), MLSizeRange::atLeast(1),
                             MLSizeRange::between(128, 128)});
    });
    // atLeast has no upper end, so the cache cannot be bounded and is refused, with the 4096 limit
    // named.
    try {
        CoherePipeline::inspectDecoderCache(*open, Variant::v1, path);
        ADD_FAILURE() << "an open cache range was accepted";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.kind(), CohereAsrError::Kind::decodingFailed);
        EXPECT_NE(std::string(error.what()).find("more than the 4096 slots"), std::string::npos) << error.what();
    }
    // Caches are bounded by what a window can use: 4096 slots load, one more
    // is refused before any cache is made.
    const auto upTo = [&](std::int64_t slots) {
        return declaredDecoder([&](GraphBuilder& graph) {
            graph.addRangeInput("k_cache_0", f16, {1, 8, 8, 128},
                                {MLSizeRange::between(1, 1), MLSizeRange::between(8, 8), MLSizeRange::between(1, slots),
                                 MLSizeRange::between(128, 128)});
        });
    };
    EXPECT_EQ(CoherePipeline::inspectDecoderCache(*upTo(4096), Variant::v1, path), 4096);
    expectCohereError([&] { CoherePipeline::inspectDecoderCache(*upTo(4097), Variant::v1, path); },
                      CohereAsrError::Kind::decodingFailed,
                      "Decoding failed: Decoder at /models/decoder.mlmodelc declares a 4097-slot KV cache, more than "
                      "the 4096 slots a host can hold (k_cache_0 shape [1, 8, 8, 128]).");
    // A rank-three cache does not count as cache-external.
    const auto rankThree = declaredDecoder([&](GraphBuilder& graph) {
        graph.addInput("k_cache_0", f16, {8, 32, 128});
    });
    expectCohereError([&] { CoherePipeline::inspectDecoderCache(*rankThree, Variant::v1, path); },
                      CohereAsrError::Kind::decodingFailed,
                      "Decoding failed: Decoder at /models/decoder.mlmodelc is not cache-external (missing rank-4 "
                      "k_cache_0).");
    const auto noMask = declaredDecoder([&](GraphBuilder& graph) {
        graph.addInput("k_cache_0", f16, {1, 8, 32, 128});
    });
    // v1 needs no mask, so this decoder loads. v2 uses a static mask, and with none declared the
    // length check fails.
    EXPECT_EQ(CoherePipeline::inspectDecoderCache(*noMask, Variant::v1, path), 32);
    expectCohereError([&] { CoherePipeline::inspectDecoderCache(*noMask, Variant::v2, path); },
                      CohereAsrError::Kind::decodingFailed,
                      "Decoding failed: Decoder at /models/decoder.mlmodelc: static attention_mask length does not "
                      "match the 32-slot KV cache (variant v2).");
}

void writeVocabulary(const fs::path& folder, const std::string& text) {
    fs::create_directories(folder);
    // The stream is a temporary, so the file is written and closed at the end of the statement,
    // and each call replaces the previous contents.
    std::ofstream(folder / "vocab.json") << text;
}

TEST(CohereLoading, VocabularyKeysAreSignedDecimalIds) {
    platform::ml::testing::ScratchFolder scratch;
    testing::LogCapture log;
    // Keys with a sign parse as ids, while "7a" is skipped as not a whole number, so three entries
    // load and the log counts 3.
    writeVocabulary(scratch.path(), R"({"+5": "five", "-2": "minus", "7a": "skipped", "12": "\u2581x"})");
    const auto vocabulary = CoherePipeline::loadVocabulary(scratch.path());
    EXPECT_EQ(vocabulary, (CoherePipeline::Vocabulary{{5, "five"}, {-2, "minus"}, {12, "\u2581x"}}));
    EXPECT_EQ(log.messages("CoherePipeline"), std::vector<std::string>{"Loaded vocabulary with 3 tokens"});

    // A top-level array, or a value that is not a string, fails as a format error.
    for (const std::string text : {R"(["a", "b"])", R"({"1": "a", "2": 3})"}) {
        writeVocabulary(scratch.path(), text);
        expectCohereError([&] { CoherePipeline::loadVocabulary(scratch.path()); }, CohereAsrError::Kind::modelNotFound,
                          "Model not found: Invalid vocab.json format");
    }
    // Text that is not JSON, and a missing file, pass through as they came.
    writeVocabulary(scratch.path(), "{not json");
    EXPECT_THROW(CoherePipeline::loadVocabulary(scratch.path()), TokenizerError);
    EXPECT_THROW(CoherePipeline::loadVocabulary(scratch / "nowhere"), std::system_error);
}

TEST(CohereLoading, DetokenizeJoinsPiecesAndBytes) {
    const CoherePipeline::Vocabulary vocabulary{
        {3, "<|endoftext|>"}, {4, "<|startoftranscript|>"},
        {10, "\u2581Hel"},    {11, "lo"},
        {12, "<|pnc|>"},      {13, "\u2581world"},
        {20, "<0xC3>"},       {21, "<0xA9>"},
        {22, "<0xZZ>"},       {23, ""},
        {24, "\t\u2581"},     {25, "\n"},
        {26, "\x84"},
    };
    struct Case {
        std::vector<std::int32_t> ids;
        std::string text;
    };
    // Traces the joining rules. "▁" pieces become spaces, so "▁Hel" + "lo" + "▁world" gives "Hello
    // world" after trimming. "<0xNN>" pieces gather into bytes decoded as UTF-8, and a lone lead
    // byte becomes U+FFFD.
    const Case cases[] = {
        {{10, 11, 12, 13}, "Hello world"},
        {{20, 21}, "\u00e9"},
        {{20}, "\ufffd"},
        {{3, 4}, ""},
        {{}, ""},
        // Pending bytes go out before the next word piece.
        {{10, 20, 21, 13}, "Hel\u00e9 world"},
        {{10, 20, 13}, "Hel\ufffd world"},
        // Not a byte piece: kept as written. Unknown, empty and special ids add nothing.
        {{22, 99, 23, 0, -1}, "<0xZZ>"},
        // Blanks and tabs are trimmed at both ends, line breaks stay.
        {{24, 10, 24}, "Hel"},
        {{25, 10}, "\n Hel"},
        // A piece that is not UTF-8 comes out repaired.
        {{10, 26}, "Hel\ufffd"},
    };
    for (const auto& [ids, text] : cases) {
        EXPECT_EQ(CoherePipeline::detokenize(ids, vocabulary), text) << ::testing::PrintToString(ids);
    }
}

TEST(CohereLoading, TheServedSetDownloadsThenLoadsOfflineWithoutRequests) {
    testing::ServedRegistry registry;
    // The registry serves the built folder as the hub repository.
    registry.serveFolder(Repo::cohereTranscribeCoreml, builtFolder());
    platform::ml::testing::ScratchFolder scratch;
    testing::ScopedOfflineMode online{false};
    const fs::path root = scratch / "models";
    // The download happens online, and the folder name comes from folderName for that repository.
    ModelHub::download(Repo::cohereTranscribeCoreml, root);
    const fs::path folder = root / folderName(Repo::cohereTranscribeCoreml);
    ASSERT_TRUE(fs::exists(folder / "cohere_decoder_cache_external_v3.mlmodelc"));

    testing::ScopedOfflineMode offline{true};
    // The request count is taken before loading. Loading offline must add no requests, and neither
    // may transcribing.
    const auto requests = registry.fileRequests();
    const auto models = CoherePipeline::loadModels(folder, folder, folder, Variant::v3);
    EXPECT_EQ(registry.fileRequests(), requests);

    korvane::test::ToneScriptOptions options;
    options.maxTokens = 12;
    options.maxSamples = 240000;
    // At most 12 tokens in at most 240000 samples.
    const auto spoken = cleanScript(41, options);
    auto pipeline = makePipeline();
    const auto result =
        pipeline->transcribe(spoken.script.utterance.samples, models, Language::english, std::nullopt, 1.0f, 0);
    // The pipeline over the offline-loaded models must return exactly the script's ids.
    EXPECT_EQ(result.tokenIds, spoken.ids) << spoken.script.description();
    EXPECT_EQ(registry.fileRequests(), requests);
}

}  // namespace
}  // namespace sonvex
