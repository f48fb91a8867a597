/*
 * Tests of the hub's repository and subdirectory downloads against the fixture's loopback HTTP
 * server. Each test either publishes files through ServedRepository or routes a listing by hand.
 * It then runs a ModelHub download into `root` and checks three things: the files on disk, the
 * requests the server recorded, and the log. Custom routes set after publish() replace single
 * files' answers to cut, slow or fail them. Together the tests cover resuming a cut transfer,
 * re-fetching a file of the wrong size, bounded parallel transfers, and refusing listed paths that
 * leave the folder or clash with the cache's own files.
 */
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/NetworkDownloader.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class RepositoryDownloadTest : public NetworkTest {
protected:
    // Every download in these tests lands under this folder inside the fixture's scratch
    // directory, so the checks can look there for files that must or must not appear.
    fs::path root = scratch / "Models";
};

TEST_F(RepositoryDownloadTest, DownloadsTheRequiredSetResumingACutFile) {
    const Repo repo = Repo::vad;
    // Routes are built from the repository name the registry resolves, so the paths served here
    // are the ones the hub asks for.
    const std::string remote = ModelRegistry::effectiveRepo(remotePath(repo));
    ServedRepository served(server, remote);
    const ModelFileSet names = ModelNames::requiredModels(repo);
    ASSERT_FALSE(names.empty());
    // Each weight file is 300000 bytes, so the cut at 100000 below stops the first transfer a
    // third of the way in and leaves a partial file to resume.
    std::string big(300000, 'w');
    for (const std::string& name : names) {
        served.addFile(name + "/coremldata.bin", "description of " + name);
        served.addFile(name + "/weights/weight.bin", big);
    }
    // README.md is published but belongs to no required model, so the download must leave it on
    // the server.
    served.addFile("README.md", "not wanted");
    served.publish();
    // The first transfer of the first weight file is cut half-way.
    const std::string firstWeights = "/" + remote + "/resolve/main/" + *names.begin() + "/weights/weight.bin";
    auto shared = std::make_shared<const std::string>(big);
    int calls = 0;
    // This route replaces the one publish() set for the first model's weights. Request one is cut
    // after 100000 bytes. Later requests are answered by range from the same bytes, so a retry
    // must resume rather than restart.
    server.route(firstWeights, [&, shared](const HttpTestRequest& request) {
        HttpTestResponse response = rangedFileResponse(request, shared, "\"w\"");
        if (++calls == 1) response.cutAfter = 100000;
        return response;
    });

    std::vector<DownloadProgress> progress;
    ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig{},
                       [&](const DownloadProgress& p) { progress.push_back(p); });

    const fs::path folder = root / folderName(repo);
    for (const std::string& name : names) {
        EXPECT_EQ(readFile(folder / name / "weights" / "weight.bin"), big);
        EXPECT_FALSE(fs::exists(folder / name / "weights" / "weight.bin.partial"));
    }
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    // Two requests for the cut file: the cut one and one resume. The resume asks for
    // bytes=100000-, the end of what the cut left on disk.
    ASSERT_EQ(server.requests(firstWeights).size(), 2u);
    EXPECT_EQ(server.requests(firstWeights)[1].header("Range"), "bytes=100000-");
    EXPECT_TRUE(log.contains("Downloaded all required models for " + folderName(repo)));
    ASSERT_FALSE(progress.empty());
    // The first report belongs to the listing phase, before any file moves.
    EXPECT_EQ(progress.front().phase, DownloadPhase::listing());
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 0.5);

    // A second run fetches nothing; a file of the wrong size is fetched again.
    const std::size_t before = server.requests().size();
    // One byte replaces the first model's description, so its size no longer matches the published
    // one. The second run must fetch that file alone, and the log names the 1 byte it found.
    writeFile(folder / *names.begin() / "coremldata.bin", "x");
    ModelHub::download(repo, root);
    std::size_t fileRequests = 0;
    // Only requests made by the second run count, and of those only file transfers, whose paths
    // hold /resolve/. Listing requests are left out.
    for (std::size_t i = before; i < server.requests().size(); ++i) {
        if (server.requests()[i].path.find("/resolve/") != std::string::npos) ++fileRequests;
    }
    EXPECT_EQ(fileRequests, 1u);
    EXPECT_EQ(readFile(folder / *names.begin() / "coremldata.bin"), "description of " + *names.begin());
    EXPECT_TRUE(log.contains("Re-downloading " + *names.begin() + "/coremldata.bin: 1 bytes on disk"));
}

TEST_F(RepositoryDownloadTest, ListedPathsThatLeaveTheFolderAreRefused) {
    const Repo repo = Repo::vad;
    const std::string remote = ModelRegistry::effectiveRepo(remotePath(repo));
    const ModelFileSet names = ModelNames::requiredModels(repo);
    nlohmann::json entries = nlohmann::json::array();
    // The entry sits under a required model's folder but climbs three levels with .., which would
    // place escape.txt outside the model folder.
    entries.push_back({{"path", *names.begin() + "/../../../escape.txt"}, {"type", "file"}, {"size", 3}});
    server.route("/api/models/" + remote + "/tree/main", [body = entries.dump()](const HttpTestRequest&) {
        HttpTestResponse response;
        response.body = body;
        return response;
    });
    // The listing alone must make the download throw: no escape.txt appears in scratch, and no
    // file request is made.
    EXPECT_ANY_THROW(ModelHub::download(repo, root));
    EXPECT_FALSE(fs::exists(scratch / "escape.txt"));
    for (const auto& request : server.requests()) EXPECT_EQ(request.path.find("/resolve/"), std::string::npos);
}

TEST_F(RepositoryDownloadTest, SubdirectoryDownloadRunsAtMostFourTransfersAndStopsOnAFailure) {
    const Repo repo = Repo::vad;
    const std::string remote = ModelRegistry::effectiveRepo(remotePath(repo));
    ServedRepository served(server, remote);
    // Twelve 20000-byte files, each filled with its own letter ('a' for f0 up to 'l' for f11), so
    // a file written with another file's bytes is caught.
    for (int i = 0; i < 12; ++i) served.addFile("sub/f" + std::to_string(i) + ".bin", std::string(20000, 'a' + i));
    // sub/skip/me.bin lies under the folder the filter below excludes. sub/empty.bin has zero
    // bytes and must still be created.
    served.addFile("sub/skip/me.bin", "x");
    served.addFile("sub/empty.bin", "");
    served.publish();
    // Each file is rerouted to arrive in 5000-byte pieces with 10 ms pauses, so transfers last
    // long enough to overlap. The server's peak concurrency then shows how many ran at once.
    for (int i = 0; i < 12; ++i) {
        const std::string path = "/" + remote + "/resolve/main/sub/f" + std::to_string(i) + ".bin";
        HttpTestResponse slow;
        slow.body = std::string(20000, 'a' + i);
        slow.trickleBytes = 5000;
        slow.tricklePause = std::chrono::milliseconds(10);
        server.route(path, [slow](const HttpTestRequest&) { return slow; });
    }
    std::vector<DownloadProgress> progress;
    std::mutex progressLock;
    ModelHub::downloadSubdirectory(
        repo, "sub", root, DownloadConfig{},
        [&](const DownloadProgress& p) {
            // Reports may come from more than one transfer at a time, so the vector is guarded.
            std::lock_guard guard(progressLock);
            progress.push_back(p);
        },
        [](std::string_view path) { return path == "sub/skip"; });
    // Between two and four transfers were open at once: parallel, yet never above four.
    EXPECT_LE(server.peakConcurrency(), 4);
    EXPECT_GE(server.peakConcurrency(), 2);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(readFile(root / "sub" / ("f" + std::to_string(i) + ".bin")), std::string(20000, 'a' + i));
    }
    EXPECT_TRUE(fs::exists(root / "sub" / "empty.bin"));
    EXPECT_FALSE(fs::exists(root / "sub" / "skip"));
    // 13 files: the twelve f files and empty.bin, without the excluded sub/skip/me.bin.
    EXPECT_TRUE(log.contains("Found 13 files in sub"));
    EXPECT_TRUE(log.contains("Downloaded 5/13 sub files") || log.contains("Downloaded 10/13 sub files"));
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 1.0);

    // A 404 on one file fails the whole download with that error.
    fs::remove(root / "sub" / "f3.bin");
    server.route("/" + remote + "/resolve/main/sub/f3.bin", [](const HttpTestRequest&) {
        HttpTestResponse missing;
        missing.status = 404;
        return missing;
    });
    const DownloadError error = downloadErrorOf([&] { ModelHub::downloadSubdirectory(repo, "sub", root); });
    // The whole call fails with DownloadFailed, whose underlying platform error carries the HTTP
    // status 404.
    ASSERT_TRUE(error.as<DownloadError::DownloadFailed>());
    EXPECT_EQ(platform::errorObject(error.as<DownloadError::DownloadFailed>()->underlying).code, 404);
}

// Serves `entries` as the listing of one folder of the vad repository.
void serveListing(LoopbackHttpServer& server, const std::string& folder, const nlohmann::json& entries) {
    const std::string remote = ModelRegistry::effectiveRepo(remotePath(Repo::vad));
    // An empty folder serves the repository's root listing; any other name serves that folder's
    // listing.
    server.route("/api/models/" + remote + "/tree/main" + (folder.empty() ? "" : "/" + folder),
                 [body = entries.dump()](const HttpTestRequest&) { return answer(200, body); });
}

std::size_t fileRequests(const LoopbackHttpServer& server) {
    std::size_t count = 0;
    // The comparison adds 0 or 1. The result counts file transfers, those with /resolve/ in their
    // path, made since the server started.
    for (const auto& request : server.requests()) count += request.path.find("/resolve/") != std::string::npos;
    return count;
}

TEST_F(RepositoryDownloadTest, SubdirectoryDownloadTakesOnlyEntriesUnderItsFolder) {
    const std::string remote = ModelRegistry::effectiveRepo(remotePath(Repo::vad));
    // The listing of sub also names a file of another folder.
    serveListing(server, "sub",
                 nlohmann::json::array({{{"path", "sub/a.bin"}, {"type", "file"}, {"size", 3}},
                                        {{"path", "other/escaped.txt"}, {"type", "file"}, {"size", 3}}}));
    server.serveFile("/" + remote + "/resolve/main/sub/a.bin", "aaa");
    // That file is served too, so only the downloader's own check keeps it out.
    server.serveFile("/" + remote + "/resolve/main/other/escaped.txt", "bad");
    ModelHub::downloadSubdirectory(Repo::vad, "sub", root);
    EXPECT_EQ(readFile(root / "sub" / "a.bin"), "aaa");
    EXPECT_FALSE(fs::exists(root / "other"));
    EXPECT_TRUE(server.requests("/" + remote + "/resolve/main/other/escaped.txt").empty());
    EXPECT_TRUE(log.contains("Found 1 files in sub"));
}

TEST_F(RepositoryDownloadTest, ListedNamesOfTheCachesOwnFilesAreRefused) {
    // A listing must not write over the revision marker or a transfer in
    // progress: such a name fails the download before anything is fetched.
    const fs::path folder = root / "sub";
    // Each name is one of the cache's own files: the revision marker, a partial file, its
    // validator file, and a path through a folder whose name ends in .partial.
    for (const std::string name : {".sonvexaudio-revision", "a.bin.partial", "a.bin.partial.etag", "d.partial/x"}) {
        // The partial file is rewritten before each name, so the check below shows the listing did
        // not replace it.
        writeFile(folder / "a.bin.partial", "abc");
        serveListing(server, "sub", nlohmann::json::array({{{"path", "sub/" + name}, {"type", "file"}, {"size", 3}}}));
        EXPECT_THROW(ModelHub::downloadSubdirectory(Repo::vad, "sub", root), platform::PlatformError) << name;
        EXPECT_EQ(readFile(folder / "a.bin.partial"), "abc") << name;
        EXPECT_FALSE(fs::exists(folder / ".sonvexaudio-revision")) << name;
        // The count covers every request since the server started, so zero means no name in the
        // loop led to a transfer.
        EXPECT_EQ(fileRequests(server), 0u) << name;
    }

    // The same in a repository download.
    const std::string model = *ModelNames::requiredModels(Repo::vad).begin();
    // A root listing with one model folder, whose own listing names a partial file beside a real
    // one.
    serveListing(server, "", nlohmann::json::array({{{"path", model}, {"type", "directory"}}}));
    serveListing(server, model,
                 nlohmann::json::array({{{"path", model + "/coremldata.bin"}, {"type", "file"}, {"size", 3}},
                                        {{"path", model + "/coremldata.bin.partial"}, {"type", "file"}, {"size", 3}}}));
    EXPECT_THROW(ModelHub::download(Repo::vad, root), platform::PlatformError);
    EXPECT_EQ(fileRequests(server), 0u);
}

TEST_F(RepositoryDownloadTest, ClearingCaches) {
    const fs::path folder = root / folderName(Repo::vad);
    writeFile(folder / "a.bin", "x");
    // Clearing removes the whole model folder, whatever it holds.
    ModelHub::clearCache(Repo::vad, root);
    EXPECT_FALSE(fs::exists(folder));
    // Clearing again once the folder is gone must not throw.
    EXPECT_NO_THROW(ModelHub::clearCache(Repo::vad, root));
}

}  // namespace
}  // namespace sonvex
