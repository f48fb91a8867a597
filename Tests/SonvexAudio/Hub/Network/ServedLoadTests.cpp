// Model loading against a repository served on the loopback interface: the
// hub's real network client fills a pinned model folder, and recovery
// repairs it or explains why it cannot.
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <thread>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using platform::ml::MLComputeUnits;

const std::string offline = "offline";
const std::vector<std::string> diarizerModels = {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                                                 "PldaRho.mlmodelc"};
const std::string weights = "/weights/weight.bin";

float firstOutput(const platform::ml::MLModel& model) {
    using namespace platform::ml::testing;
    const auto result = model.prediction(*features({{"x", makeArray({1, 4}, {1, 2, 3, 4})}}));
    return elements(*arrayOf(*result, "y"))[0];
}

// The offline diarizer's models, each a tiny compiled model with an offset
// of its own (1, 2, 3, 4), served at the catalogue's pinned revision.
class ServedLoadTest : public NetworkTest {
protected:
    ServedLoadTest() {
        for (std::size_t i = 0; i < diarizerModels.size(); ++i) {
            writeTinyCompiledModel(bundles / diarizerModels[i], static_cast<float>(i + 1));
            served.addFolder(bundles / diarizerModels[i], diarizerModels[i] + "/");
        }
        writeFile(bundles / "plda-parameters.json", "{}");
        served.addFolder(bundles, "");
        served.publish();
    }

    ModelHub::LoadedModels load() {
        return ModelHub::loadModels(Repo::diarizer, diarizerModels, root, MLComputeUnits::cpuOnly, offline);
    }
    // Requests for files of the repository since request number `since`.
    std::vector<std::string> fileRequestsSince(std::size_t since) const {
        std::vector<std::string> paths;
        const auto all = server.requests();
        for (std::size_t i = since; i < all.size(); ++i) {
            const auto at = all[i].path.find("/resolve/" + revision + "/");
            if (at != std::string::npos) paths.push_back(all[i].path.substr(at + revision.size() + 10));
        }
        return paths;
    }

    ScopedHttpRepositoryDownloader network;
    std::string remote = ModelRegistry::effectiveRepo(remotePath(Repo::diarizer));
    std::string revision = ModelHub::expectedRevision(Repo::diarizer);
    ServedRepository served{server, remote, revision};
    fs::path bundles = scratch / "served";
    fs::path root = scratch / "Models";
    fs::path folder = root / "speaker-diarization";
};

TEST_F(ServedLoadTest, DownloadsResumesRepairsAndDiagnoses) {
    ASSERT_EQ(revision.size(), 40u);  // a pinned repository: the folder gets a marker
    // The first transfer of one weight file is cut half-way.
    const std::string cutFile = "Embedding.mlmodelc" + weights;
    auto cutBytes = std::make_shared<const std::string>(readFile(bundles / cutFile));
    ASSERT_GT(cutBytes->size(), 64u);
    int transfers = 0;
    server.route(served.resolvePath(cutFile), [&, cutBytes](const HttpTestRequest& request) {
        HttpTestResponse response = rangedFileResponse(request, cutBytes, "\"w\"");
        if (++transfers == 1) response.cutAfter = cutBytes->size() / 2;
        return response;
    });

    {
        const auto models = load();
        ASSERT_EQ(models.size(), 4u);
        for (std::size_t i = 0; i < diarizerModels.size(); ++i) {
            EXPECT_FLOAT_EQ(firstOutput(*models.at(diarizerModels[i])), 2.0f + static_cast<float>(i));
        }
    }
    EXPECT_EQ(readFile(folder / ".sonvexaudio-revision"), revision + "\n");
    EXPECT_EQ(readFile(folder / cutFile), *cutBytes);
    const auto cut = server.requests(served.resolvePath(cutFile));
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[1].header("Range"), "bytes=" + std::to_string(cutBytes->size() / 2) + "-");
    EXPECT_EQ(recordedPauses(), std::vector<double>{1.0});

    // A damaged weight file passes the structure check but fails the load:
    // the named models are deleted, fetched again and loaded.
    writeFile(folder / cutFile, "damaged");
    writeFile(folder / "stray.txt", "kept");
    std::size_t before = server.requests().size();
    {
        const auto models = load();
        EXPECT_FLOAT_EQ(firstOutput(*models.at("Embedding.mlmodelc")), 4.0f);
    }
    EXPECT_EQ(readFile(folder / cutFile), *cutBytes);
    EXPECT_TRUE(log.contains("First load failed: "));
    EXPECT_TRUE(
        log.contains("Deleting Segmentation.mlmodelc, FBank.mlmodelc, Embedding.mlmodelc, PldaRho.mlmodelc "
                     "and re-downloading\u2026"));
    // Only the named models travel again; the side file and the marker stay.
    for (const std::string& path : fileRequestsSince(before)) {
        EXPECT_EQ(path.find("plda-parameters.json"), std::string::npos) << path;
    }
    EXPECT_FALSE(fileRequestsSince(before).empty());
    EXPECT_EQ(readFile(folder / "stray.txt"), "kept");
    EXPECT_EQ(readFile(folder / ".sonvexaudio-revision"), revision + "\n");

    // The served weights themselves are bad: the second load fails too, and
    // the diagnosis finds every file at its published size.
    const std::string badWeights = "PldaRho.mlmodelc" + weights;
    served.addFile(badWeights, "KVMLWGT1 but nothing after it");
    served.publish();
    writeFile(folder / badWeights, "damaged");
    EXPECT_ANY_THROW(load());
    const auto servedFiles =
        std::count_if(fs::recursive_directory_iterator(bundles), fs::recursive_directory_iterator(),
                      [](const fs::directory_entry& item) { return item.is_regular_file(); });
    const auto diagnosis = "Load still failing but all " + std::to_string(servedFiles) +
                           " required speaker-diarization files match their published HuggingFace sizes";
    EXPECT_TRUE(log.contains(diagnosis)) << diagnosis;
    EXPECT_EQ(readFile(folder / badWeights), "KVMLWGT1 but nothing after it");
}

TEST_F(ServedLoadTest, AnUnmarkedFolderIsAdoptedAgainstThePinnedRevision) {
    // A folder filled before markers existed: one model as published, one
    // whose weights differ at the same size, a side file as published, a
    // file the revision does not have, and two models missing.
    fs::create_directories(folder);
    fs::copy(bundles / "Segmentation.mlmodelc", folder / "Segmentation.mlmodelc", fs::copy_options::recursive);
    fs::copy(bundles / "FBank.mlmodelc", folder / "FBank.mlmodelc", fs::copy_options::recursive);
    std::string altered = readFile(bundles / "FBank.mlmodelc" / "weights" / "weight.bin");
    altered.back() ^= 1;
    writeFile(folder / "FBank.mlmodelc" / "weights" / "weight.bin", altered);
    fs::copy(bundles / "plda-parameters.json", folder / "plda-parameters.json");
    writeFile(folder / "stale.bin", "from another revision");
    // The marker must be in place before the first file transfer.
    bool markedBeforeTransfer = true;
    auto pldaWeights = std::make_shared<const std::string>(readFile(bundles / ("PldaRho.mlmodelc" + weights)));
    const std::string firstFetched = "Embedding.mlmodelc/coremldata.bin";
    auto firstBytes = std::make_shared<const std::string>(readFile(bundles / firstFetched));
    server.route(served.resolvePath(firstFetched), [&, firstBytes](const HttpTestRequest& request) {
        markedBeforeTransfer = markedBeforeTransfer && fs::exists(folder / ".sonvexaudio-revision");
        return rangedFileResponse(request, firstBytes, "\"e\"");
    });

    const auto models = load();
    EXPECT_EQ(models.size(), 4u);
    EXPECT_TRUE(markedBeforeTransfer);
    EXPECT_EQ(readFile(folder / ".sonvexaudio-revision"), revision + "\n");
    EXPECT_FALSE(fs::exists(folder / "stale.bin"));
    EXPECT_EQ(readFile(folder / "FBank.mlmodelc" / "weights" / "weight.bin"),
              readFile(bundles / "FBank.mlmodelc" / "weights" / "weight.bin"));
    // What verified was kept without a transfer.
    std::set<std::string> fetchedModels;
    for (const std::string& path : fileRequestsSince(0)) {
        EXPECT_EQ(path.rfind("Segmentation.mlmodelc/", 0), std::string::npos) << path;
        EXPECT_NE(path, "plda-parameters.json");
        fetchedModels.insert(path.substr(0, path.find('/')));
    }
    EXPECT_EQ(fetchedModels, (std::set<std::string>{"Embedding.mlmodelc", "FBank.mlmodelc", "PldaRho.mlmodelc"}));
}

TEST_F(ServedLoadTest, AStopRequestEndsARetryPauseAtOnce) {
    DownloadUtils::setRetrySleeper({});  // the real pause; the fixture restores its recorder after
    const std::string path = "Segmentation.mlmodelc/coremldata.bin";
    // Busy, come back in 30 s.
    server.route(served.resolvePath(path), [](const HttpTestRequest&) {
        return answer(503, "", {{"Retry-After", "30"}});
    });

    std::stop_source stop;
    std::jthread stopper([&] {
        // Stop once the first attempt has failed and the pause has begun.
        while (!log.contains("Download attempt 1 for " + path + " failed: ")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    DownloadConfig config;
    EXPECT_THROW(ModelHub::download(Repo::diarizer, root, offline, {}, config, {}, stop.get_token()),
                 platform::CancellationError);
    // The loop must not sit the pause out, and tries no more.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(server.requests(served.resolvePath(path)).size(), 1u);
    EXPECT_TRUE(log.contains("Download attempt 1 for " + path +
                             " failed: Hugging Face rate limit encountered: Rate limited while downloading " + path +
                             " (HTTP 503). Retrying in 30.0s (server Retry-After)."));
}

}  // namespace
}  // namespace sonvex
