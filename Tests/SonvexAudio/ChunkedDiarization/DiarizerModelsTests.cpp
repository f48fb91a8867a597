// The chunked diarizer's models loaded by the hub's real network client from
// a repository served on the loopback interface, then offline.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/ChunkedDiarization/DiarizerManager.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "Tests/SonvexAudio/ChunkedDiarization/ChunkedModelFixtures.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Folder names used both for the local bundles the fixture writes and for the paths they are
// served under.
const std::string segmentationBundle = "pyannote_segmentation.mlmodelc";
const std::string embeddingBundle = "wespeaker_v2.mlmodelc";

// Each test starts with both model bundles written to a scratch folder and served by the loopback
// server as the diarizer repository, at the revision the hub expects. Members are built in
// declaration order, so bundles and served exist before the constructor body fills and publishes
// them. served's initializer uses the server from NetworkTest.
class DiarizerModelsTest : public NetworkTest {
protected:
    DiarizerModelsTest() {
        writeSegmentation(bundles / segmentationBundle);
        writeEmbedding(bundles / embeddingBundle);
        served.addFolder(bundles / segmentationBundle, segmentationBundle + "/");
        served.addFolder(bundles / embeddingBundle, embeddingBundle + "/");
        served.publish();
    }

    platform::ml::testing::ScratchFolder bundles;
    ScopedHttpRepositoryDownloader network;
    ServedRepository served{server, ModelRegistry::effectiveRepo(remotePath(Repo::diarizer)),
                            ModelHub::expectedRevision(Repo::diarizer)};
    // Downloads land in root/speaker-diarization, a sibling of whatever folder under root a test
    // passes.
    fs::path root = scratch / "root";
    fs::path folder = root / "speaker-diarization";
};

// Passing root/chosen fills root/speaker-diarization and leaves chosen uncreated; loading also
// reports a positive compilation time.
TEST_F(DiarizerModelsTest, DownloadsIntoTheParentOfTheCallersFolderThenLoadsOffline) {
    const auto models = DiarizerModels::download(root / "chosen");
    ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
    EXPECT_TRUE(fs::exists(folder / segmentationBundle));
    EXPECT_TRUE(fs::exists(folder / embeddingBundle));
    EXPECT_FALSE(fs::exists(root / "chosen"));
    EXPECT_GT(models.compilationDuration, 0);

    // A sibling folder leads to the same model folder; offline, nothing is fetched.
    const std::size_t before = server.requests().size();
    {
        ScopedOfflineMode offline(true);
        const auto again = DiarizerModels::downloadIfNeeded(root / "sibling");
        EXPECT_TRUE(again.segmentationModel);
        // The loaded set diarizes.
        DiarizerManager manager;
        manager.initialize(again);
        // The single scripted entry must come out as one segment labelled "1".
        const auto result = manager.performCompleteDiarization(scriptedAudio(10, {{1, 5, 1.2f}}));
        ASSERT_EQ(result.segments.size(), 1u);
        EXPECT_EQ(result.segments[0].speakerId, "1");
    }
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(DiarizerModelsTest, OfflineWithAnIncompleteFolderFailsAndACancelledLoadKeepsTheFiles) {
    {
        ScopedOfflineMode offline(true);
        // Offline with nothing on disk, the download throws and no segmentation bundle is left
        // behind.
        EXPECT_ANY_THROW(DiarizerModels::download(root / "x"));
        EXPECT_FALSE(fs::exists(folder / segmentationBundle));
    }
    DiarizerModels::download(root / "x");
    const fs::path weights = folder / embeddingBundle / "weights" / "weight.bin";
    ASSERT_TRUE(fs::exists(weights));
    // Overwrites a downloaded weight file, so its contents show whether a later call rewrote it.
    writeFile(weights, "damaged");
    const std::size_t before = server.requests().size();
    std::stop_source stop;
    // The stop is requested before the call, so the download must throw CancellationError without
    // touching the damaged file or sending a request.
    stop.request_stop();
    EXPECT_THROW(DiarizerModels::download(root / "x", nullptr, {}, stop.get_token()), platform::CancellationError);
    EXPECT_EQ(readFile(weights), "damaged");
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(DiarizerModelsTest, DefaultFolderAndComputeUnits) {
    // The default models folder follows XDG_DATA_HOME as
    // <XDG_DATA_HOME>/SonvexAudio/Models/speaker-diarization, and load() with no arguments
    // downloads into it.
    ScopedEnvironment data("XDG_DATA_HOME", scratch.path().string());
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), scratch / "SonvexAudio" / "Models" / "speaker-diarization");
    DiarizerModels::load();
    EXPECT_TRUE(fs::exists(scratch / "SonvexAudio" / "Models" / "speaker-diarization" / segmentationBundle));

    using platform::ml::MLComputeUnits;
    {
        // With CI set, even to an empty value, the configuration selects CPU and Neural Engine;
        // with CI unset, it selects all compute units with low-precision GPU accumulation.
        ScopedEnvironment ci("CI", std::string());
        EXPECT_EQ(DiarizerModels::defaultConfiguration()->computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    }
    ScopedEnvironment noCi("CI", std::nullopt);
    const auto configuration = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(configuration->computeUnits(), MLComputeUnits::all);
    EXPECT_TRUE(configuration->allowLowPrecisionAccumulationOnGPU());
}

}  // namespace
}  // namespace sonvex
