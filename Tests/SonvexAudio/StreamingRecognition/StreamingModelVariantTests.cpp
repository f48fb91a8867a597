// The live variant catalogue: every variant's names and settings, and the
// factory's recognisers, which load their own repositories through the hub,
// then offline, on the compute units asked for, and read tone speech back.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "CacheAwareToneSpeech.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingEouAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelVariant.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingNemotronAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingUnifiedAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedAsrManager.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"
#include "Tests/Support/HubNetwork/ServedModelsRoot.hpp"
#include "Tools/StreamingModels/StreamingModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "UnifiedToneSpeech.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tone::ToneSynthesiser;
using korvane::tools::StreamingModelSet;
using platform::ml::MLComputeUnits;
using namespace StreamingModelVariants;
using V = StreamingModelVariant;

// One expected row per variant: the value each catalogue lookup must return for it. Each optional
// field holds the chunk setting of one engine family and stays empty in rows of the other
// families.
struct CatalogueRow {
    V variant;
    // The exact string toString must produce, and the only spelling fromRaw must map back to this
    // variant.
    std::string_view rawValue;
    std::string_view displayName;
    EngineFamily family;
    Repo repo;
    // Set only in parakeetEou rows; nemotron is set only in nemotron rows, so eouChunkSize and
    // nemotronChunkSize must return empty for every other family.
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    // Chunk and right frames of the unified streaming variants.
    std::optional<std::pair<std::int64_t, std::int64_t>> unified;
};

// Rows are in the order allCases<V>() returns, because the test pairs them by index. A new variant
// needs a row at its declared position, or the size and order checks fail. The
// parakeetUnified640ms row takes {7, 1}, so chunk and right frames can differ. The offline-15s row
// has no pair, so unifiedConfig must return empty for it. The vector is built once, on the first
// call.
const std::vector<CatalogueRow>& catalogue() {
    static const std::vector<CatalogueRow> rows{
        {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", EngineFamily::parakeetEou,
         Repo::parakeetEou160, StreamingChunkSize::ms160, std::nullopt, std::nullopt},
        {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", EngineFamily::parakeetEou,
         Repo::parakeetEou320, StreamingChunkSize::ms320, std::nullopt, std::nullopt},
        {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", EngineFamily::parakeetEou,
         Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt, std::nullopt},
        {V::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", EngineFamily::nemotron,
         Repo::nemotronStreaming2240, std::nullopt, NemotronChunkSize::ms2240, std::nullopt},
        {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", EngineFamily::nemotron,
         Repo::nemotronStreaming1120, std::nullopt, NemotronChunkSize::ms1120, std::nullopt},
        {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", EngineFamily::nemotron,
         Repo::nemotronStreaming560, std::nullopt, NemotronChunkSize::ms560, std::nullopt},
        {V::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
         EngineFamily::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair{13, 13}},
        {V::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
         EngineFamily::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair{7, 7}},
        {V::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)",
         EngineFamily::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair{2, 2}},
        {V::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)",
         EngineFamily::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, std::pair{7, 1}},
        {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
         EngineFamily::parakeetUnified, Repo::parakeetUnified, std::nullopt, std::nullopt, std::nullopt},
    };
    return rows;
}

TEST(StreamingModelVariantTest, EveryVariantHasItsNamesRepositoryAndChunkSetting) {
    const auto& rows = catalogue();
    // ASSERT rather than EXPECT, so indexing allCases by the row index below cannot run past its
    // end.
    ASSERT_EQ(allCases<V>().size(), rows.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const CatalogueRow& row = rows[index];
        SCOPED_TRACE(std::string(row.rawValue));
        // allCases keeps the declaration order, which is not ascending.
        EXPECT_EQ(allCases<V>()[index], row.variant);
        EXPECT_EQ(toString(row.variant), row.rawValue);
        // Together with toString, this checks that the raw value round-trips to the same variant.
        EXPECT_EQ(fromRaw<V>(row.rawValue), row.variant);
        EXPECT_EQ(StreamingModelVariants::displayName(row.variant), row.displayName);
        EXPECT_EQ(engineFamily(row.variant), row.family);
        EXPECT_EQ(StreamingModelVariants::repo(row.variant), row.repo);
        EXPECT_EQ(eouChunkSize(row.variant), row.eou);
        EXPECT_EQ(nemotronChunkSize(row.variant), row.nemotron);
        const auto config = unifiedConfig(row.variant);
        // Stops this row before row.unified is dereferenced when only one side holds a value.
        ASSERT_EQ(config.has_value(), row.unified.has_value());
        if (config) {
            EXPECT_EQ(*config, UnifiedConfig::live(UnifiedModelFamily::parakeetEnglish(), row.unified->first,
                                                   row.unified->second));
            // Blank id 1024 holds for every unified variant in the table.
            EXPECT_EQ(config->blank(), 1024);
            // The latency in the name.
            EXPECT_NE(row.displayName.find("(" + std::to_string(config->latencyMs()) + "ms)"), std::string::npos);
        }
    }
    // A missing "ms" suffix and a capital first letter are both refused, so fromRaw matches
    // exactly and is case-sensitive.
    EXPECT_EQ(fromRaw<V>("nemotron-560"), std::nullopt);
    EXPECT_EQ(fromRaw<V>("Parakeet-eou-160ms"), std::nullopt);

    // The family names must round-trip the same way. "parakeet", a prefix of two of them, is
    // refused at the end.
    for (const auto& [family, raw] :
         {std::pair{EngineFamily::parakeetEou, "parakeet-eou"}, std::pair{EngineFamily::nemotron, "nemotron"},
          std::pair{EngineFamily::parakeetUnified, "parakeet-unified"}}) {
        EXPECT_EQ(toString(family), raw);
        EXPECT_EQ(fromRaw<EngineFamily>(raw), family);
    }
    EXPECT_EQ(fromRaw<EngineFamily>("parakeet"), std::nullopt);
}

// The file every cache-aware variant's recogniser loads as its encoder.
std::string encoderBundle(V variant) {
    // Only EOU variants have an EOU chunk size, and they load the streaming encoder bundle;
    // nemotron variants load the int8 one. The name must match the bundle name the load recorder
    // reports.
    return eouChunkSize(variant) ? "streaming_encoder.mlmodelc" : "encoder_int8.mlmodelc";
}

const korvane::tone::ToneVocabulary& vocabularyOf(V variant) {
    // Picks the variant's own token set, so the synthesised speech uses pieces the recogniser can
    // decode.
    return eouChunkSize(variant) ? StreamingModelSet::eouVocabulary() : StreamingModelSet::nemotronVocabulary();
}

std::string speak(StreamingAsrManager& manager, const korvane::tone::ToneUtterance& utterance) {
    // Feeds 4000-sample buffers and processes after each. finish() then decodes what is left and
    // returns the whole transcript.
    cache_aware_test::feed(
        utterance.samples, 4000, [&](const platform::PCMBuffer& buffer) { manager.appendAudio(buffer); },
        [&] { manager.processBufferedAudio(); });
    return manager.finish();
}

// Each cache-aware variant's recogniser fetches its own repository through
// the hub into the default models root, then loads it again offline without
// a request; it runs on the compute units it was given, or on the default
// configuration's when none was given.
TEST(StreamingModelVariantTest, CacheAwareVariantsLoadTheirOwnRepositoryThenOffline) {
    testing::ServedModelsRoot served("unused");
    // Every EOU and Nemotron repository is served from the built tone sets, so each variant's
    // first load has something to fetch through the hub.
    for (const auto size : allCases<StreamingChunkSize>())
        served.registry.serveFolder(repo(size), cache_aware_test::builtRoot() / folderName(repo(size)));
    for (const auto size : allCases<NemotronChunkSize>())
        served.registry.serveFolder(repo(size), cache_aware_test::builtRoot() / folderName(repo(size)));

    for (const V variant : allCases<V>()) {
        // Unified variants are covered by the next test.
        if (engineFamily(variant) == EngineFamily::parakeetUnified) continue;
        SCOPED_TRACE(std::string(toString(variant)));
        const auto utterance =
            ToneSynthesiser::speakPieces(vocabularyOf(variant), {"\u2581the", "\u2581cat", "s", "\u2581sat"});

        platform::ml::MLModelConfiguration cpuOnly;
        cpuOnly.setComputeUnits(MLComputeUnits::cpuOnly);
        std::unique_ptr<StreamingAsrManager> manager;
        {
            platform::ml::MLModelLoadRecorder recorder;
            // CPU-only units are passed explicitly so this load can be told apart from the default
            // units expected in the offline pass.
            manager = createManager(variant, cpuOnly);
            if (eouChunkSize(variant)) {
                const auto* eou = dynamic_cast<StreamingEouAsrManager*>(manager.get());
                ASSERT_NE(eou, nullptr);
                EXPECT_EQ(eou->chunkSize(), *eouChunkSize(variant));
                EXPECT_EQ(eou->eouDebounceMs(), 1280);
                EXPECT_FALSE(eou->debugFeatures());
            } else {
                ASSERT_NE(dynamic_cast<StreamingNemotronAsrManager*>(manager.get()), nullptr);
            }
            // Built unloaded.
            EXPECT_TRUE(recorder.records().empty());
            const auto before = served.registry.fileRequests();
            manager->loadModels();
            // The first load must fetch files: the request count has to rise.
            EXPECT_GT(served.registry.fileRequests(), before);
            const auto encoders = recorder.recordsOf(encoderBundle(variant));
            ASSERT_FALSE(encoders.empty());
            // The last recorded load of the encoder bundle must use the units that were passed in.
            EXPECT_EQ(encoders.back().computeUnits, MLComputeUnits::cpuOnly);
        }
        EXPECT_EQ(speak(*manager, utterance), "the cats sat");

        const auto requests = served.registry.fileRequests();
        // The second manager is built offline without a configuration. An unchanged request count
        // shows it reads the files the first load stored.
        testing::ScopedOfflineMode offline{true};
        platform::ml::MLModelLoadRecorder recorder;
        const auto again = createManager(variant);
        again->loadModels();
        EXPECT_EQ(served.registry.fileRequests(), requests);
        const auto encoders = recorder.recordsOf(encoderBundle(variant));
        ASSERT_FALSE(encoders.empty());
        // With no configuration given, the encoder uses the compute units of a default
        // MLModelConfiguration.
        EXPECT_EQ(encoders.back().computeUnits, platform::ml::MLModelConfiguration{}.computeUnits());
        EXPECT_EQ(speak(*again, utterance), "the cats sat");
    }
}

// The unified variants build the streaming recogniser of their latency, or
// the offline one with the shared values; each fetches the English unified
// repository, then loads it offline, keeps its int8 encoder off the GPU
// when every compute unit is asked for, and reads tone speech back.
TEST(StreamingModelVariantTest, UnifiedVariantsLoadTheEnglishUnifiedRepositoryThenOffline) {
    testing::ServedModelsRoot served("unused");
    const fs::path folder = unified_test::builtRoot() / folderName(Repo::parakeetUnified);
    // One served folder backs every unified variant, since all of them map to the same repository.
    served.registry.serveFolder(Repo::parakeetUnified, folder);
    const auto script = unified_test::script(std::nullopt, 51, 20.0);
    // The expected transcript is decoded from the script's ids with the folder's own vocabulary
    // rather than written out. The ASSERT keeps an empty decode from passing trivially.
    const std::string expected =
        Tokenizer(folder / "vocab.json").decode(unified_test::idsOf(std::nullopt, script.utterance));
    ASSERT_FALSE(expected.empty());

    for (const V variant : allCases<V>()) {
        if (engineFamily(variant) != EngineFamily::parakeetUnified) continue;
        // Each variant is built twice, first online and then offline. The offline pass relies on
        // what the online load stored.
        for (const bool online : {true, false}) {
            SCOPED_TRACE(std::string(toString(variant)) + (online ? ", online" : ", offline"));
            testing::ScopedOfflineMode mode{!online};
            platform::ml::MLModelLoadRecorder recorder;
            const auto manager = createManager(variant);
            std::string encoderBundle;
            // Streaming unified variants have a config and build StreamingUnifiedAsrManager; the
            // offline-15s variant has none and builds UnifiedAsrManager.
            if (const auto config = unifiedConfig(variant)) {
                const auto* streaming = dynamic_cast<const StreamingUnifiedAsrManager*>(manager.get());
                ASSERT_NE(streaming, nullptr);
                EXPECT_EQ(streaming->config(), *config);
                EXPECT_EQ(streaming->encoderPrecision(), UnifiedEncoderPrecision::int8);
                // The manager asks for every compute unit, yet the recorded encoder load must use
                // CPU and Neural Engine only.
                EXPECT_EQ(streaming->mlConfiguration().computeUnits(), MLComputeUnits::all);
                encoderBundle =
                    config->family.streamingEncoderFile(UnifiedEncoderPrecision::int8, config->contextSuffix());
            } else {
                const auto* offline = dynamic_cast<const UnifiedAsrManager*>(manager.get());
                ASSERT_NE(offline, nullptr);
                // The offline recogniser takes the same 13/13 values as the 2080ms variant.
                EXPECT_EQ(offline->config(), UnifiedConfig::live(UnifiedModelFamily::parakeetEnglish(), 13, 13));
                EXPECT_EQ(offline->encoderPrecision(), UnifiedEncoderPrecision::int8);
                EXPECT_EQ(offline->mlConfiguration().computeUnits(), MLComputeUnits::all);
                encoderBundle = "parakeet_unified_encoder_int8.mlmodelc";
            }
            EXPECT_EQ(manager->displayName(), StreamingModelVariants::displayName(variant));
            EXPECT_TRUE(recorder.records().empty());

            const auto before = served.registry.fileRequests();
            manager->loadModels();
            // Files are requested exactly when the pass runs online.
            EXPECT_EQ(served.registry.fileRequests() > before, online);
            const auto encoder = recorder.recordsOf(encoderBundle);
            // Exactly one encoder load per manager, so a fallback reload would fail here.
            ASSERT_EQ(encoder.size(), 1u);
            EXPECT_EQ(encoder[0].computeUnits, MLComputeUnits::cpuAndNeuralEngine);
            cache_aware_test::feed(
                script.utterance.samples, 12345,
                [&](const platform::PCMBuffer& buffer) { manager->appendAudio(buffer); },
                [&] { manager->processBufferedAudio(); });
            EXPECT_EQ(manager->finish(), expected);
        }
    }
}

}  // namespace
}  // namespace sonvex
