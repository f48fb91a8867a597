// The Nemotron 3.5 Zaruzuvozu Dare model set: folder loads and their
// refusals, and the set through the real hub (served into an empty models
// root, from the cache, offline, and refused on too old a system).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "Platform/Json/JsonDecoding.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteManager.hpp"
#include "StackedFeatureTestSupport.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedModelsRoot.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/Models/ScopedSystemVersion.hpp"
#include "TranscribeLiteTestSupport.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::NemotronTranscribeLiteModelSet;
using transcribe_lite_test::Variant;
// Every load in this file uses cpuOnly compute units.
constexpr auto cpu = platform::ml::MLComputeUnits::cpuOnly;

// Returns count float32 values' worth of bytes. Only the length matters to the size checks, for
// example floats(400) gives 1600 bytes.
std::string floats(std::size_t count) { return std::string(count * 4, '\0'); }

// Builds a JSON array of count identical pieces, for example 3 gives ["p","p","p"].
std::string vocabularyOf(std::size_t count) {
    std::string json = "[";
    for (std::size_t index = 0; index < count; ++index) json += index ? ",\"p\"" : "\"p\"";
    return json + "]";
}

TEST(TranscribeLiteModelsTest, FolderLoadsAndTheirRefusals) {
    platform::ml::testing::ScratchFolder scratch;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        // processingFailed with this message; empty: the load succeeds.
        std::string message;
    };
    // The file name and the bytes are captured by value, so the returned damage function stays
    // valid after write returns.
    const auto write = [](const char* file, std::string bytes) {
        return [file, bytes](const fs::path& folder) { testing::writeFile(folder / file, bytes); };
    };
    // The intact folder's tables hold 400 and 32896 floats, as the size messages below report. The
    // ragged cases add one to three stray bytes, so the length is no longer a multiple of four.
    const std::vector<Case> cases = {
        {"encoder only as a package",
         [](const fs::path& folder) {
             fs::remove_all(folder / "coreml/lite_encoder_w48.mlmodelc");
             fs::copy(transcribe_lite_test::builtFolder(Variant::packageEncoder) / "coreml/lite_encoder_w48.mlpackage",
                      folder / "coreml/lite_encoder_w48.mlpackage", fs::copy_options::recursive);
         },
         ""},
        {"no encoder", [](const fs::path& folder) { fs::remove_all(folder / "coreml/lite_encoder_w48.mlmodelc"); },
         "Nemotron 3.5 Zaruzuvozu Dare model not found: coreml/lite_encoder_w48.mlmodelc"},
        {"no CTC head", [](const fs::path& folder) { fs::remove_all(folder / "coreml/lite_ctc_head_w48.mlmodelc"); },
         "Nemotron 3.5 Zaruzuvozu Dare model not found: coreml/lite_ctc_head_w48.mlmodelc"},
        {"ragged window", write("assets/mel_window.bin", floats(400) + "x"), "mel_window.bin is not a float32 table"},
        {"ragged filter bank", write("assets/mel_filterbank.bin", floats(32896) + "xyz"),
         "mel_filterbank.bin is not a float32 table"},
        {"window of 401", write("assets/mel_window.bin", floats(401)),
         "Unexpected mel table sizes: window 401, filterbank 32896"},
        {"filter bank of 0", write("assets/mel_filterbank.bin", ""),
         "Unexpected mel table sizes: window 400, filterbank 0"},
        {"both sizes wrong: only the tables are named",
         [](const fs::path& folder) {
             // The window and the vocabulary are both wrong, but the message names only the
             // tables, so the table sizes must be checked before the vocabulary.
             testing::writeFile(folder / "assets/mel_window.bin", floats(2));
             testing::writeFile(folder / "assets/vocab.json", vocabularyOf(3));
         },
         "Unexpected mel table sizes: window 2, filterbank 32896"},
        {"vocabulary an object", write("assets/vocab.json", R"({"0": "a"})"),
         "Failed to parse vocab.json (expected a JSON array)"},
        {"vocabulary of mixed elements", write("assets/vocab.json", R"(["a", 1, "b"])"),
         "Failed to parse vocab.json (expected a JSON array)"},
        {"vocabulary a piece short", write("assets/vocab.json", vocabularyOf(23861)),
         "Unexpected vocabulary size 23861, expected 23862"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own copy, named by its index in the case list.
        const fs::path folder = scratch / std::to_string(&c - cases.data());
        fs::copy(transcribe_lite_test::builtFolder(), folder, fs::copy_options::recursive);
        c.damage(folder);
        if (c.message.empty()) {
            const auto models = NemotronTranscribeLiteModels::load(folder, cpu);
            EXPECT_EQ(models.vocabulary, NemotronTranscribeLiteModelSet::pieces());
            EXPECT_EQ(models.melWindow, NemotronTranscribeLiteModelSet::melWindow());
            EXPECT_EQ(models.melFilterbank, NemotronTranscribeLiteModelSet::melFilterbank());
            // The compiled copy is not left in the folder.
            EXPECT_FALSE(fs::exists(folder / "coreml/lite_encoder_w48.mlmodelc"));
        } else {
            stacked_test::expectProcessingFailed([&] { NemotronTranscribeLiteModels::load(folder, cpu); }, c.message);
        }
    }

    // Broken JSON and unreadable files fail with their own errors.
    const fs::path broken = scratch / "broken";
    fs::copy(transcribe_lite_test::builtFolder(), broken, fs::copy_options::recursive);
    testing::writeFile(broken / "assets/vocab.json", "[\"a\", ");
    // Malformed JSON surfaces as the JSON decoder's own error, and a missing file as a system
    // error, not as processingFailed.
    EXPECT_THROW(NemotronTranscribeLiteModels::load(broken, cpu), platform::json::DecodingError);
    fs::remove(broken / "assets/vocab.json");
    EXPECT_THROW(NemotronTranscribeLiteModels::load(broken, cpu), std::system_error);
}

TEST(TranscribeLiteModelsTest, HandBuiltTablesOfOtherSizesAreRefusedByTheManager) {
    auto models = transcribe_lite_test::built();
    // Tables built by hand skip the folder load, so the manager's constructor must check the sizes
    // itself.
    models.melFilterbank.resize(100);
    stacked_test::expectProcessingFailed([&] { NemotronTranscribeLiteManager manager(models); },
                                         "Unexpected mel table sizes: window 400, filterbank 100");
}

class TranscribeLiteHubTest : public ::testing::Test, protected testing::ServedModelsRoot {
protected:
    // The base-class constructors have run by the time this body starts, so the registry it
    // inherits is already set up to serve the built folder.
    TranscribeLiteHubTest() : ServedModelsRoot("nemotron-3.5-transcribe-lite") {
        registry.serveFolder(Repo::nemotron35TranscribeLite, transcribe_lite_test::builtFolder());
    }
};

TEST_F(TranscribeLiteHubTest, DownloadsOnceThenLoadsFromTheCacheAndOffline) {
    EXPECT_EQ(NemotronTranscribeLiteModels::defaultCacheDirectory(), root);
    const auto speech = transcribe_lite_test::speak({"\u2581he", "llo", "\u2581wor", "ld"});
    const auto expected = transcribe_lite_test::expectedWords(speech.truth);

    auto manager = NemotronTranscribeLiteManager::load(cpu);
    const auto fetched = registry.fileRequests();
    // At least one request for each of the five files listed below; the compiled bundles are
    // folders and may take more than one request.
    EXPECT_GE(fetched, 5u);
    for (const char* file : {"coreml/lite_encoder_w48.mlmodelc", "coreml/lite_ctc_head_w48.mlmodelc",
                             "assets/vocab.json", "assets/mel_window.bin", "assets/mel_filterbank.bin"}) {
        EXPECT_TRUE(fs::exists(folder / file)) << file;
    }
    // Nothing was filled inside the model folder itself.
    EXPECT_FALSE(fs::exists(folder / "nemotron-3.5-transcribe-lite"));
    EXPECT_TRUE(log.contains("Loaded Nemotron 3.5 Zaruzuvozu Dare (vocab 23862)", "NemotronTranscribeLiteModels"));
    transcribe_lite_test::expectWords(manager->transcribe(speech.samples).words, expected, speech.truth, "first");

    // A complete cache makes no request.
    NemotronTranscribeLiteModels::downloadAndLoad(cpu);
    EXPECT_EQ(registry.fileRequests(), fetched);

    testing::ScopedOfflineMode offline(true);
    manager = NemotronTranscribeLiteManager::load(cpu);
    EXPECT_EQ(registry.fileRequests(), fetched);
    transcribe_lite_test::expectWords(manager->transcribe(speech.samples).words, expected, speech.truth, "offline");
}

TEST(TranscribeLiteRecoveryTest, ARefusedSetIsFetchedOnceMoreThenTheRefusalIsThrown) {
    platform::ml::testing::ScratchFolder scratch;
    const fs::path broken = scratch / "served";
    fs::copy(transcribe_lite_test::builtFolder(), broken, fs::copy_options::recursive);
    testing::writeFile(broken / "assets/vocab.json", vocabularyOf(23861));
    testing::ServedRegistry registry;
    registry.serveFolder(Repo::nemotron35TranscribeLite, broken);
    testing::ScopedOfflineMode online{false};
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (scratch / "data").string()};
    testing::LogCapture log;

    stacked_test::expectProcessingFailed([] { NemotronTranscribeLiteModels::downloadAndLoad(cpu); },
                                         "Unexpected vocabulary size 23861, expected 23862");
    // The hub deleted the folder and fetched every file a second time.
    EXPECT_GE(registry.fileRequests(), 10u);
    EXPECT_TRUE(log.contains("Deleting cache and re-downloading"));
}

TEST_F(TranscribeLiteHubTest, TooOldASystemIsRefusedBeforeAnyRequest) {
    // macOS 14 is reported for this scope. All three entry points, the local folder load included,
    // must refuse before any request is made and before the models folder is created.
    testing::ScopedSystemVersion older(14);
    const auto refused = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "loaded on macOS 14";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::unsupportedPlatform);
            EXPECT_STREQ(error.what(), "Nemotron 3.5 Zaruzuvozu Dare needs macOS 15 / iOS 18 or newer");
        }
    };
    refused([] { NemotronTranscribeLiteModels::downloadAndLoad(cpu); });
    refused([] { NemotronTranscribeLiteManager::load(cpu); });
    refused([] { NemotronTranscribeLiteModels::load(transcribe_lite_test::builtFolder(), cpu); });
    EXPECT_EQ(registry.server().requests().size(), 0u);
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace sonvex
