// The Nemotron 3 model set through the hub's cache from a repository served
// on the loopback interface: what is fetched, the weights marker, and
// offline mode.

#include "Nemotron3TestSupport.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Diarizer.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Error.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

#include <filesystem>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
// Loads Nemotron 3 models through the hub cache from a copy of the built repository served on a
// local test server. It then checks which files are fetched, how the release marker decides
// whether a cached folder is kept, and how offline mode behaves. The fixture publishes the
// repository at the expected path and revision before each test. It also exposes the server's
// request log, so tests can assert whether a load reached the network. Cache paths are fixed under
// the scratch folder, with the marker file inside the repository folder.
constexpr auto cpu = platform::ml::MLComputeUnits::cpuOnly;

class Nemotron3HubTest : public testing::NetworkTest {
protected:
    Nemotron3HubTest() {
        // The whole built repository is served at the repository root and published before any
        // load runs.
        served.addFolder(nemotron3_test::builtRepository(), "");
        served.publish();
    }

    // Counts only requests whose path contains /resolve/, the file downloads, apart from any other
    // requests.
    std::size_t fileRequests() const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) {
            if (request.path.find("/resolve/") != std::string::npos) ++count;
        }
        return count;
    }

    testing::ScopedHttpRepositoryDownloader network;
    testing::ServedRepository served{server, ModelRegistry::effectiveRepo(remotePath(Repo::nemotron3Diarization)),
                                     ModelHub::expectedRevision(Repo::nemotron3Diarization)};
    fs::path root = scratch / "Models";
    fs::path repository = root / "nemotron-3-diarization";
    // The marker holds the release tag the cached files came from. It is compared on each load to
    // decide whether the folder is kept.
    fs::path marker = repository / ".sonvexaudio-nemotron3-weights";
};

TEST_F(Nemotron3HubTest, FetchesTheBundleAndSilenceFileWritesTheMarkerAndDiarizes) {
    const auto& config = Nemotron3Config::offline();
    // The offline preset needs only its own model bundle and the silence embedding. Other presets'
    // bundles and the projection file are not fetched.
    const auto models = Nemotron3Models::loadFromHuggingFace(config, root, cpu);
    EXPECT_TRUE(fs::exists(repository / "monolithic/v2/Nemotron3Diarizer_offline.mlmodelc/coremldata.bin"));
    EXPECT_TRUE(fs::exists(repository / "learnable_sil_emb.bin"));
    // Only what this configuration needs.
    EXPECT_FALSE(fs::exists(repository / "monolithic/v2/Nemotron3Diarizer_fast.mlmodelc"));
    EXPECT_FALSE(fs::exists(repository / "pre_encode_proj_t.bin"));
    // After a fresh download the marker holds the current release tag and one newline.
    EXPECT_EQ(testing::readFile(marker), "ga-2026-09-23\n");
    EXPECT_TRUE(log.contains("Downloading monolithic/v2/Nemotron3Diarizer_offline.mlmodelc from ", "Nemotron3Models"));

    Nemotron3Diarizer diarizer(config, models);
    const auto audio = korvane::test::twoVoiceScript(30.0, nemotron3_test::conversation());
    const auto result = diarizer.processComplete(audio);
    nemotron3_test::expectTurns(result.probabilities, result.frameCount, nemotron3_test::conversation());
    // The same diarizer then runs a short second recording, so its profile reflects only that
    // call.
    const auto second = diarizer.processComplete(std::vector<float>(16000, 0.0f));
    EXPECT_EQ(second.frameCount, 101);
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 1);

    // A complete, current cache makes no request.
    const auto before = fileRequests();
    const auto again = server.requests().size();
    // With a complete cache and a matching marker, loading again adds no request of any kind.
    Nemotron3Models::loadFromHuggingFace(config, root, cpu);
    EXPECT_EQ(server.requests().size(), again);
    EXPECT_EQ(fileRequests(), before);
}

TEST_F(Nemotron3HubTest, SplitSetsFetchTheProjectionToo) {
    // A split preset fetches its bundle from the split folder and also the pre-encode projection,
    // which the loaded models then expose.
    const auto config = *Nemotron3Config::preset("fast32-split");
    const auto models = Nemotron3Models::loadFromHuggingFace(config, root, cpu);
    EXPECT_TRUE(fs::exists(repository / "split/Nemotron3Diarizer_s32_split.mlmodelc/coremldata.bin"));
    EXPECT_EQ(fs::file_size(repository / "pre_encode_proj_t.bin"), 2097152u);
    ASSERT_TRUE(models.preEncodeProjection());
}

TEST_F(Nemotron3HubTest, TheMarkerDecidesWhetherTheCacheIsKept) {
    const auto& config = Nemotron3Config::fast();
    Nemotron3Models::loadFromHuggingFace(config, root, cpu);
    const auto stray = repository / "stray.txt";

    // The release tag with trailing blanks and newlines is the same release.
    testing::writeFile(marker, "ga-2026-09-23  \n\n");
    testing::writeFile(stray, "kept");
    auto requests = server.requests().size();
    Nemotron3Models::loadFromHuggingFace(config, root, cpu);
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_TRUE(fs::exists(stray));

    // A missing marker in an existing folder: the folder is replaced.
    fs::remove(marker);
    Nemotron3Models::loadFromHuggingFace(config, root, cpu);
    EXPECT_GT(server.requests().size(), requests);
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_EQ(testing::readFile(marker), "ga-2026-09-23\n");
    EXPECT_TRUE(log.contains("Cached Nemotron 3 models are from an earlier release; replacing with ga-2026-09-23.",
                             "Nemotron3Models"));

    // Another release's tag: replaced as well, naming that tag.
    testing::writeFile(marker, "ga-2025-01-01\n");
    testing::writeFile(stray, "old");
    requests = server.requests().size();
    Nemotron3Models::loadFromHuggingFace(config, root, cpu);
    EXPECT_GT(server.requests().size(), requests);
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(log.contains("Cached Nemotron 3 models are from ga-2025-01-01; replacing with ga-2026-09-23.",
                             "Nemotron3Models"));
}

TEST_F(Nemotron3HubTest, OfflineModeNeverDeletesOrStampsAStaleCache) {
    const auto& config = Nemotron3Config::fast();
    Nemotron3Models::loadFromHuggingFace(config, root, cpu);
    testing::writeFile(marker, "ga-2025-01-01\n");
    const auto requests = server.requests().size();
    {
        // While offline mode is on, loads use only what is cached and never make a request.
        testing::ScopedOfflineMode offline(true);
        // What is there loads; the old tag stays, so the next online load
        // still replaces it.
        const auto models = Nemotron3Models::loadFromHuggingFace(config, root, cpu);
        EXPECT_EQ(models.silenceEmbedding().size(), 512u);
        EXPECT_EQ(testing::readFile(marker), "ga-2025-01-01\n");
        // With the marker removed, an offline load does not write a new one.
        fs::remove(marker);
        Nemotron3Models::loadFromHuggingFace(config, root, cpu);
        EXPECT_FALSE(fs::exists(marker));

        // A file that is not there gives the offline error, and the cache
        // stays.
        try {
            // A preset whose bundle is not cached fails with DownloadError. The cached fast bundle
            // stays in place.
            Nemotron3Models::loadFromHuggingFace(Nemotron3Config::fast32(), root, cpu);
            FAIL() << "loaded offline";
        } catch (const DownloadError&) {}
        EXPECT_TRUE(fs::exists(repository / "monolithic/v2/Nemotron3Diarizer_fast.mlmodelc/coremldata.bin"));
    }
    // The whole offline block, failures included, made no request.
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(Nemotron3HubTest, BundleNamesCannotLeaveTheCache) {
    auto config = Nemotron3Config::fast();
    // A model file name that climbs out of the repository folder throws Nemotron3Error before any
    // request is sent.
    config.modelFileName = "../../elsewhere.mlmodelc";
    EXPECT_THROW(Nemotron3Models::loadFromHuggingFace(config, root, cpu), Nemotron3Error);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace sonvex
