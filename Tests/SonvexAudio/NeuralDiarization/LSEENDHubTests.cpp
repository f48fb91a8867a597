// The LS-EEND diarizer loading its model through the hub from a repository
// served on the loopback interface, then from the cache alone.

#include "LSEENDTestSupport.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDDiarizer.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDError.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

#include <filesystem>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using Step = ModelNames::LSEEND::StepSize;
using Variant = ModelNames::LSEEND::Variant;

// Publishes the locally built dihard3 model folder on the test server, so the hub downloads from
// the loopback interface.
class LSEENDHubTest : public testing::NetworkTest {
protected:
    LSEENDHubTest() {
        served.addFolder(lseend_test::builtRoot() / folderName(Repo::lseendDihard3), "");
        served.publish();
    }

    testing::ScopedHttpRepositoryDownloader network;
    // Served under the registry's effective repository path at the revision the hub expects, so
    // the hub's requests resolve to these files.
    testing::ServedRepository served{server, ModelRegistry::effectiveRepo(remotePath(Repo::lseendDihard3)),
                                     ModelHub::expectedRevision(Repo::lseendDihard3)};
    // The models root the diarizer downloads into and later reads from as a cache.
    fs::path root = scratch / "Models";
};

TEST_F(LSEENDHubTest, DownloadsIntoTheCatalogueFolderThenLoadsFromTheCache) {
    const auto audio = lseend_test::recording(30.0, lseend_test::conversation());
    for (const auto step : {Step::step100ms, Step::step500ms}) {
        const auto before = server.requests().size();
        LSEENDDiarizer diarizer;
        diarizer.initialize(Variant::dihard3, step, root);
        // Each step size makes at least one request, since each needs its own model file.
        EXPECT_GT(server.requests().size(), before);
        const auto expected =
            root / "ls-eend" / "dih3" / "optimized" / "dih3" / ModelNames::LSEEND::fileName(Variant::dihard3, step);
        EXPECT_TRUE(fs::is_directory(expected)) << expected;
        lseend_test::expectTurns(diarizer.processComplete(audio), lseend_test::conversation());

        // A cached model makes no request.
        const auto cached = server.requests().size();
        LSEENDDiarizer again;
        again.initialize(Variant::dihard3, step, root);
        EXPECT_EQ(server.requests().size(), cached);
        EXPECT_TRUE(again.isAvailable());
    }
}

TEST_F(LSEENDHubTest, AMissingModelAfterTheDownloadIsReported) {
    // The callhome repository is listed but holds no files: the download
    // succeeds with nothing, and the loader says what it expected.
    const auto relative =
        *subPath(Repo::lseendCallHome) + "/" + ModelNames::LSEEND::fileName(Variant::callhome, Step::step100ms);
    // Answers the tree listing for the callhome model path with an empty JSON array, so the
    // download completes without fetching a file.
    server.route("/api/models/" + ModelRegistry::effectiveRepo(remotePath(Repo::lseendCallHome)) + "/tree/" +
                     ModelHub::expectedRevision(Repo::lseendCallHome) + "/" + relative,
                 [](const testing::HttpTestRequest&) {
                     testing::HttpTestResponse response;
                     response.body = "[]";
                     return response;
                 });
    LSEENDDiarizer diarizer;
    try {
        diarizer.initialize(Variant::callhome, Step::step100ms, root);
        FAIL() << "loaded";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::initializationFailed);
        // The message names both the local path that was checked and the relative path expected in
        // the repository.
        const auto path = root / "ls-eend" / "ch" / relative;
        EXPECT_EQ(std::string(error.what()),
                  "HF download completed but mlmodelc missing at " + path.string() + ". Expected HF path: " + relative);
    }
    // A failed initialize leaves the diarizer unavailable.
    EXPECT_FALSE(diarizer.isAvailable());
}

}  // namespace
}  // namespace sonvex
