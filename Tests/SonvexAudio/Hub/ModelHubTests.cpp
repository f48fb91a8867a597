/*
 * Tests ModelHub's loading, offline rules, progress reporting, cancellation, recovery and
 * load-failure diagnosis against a scripted repository downloader. Each test builds model folders
 * under a scratch root with fixtures, calls ModelHub's static functions, and then checks several
 * results: the loaded models or the thrown error, the captured log lines, the download and listing
 * calls the scripted downloader recorded, and what is left on disk. The fixture starts every test
 * with offline mode off, and tests that need offline mode turn it on with a scoped guard that
 * lasts to the end of their block.
 */
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/RepositoryDownloader.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/DownloadErrors.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::testing::ScratchFolder;
using testing::downloadErrorOf;
using testing::LogCapture;
using testing::MarkerPolicy;
using testing::ScopedOfflineMode;
using testing::ScopedRepositoryDownloader;
using testing::writeFile;

// Passed as the variant argument, it makes the diarizer folder pinned, so a load needs a matching
// revision marker; fixtures write one unless told MarkerPolicy::none.
const std::string offline = "offline";
// The four compiled bundles in a diarizer folder; tests check that each one survives cancellation
// and failed offline loads.
const std::vector<std::string> diarizerModels = {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                                                 "PldaRho.mlmodelc"};

// A folder whose structure is complete but whose description the runtime
// cannot read: it passes validation and fails to load.
void breakDescription(const fs::path& bundle) { writeFile(bundle / "coremldata.bin", "not a description"); }

float firstOutput(const platform::ml::MLModel& model) {
    using namespace platform::ml::testing;
    const auto result = model.prediction(*features({{"x", makeArray({1, 4}, {1, 2, 3, 4})}}));
    return elements(*arrayOf(*result, "y"))[0];
}

// Members are built in declaration order, so scratch exists before root is derived from it, and
// offlineOff pins offline mode off whatever the environment says.
class ModelHubTest : public ::testing::Test {
protected:
    ScratchFolder scratch;
    fs::path root = scratch / "Models";
    LogCapture log;
    ScopedRepositoryDownloader network;
    ScopedOfflineMode offlineOff{false};
};

// A folder that is complete and carries its marker is loaded offline with no download and no
// listing call, and with no error-level log record.
TEST_F(ModelHubTest, OfflineLoadOfACompleteMarkedFolderNeverTouchesTheNetwork) {
    ScopedOfflineMode offlineOn(true);
    const fs::path folder = testing::makeModelFolder(root, Repo::diarizer, offline);
    // All four diarizer bundles are requested, so the map must hold exactly four models, keyed by
    // bundle name.
    const auto models = ModelHub::loadModels(Repo::diarizer, diarizerModels, root, MLComputeUnits::cpuOnly, offline);
    ASSERT_EQ(models.size(), 4u);
    EXPECT_FLOAT_EQ(firstOutput(*models.at("Embedding.mlmodelc")), 2.0f);
    EXPECT_TRUE(network->downloads().empty());
    EXPECT_TRUE(network->listings().empty());
    EXPECT_TRUE(log.contains("Found speaker-diarization locally, no download needed"));
    EXPECT_TRUE(log.contains("Compiled model Segmentation.mlmodelc in "));
    // Finding the models locally must not be logged at error level, even though offline mode is
    // on.
    for (const auto& record : log.records()) EXPECT_NE(record.type, LogOutput::SystemLogType::error) << record.message;

    // A repository that follows "main" needs no marker.
    testing::makeModelFolder(root, Repo::vad);
    // No variant is given here, so the folder follows "main" and loads without the marker a pinned
    // variant would need.
    const auto vad =
        ModelHub::loadModels(Repo::vad, {std::string(ModelNames::VAD::sileroVadFile)}, root, MLComputeUnits::all);
    EXPECT_EQ(vad.size(), 1u);
    EXPECT_TRUE(network->downloads().empty());
}

// Without a marker the pinned folder counts as entirely missing, though every file is on disk
// (checked below). The missing list is the family's required set joined with the two requested
// names, sorted alphabetically.
TEST_F(ModelHubTest, OfflineLoadOfAnUnmarkedPinnedFolderFailsWithTheSortedMissingList) {
    ScopedOfflineMode offlineOn(true);
    const fs::path folder = testing::makeModelFolder(root, Repo::diarizer, offline, {}, MarkerPolicy::none);
    const DownloadError error = downloadErrorOf([&] {
        ModelHub::loadModels(Repo::diarizer, {"PldaRho.mlmodelc", "Segmentation.mlmodelc"}, root,
                             MLComputeUnits::cpuOnly, offline);
    });
    const auto* missing = error.as<DownloadError::ModelMissing>();
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->repo, "speaker-diarization");
    EXPECT_EQ(missing->missing, (std::vector<std::string>{"Embedding.mlmodelc", "FBank.mlmodelc", "PldaRho.mlmodelc",
                                                          "Segmentation.mlmodelc", "plda-parameters.json"}));
    EXPECT_STREQ(error.what(),
                 "SonvexAudio offline mode: required models missing for speaker-diarization: Embedding.mlmodelc, "
                 "FBank.mlmodelc, PldaRho.mlmodelc, Segmentation.mlmodelc, plda-parameters.json");
    // The log quotes each missing name and names the folder that was checked.
    EXPECT_TRUE(log.contains("Offline mode: required models missing or incomplete at " + folder.string() +
                             ": [\"Embedding.mlmodelc\", \"FBank.mlmodelc\", \"PldaRho.mlmodelc\", "
                             "\"Segmentation.mlmodelc\", \"plda-parameters.json\"]"));
    EXPECT_TRUE(log.contains("Offline mode: load failed and re-download blocked. SonvexAudio offline mode:"));
    // Offline failure blocks the re-download and also leaves every cached bundle in place.
    for (const std::string& name : diarizerModels) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(network->downloads().empty());
}

// A marker holding a pinned revision does not match a repository that follows "main", so vad's one
// required file is reported missing while offline.
TEST_F(ModelHubTest, AMarkerFromAPinnedRevisionMakesAMainFolderMissing) {
    ScopedOfflineMode offlineOn(true);
    const fs::path folder = testing::makeModelFolder(root, Repo::vad);
    DownloadUtils::writeRevisionMarker(folder, "0123456789abcdef0123456789abcdef01234567");
    const DownloadError error = downloadErrorOf(
        [&] { ModelHub::ensureModelsAvailable(Repo::vad, root, ModelNames::requiredModels(Repo::vad)); });
    ASSERT_NE(error.as<DownloadError::ModelMissing>(), nullptr);
    EXPECT_EQ(error.as<DownloadError::ModelMissing>()->missing.size(), 1u);
}

// With nothing missing, the download phase is reported as 0 of 0 at 0.5. Each of the three bundles
// then takes 0.5 / 3 = 1/6 of the second half, in the requested order, and a final compiling("")
// report closes at 1.0.
TEST_F(ModelHubTest, ProgressOfALoadWithNothingMissing) {
    testing::makeModelFolder(root, Repo::diarizer, offline);
    std::vector<DownloadProgress> reports;
    const ProgressHandler handler = [&](const DownloadProgress& progress) { reports.push_back(progress); };
    ModelHub::loadModels(Repo::diarizer, {"FBank.mlmodelc", "Embedding.mlmodelc", "Segmentation.mlmodelc"}, root,
                         MLComputeUnits::cpuOnly, offline, {}, handler);
    const std::vector<DownloadProgress> expected = {
        {0.5, DownloadPhase::downloading(0, 0)},
        {0.5, DownloadPhase::compiling("FBank.mlmodelc")},
        {0.5 + 1.0 / 6, DownloadPhase::compiling("Embedding.mlmodelc")},
        {0.5 + 2.0 / 6, DownloadPhase::compiling("Segmentation.mlmodelc")},
        {1.0, DownloadPhase::compiling("")},
    };
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_NEAR(reports[i].fractionCompleted, expected[i].fractionCompleted, 1e-12) << i;
        EXPECT_EQ(reports[i].phase, expected[i].phase) << i;
    }

    reports.clear();
    // An empty name list still emits the closing 1.0 report, so a progress consumer always sees
    // completion.
    const auto none = ModelHub::loadModels(Repo::diarizer, {}, root, MLComputeUnits::cpuOnly, offline, {}, handler);
    EXPECT_TRUE(none.empty());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
}

// A token that is already stopped makes the load throw CancellationError, and the cache is kept.
TEST_F(ModelHubTest, ACancelledLoadNeverDeletesTheCache) {
    const fs::path folder = testing::makeModelFolder(root, Repo::diarizer, offline);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(ModelHub::loadModels(Repo::diarizer, diarizerModels, root, MLComputeUnits::cpuOnly, offline, {}, {},
                                      stop.get_token()),
                 platform::CancellationError);
    EXPECT_TRUE(log.contains("Load cancelled; preserving model cache. "));

    int calls = 0;
    // A cancelled URL error from the load closure is rethrown after one call, with no retry and no
    // deletion; the marker and bundles stay.
    EXPECT_THROW(
        ModelHub::loadWithRecovery(Repo::diarizer, root, ModelNames::OfflineDiarizer::requiredModels(), offline, {}, {},
                                   [&]() -> int {
                                       ++calls;
                                       throw platform::urlError(platform::URLErrorCode::cancelled);
                                   }),
        platform::PlatformError);
    EXPECT_EQ(calls, 1);
    for (const std::string& name : diarizerModels) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::exists(folder / ".sonvexaudio-revision"));
    EXPECT_TRUE(network->downloads().empty());
}

// Breaking FBank's description makes the first load fail. Recovery then deletes only the requested
// names, Segmentation and FBank, fetches them again and loads a second time.
TEST_F(ModelHubTest, RecoveryDeletesOnlyTheNamedEntriesAndLoadsAgain) {
    const fs::path folder = testing::makeModelFolder(root, Repo::diarizer, offline);
    breakDescription(folder / "FBank.mlmodelc");
    // The download hook asserts that both named bundles are gone before the fetch. It then writes
    // fresh copies into the folder ModelHub reports for the call's repo and root.
    network->onDownload = [&](const testing::ScriptedRepositoryDownloader::DownloadCall& call) {
        EXPECT_FALSE(fs::exists(folder / "FBank.mlmodelc"));  // deleted before the download
        EXPECT_FALSE(fs::exists(folder / "Segmentation.mlmodelc"));
        const fs::path fetched = ModelHub::modelFolder(call.repo, call.modelsRoot);
        testing::writeTinyCompiledModel(fetched / "FBank.mlmodelc", 5.0f);
        testing::writeTinyCompiledModel(fetched / "Segmentation.mlmodelc");
    };
    const auto models = ModelHub::loadModels(Repo::diarizer, {"Segmentation.mlmodelc", "FBank.mlmodelc"}, root,
                                             MLComputeUnits::cpuOnly, offline);
    // An output of 6 (1 + 5) proves the re-downloaded FBank copy was loaded, not the broken one.
    EXPECT_FLOAT_EQ(firstOutput(*models.at("FBank.mlmodelc")), 6.0f);
    ASSERT_EQ(network->downloads().size(), 1u);
    EXPECT_EQ(network->downloads()[0].variant, offline);
    EXPECT_TRUE(network->downloads()[0].additionalModelNames.empty());  // both names are in the family set
    EXPECT_TRUE(log.contains("First load failed: "));
    EXPECT_TRUE(log.contains("Deleting Segmentation.mlmodelc, FBank.mlmodelc and re-downloading\u2026"));
    // The marker and every entry that was not named stay.
    EXPECT_TRUE(fs::exists(folder / ".sonvexaudio-revision"));
    EXPECT_TRUE(fs::exists(folder / "Embedding.mlmodelc"));
    EXPECT_TRUE(fs::exists(folder / "plda-parameters.json"));
}

// The fresh copy is also broken, so the second load fails too. The error thrown is the second one,
// and a size check against the remote listing is logged.
TEST_F(ModelHubTest, ASecondFailureIsDiagnosedAndItsOwnErrorThrown) {
    const fs::path folder = testing::makeModelFolder(root, Repo::diarizer, offline);
    breakDescription(folder / "FBank.mlmodelc");
    // The download brings back a model whose program was cut short.
    network->onDownload = [&](const auto&) {
        testing::writeTinyCompiledModel(folder / "FBank.mlmodelc");
        writeFile(folder / "FBank.mlmodelc" / "model.mil", "{");
    };
    // The listing must ask for the expected pinned revision and returns only the entries the
    // supplied filter accepts, which mimics a server-side path filter.
    network->onList = [&](const auto& call, const DownloadUtils::ListingFilter& filter) {
        EXPECT_EQ(call.revision, ModelHub::expectedRevision(Repo::diarizer));
        std::vector<RemoteFile> files;
        for (const RemoteFile& file : {RemoteFile{"FBank.mlmodelc/model.mil", 5000, std::nullopt},
                                       RemoteFile{"FBank.mlmodelc/coremldata.bin", 1, std::nullopt},
                                       RemoteFile{"README.md", 99999, std::nullopt}}) {
            if (filter(file.path, false)) files.push_back(file);
        }
        return files;
    };
    try {
        ModelHub::loadModels(Repo::diarizer, {"FBank.mlmodelc"}, root, MLComputeUnits::cpuOnly, offline);
        FAIL() << "the load succeeded";
    } catch (const platform::PlatformError& error) {
        // The message comes from the second load's missing-program failure, not from the first
        // load's unreadable description.
        EXPECT_STREQ(error.what(), "Missing model.mil in model: FBank.mlmodelc");
    }
    EXPECT_TRUE(
        log.contains("Load still failing and 1 speaker-diarization file(s) are smaller than their published "
                     "HuggingFace size \u2014 the cache is truncated; clear it (ModelHub.clearCache) and "
                     "re-download: FBank.mlmodelc/model.mil (1/5000 bytes)"));
}

// Diagnosis is called directly. The listing is empty by default, and the log reports a count of 0
// compared files as all matching.
TEST_F(ModelHubTest, DiagnosisWhenSizesMatchOrTheListingFails) {
    testing::makeModelFolder(root, Repo::vad);
    ModelHub::diagnoseLoadFailure(Repo::vad, root, {"absent.json"});
    EXPECT_TRUE(
        log.contains("Load still failing but all 0 required silero-vad files match their published "
                     "HuggingFace sizes \u2014 the download is intact and re-downloading cannot fix this. The "
                     "model likely cannot run on this hardware/OS (see issue #828); try a different precision "
                     "or variant."));
    // A listing that throws turns the diagnosis into a log line carrying the error's text instead
    // of an exception.
    network->onList = [](const auto&, const auto&) -> std::vector<RemoteFile> {
        throw DownloadError::invalidResponse();
    };
    ModelHub::diagnoseLoadFailure(Repo::vad, root, {"absent.json"});
    EXPECT_TRUE(
        log.contains("Load-failure size diagnosis unavailable: Received an invalid response from Hugging Face."));

    const std::size_t listings = network->listings().size();
    // While offline, diagnosis sends no listing request at all.
    ScopedOfflineMode offlineOn(true);
    ModelHub::diagnoseLoadFailure(Repo::vad, root, {"absent.json"});
    EXPECT_EQ(network->listings().size(), listings);
}

// A test error that chooses per instance whether ModelHub must keep the cache. Through
// ModelCachePreservingError, loadWithRecovery asks it, and runtime_error supplies the "family
// failure" text seen in the log.
struct FamilyError : std::runtime_error, ModelCachePreservingError {
    FamilyError(bool preserves) : std::runtime_error("family failure"), preserves(preserves) {}
    bool preservesModelCache() const override { return preserves; }
    bool preserves;
};

TEST_F(ModelHubTest, LoadWithRecoveryPolicy) {
    const fs::path folder = testing::makeModelFolder(root, Repo::vad);
    const ModelFileSet required = ModelNames::requiredModels(Repo::vad);
    // Runs loadWithRecovery for vad with no variant and empty extra arguments, so only the closure
    // changes between cases.
    const auto run = [&](auto load) {
        return ModelHub::loadWithRecovery(Repo::vad, root, required, std::nullopt, {}, {}, load);
    };

    // Errors that a fresh copy cannot cure keep the cache and are thrown at once.
    int calls = 0;
    // An error that asks to keep the cache, and a timed-out URL error, are each thrown after one
    // call; calls ends at 2 over the two runs.
    EXPECT_THROW(run([&]() -> int {
                     ++calls;
                     throw FamilyError(true);
                 }),
                 FamilyError);
    EXPECT_THROW(run([&]() -> int {
                     ++calls;
                     throw platform::urlError(platform::URLErrorCode::timedOut);
                 }),
                 platform::PlatformError);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(log.contains("Load failed for a reason outside the model cache; preserving it. family failure"));
    EXPECT_TRUE(log.contains("Load failed with transient network error; preserving model cache for resume. "));
    {
        ScopedOfflineMode offlineOn(true);
        // A cache-discarding error is still thrown without deletion or download while offline.
        EXPECT_THROW(run([&]() -> int { throw FamilyError(false); }), FamilyError);
    }
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_TRUE(network->downloads().empty());

    // Any other failure deletes the folder, completes it again and loads once more.
    network->onDownload = [&](const auto&) { testing::makeModelFolder(root, Repo::vad); };
    calls = 0;
    // The first call fails with an error that does not keep the cache, so the folder is deleted,
    // fetched again by the hook, and the second call returns 42.
    EXPECT_EQ(run([&] {
                  if (++calls == 1) throw FamilyError(false);
                  return 42;
              }),
              42);
    EXPECT_EQ(network->downloads().size(), 1u);
    EXPECT_TRUE(log.contains("Deleting cache and re-downloading\u2026"));
    EXPECT_TRUE(log.contains("Successfully deleted corrupted cache at " + folder.string()));

    // The second failure is the one thrown; a cancellation skips the diagnosis.
    calls = 0;
    const std::size_t listings = network->listings().size();
    try {
        // The first failure triggers recovery. A cancellation on the retry is thrown as is, and no
        // listing is made for diagnosis.
        run([&]() -> int {
            if (++calls == 1) throw std::runtime_error("first");
            throw platform::CancellationError();
        });
        FAIL();
    } catch (const platform::CancellationError&) {}
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(network->listings().size(), listings);
    try {
        calls = 0;
        // When both attempts fail, the second error ("second") is thrown, and exactly one listing
        // records the diagnosis.
        run([&]() -> int { throw std::runtime_error(++calls == 1 ? "first" : "second"); });
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "second");
    }
    EXPECT_EQ(network->listings().size(), listings + 1);
}

// An empty required set passes the availability check at once, so the closure runs a single time
// and returns 1.
TEST_F(ModelHubTest, LoadWithRecoveryOfNoRequiredFilesLoadsWithoutChecking) {
    int calls = 0;
    EXPECT_EQ(ModelHub::loadWithRecovery(Repo::diarizer, root, {}, std::nullopt, {}, {}, [&] { return ++calls; }), 1);
    EXPECT_TRUE(log.contains("Found speaker-diarization locally, no download needed"));
    EXPECT_TRUE(network->downloads().empty());
}

// The complete vad folder satisfies its own required set. Asking for a name outside that set alone
// triggers a download, which passes the name as an additional model name together with the same
// root.
TEST_F(ModelHubTest, AnExtraRequiredNameAloneDecidesAndIsFetched) {
    testing::makeModelFolder(root, Repo::vad);
    ModelHub::ensureModelsAvailable(Repo::vad, root, ModelNames::requiredModels(Repo::vad));
    EXPECT_TRUE(network->downloads().empty());
    ModelHub::ensureModelsAvailable(Repo::vad, root, {"extra.json"});
    ASSERT_EQ(network->downloads().size(), 1u);
    EXPECT_EQ(network->downloads()[0].additionalModelNames, ModelFileSet{"extra.json"});
    EXPECT_EQ(network->downloads()[0].modelsRoot, root);
    EXPECT_TRUE(log.contains("Models missing or incomplete in cache at " +
                             ModelHub::modelFolder(Repo::vad, root).string() + ": [\"extra.json\"]"));
}

// Offline, download is refused with a named error before any network call.
TEST_F(ModelHubTest, DownloadsAreBlockedOfflineAndFailAsOfflineWithoutANetworkClient) {
    {
        ScopedOfflineMode offlineOn(true);
        const DownloadError error = downloadErrorOf([&] { ModelHub::download(Repo::vad, root); });
        EXPECT_STREQ(error.what(), "SonvexAudio offline mode: download(silero-vad) blocked");
        EXPECT_TRUE(network->downloads().empty());
    }
    // With no downloader installed, the fetch fails with an offline-style URL error. That error is
    // thrown and also makes the size diagnosis unavailable.
    ModelHub::setRepositoryDownloader(nullptr);
    const DownloadError error = downloadErrorOf([&] {
        ModelHub::loadModels(Repo::vad, {std::string(ModelNames::VAD::sileroVadFile)}, root, MLComputeUnits::all);
    });
    EXPECT_STREQ(error.what(), "Failed to download silero-vad: The Internet connection appears to be offline.");
    EXPECT_TRUE(log.contains("Load-failure size diagnosis unavailable: Failed to download "));
    // The models root exists as a directory afterwards, though nothing in this test created it.
    EXPECT_TRUE(fs::is_directory(root));
}

}  // namespace
}  // namespace sonvex
