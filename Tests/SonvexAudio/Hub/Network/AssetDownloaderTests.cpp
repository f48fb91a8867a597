/*
 * Tests that AssetDownloader::ensure fetches an asset from the loopback server into its
 * destination through either transfer mode: a data writer given the body, or a file mover given a
 * streamed temporary file. It also tests that fetchData returns a body. Each test builds a
 * Descriptor from the fixture's destination and server URL and calls ensure with the fixture's
 * session and logger. It then checks the destination, the requests the server saw, the log lines,
 * and that the TMPDIR folder the fixture points at is empty afterwards. Rejected answers and
 * transport failures must surface as AssetDownloader::Error or platform::PlatformError with
 * nothing written, while a mover's or writer's own exception passes through unchanged.
 */
#include "SonvexAudio/Hub/AssetDownloader.hpp"

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/HttpClient.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stop_token>
#include <thread>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Logger category shared by the fixture's AppLogger and the log queries, so log.messages(category)
// returns only this downloader's lines.
const std::string category = "AssetTests";

// Every entry below `folder`, as paths relative to it.
std::vector<std::string> entriesBelow(const fs::path& folder) {
    std::vector<std::string> names;
    // A recursive_directory_iterator on a missing folder would throw, so a missing folder yields
    // an empty list instead and checks after a failure can compare against empty.
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        names.push_back(fs::relative(entry.path(), folder).string());
    }
    // Sorted because directory iteration order is unspecified; this lets tests compare against
    // fixed vectors such as {"table.bin", "table.bin/inside.txt"}.
    std::sort(names.begin(), names.end());
    return names;
}

// Pairs a trace label with a transfer mode so each test loop runs once per mode and failures name
// the mode.
struct ModeCase {
    const char* name;
    AssetDownloader::TransferMode mode;
};

// Both default strategies: DataTransfer hands the body to defaultDataWriter, FileTransfer hands a
// temporary file to defaultFileMover.
const std::vector<ModeCase> defaultModes = {
    {"data", AssetDownloader::DataTransfer{AssetDownloader::defaultDataWriter}},
    {"file", AssetDownloader::FileTransfer{AssetDownloader::defaultFileMover}},
};

// The server is the asset host; temporary files go to a folder of the test's
// own, so that what the downloader leaves behind can be seen.
class AssetDownloaderTest : public NetworkTest {
protected:
    // Created up front so temporary files have a folder to land in and entriesBelow(temporaries)
    // inspects a real folder after each run.
    AssetDownloaderTest() { fs::create_directories(temporaries); }

    // The description "voice table" is what appears in the log lines and error messages the tests
    // compare; skipIfExists defaults to false, so an existing file is downloaded over.
    AssetDownloader::Descriptor descriptor(const std::string& path, AssetDownloader::TransferMode mode,
                                           bool skipIfExists = false) const {
        return {"voice table", server.baseURL() + path, destination, skipIfExists, std::move(mode)};
    }
    // A default-constructed stop token can never be stopped, so only the test that passes its own
    // token can cancel a transfer.
    fs::path ensure(const AssetDownloader::Descriptor& asset, std::stop_token stopToken = {}) {
        return AssetDownloader::ensure(asset, session, logger, std::move(stopToken));
    }
    // Runs `body` and returns the AssetDownloader::Error it throws.
    template <typename Body>
    AssetDownloader::Error assetErrorOf(Body&& body) {
        // Returns on the first AssetDownloader::Error; any other exception escapes to the test,
        // and no exception at all records a failure and returns a placeholder so the caller's
        // checks still run.
        try {
            body();
        } catch (const AssetDownloader::Error& error) {
            return error;
        }
        ADD_FAILURE() << "no AssetDownloader::Error";
        return AssetDownloader::Error::invalidResponse("", 0);
    }

    // Declared before temporaryFolder, so this path is already set when TMPDIR is pointed at it;
    // TMPDIR is restored when the fixture ends.
    fs::path temporaries = scratch / "tmp";
    ScopedEnvironment temporaryFolder{"TMPDIR", temporaries.string()};
    // Two folders deep under scratch; tests remove the assets folder first, so ensure has to
    // create the parents itself.
    fs::path destination = scratch / "assets" / "voices" / "table.bin";
    HttpSession session{SessionConfiguration{}};
    AppLogger logger{category};
};

TEST_F(AssetDownloaderTest, FetchesStoresAndReplacesWithEitherMode) {
    // 300000 bytes of 'v', so a truncated or partly written file shows up as a mismatch.
    const std::string body(300000, 'v');
    server.serveFile("/table.bin", body);
    for (const auto& [name, mode] : defaultModes) {
        SCOPED_TRACE(name);
        // Each mode starts without the assets folder, so the first ensure must create it.
        fs::remove_all(scratch / "assets");
        // Request count before this mode's run, so later checks count only the requests this mode
        // made.
        const std::size_t before = server.requests().size();
        // Captures the log length now and returns only the lines added since, so the two modes'
        // logs don't mix.
        const auto loggedSince = [&, logged = log.messages(category).size()] {
            const auto all = log.messages(category);
            return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end());
        };

        EXPECT_EQ(ensure(descriptor("/table.bin", mode)), destination);
        EXPECT_EQ(readFile(destination), body);
        EXPECT_EQ(loggedSince(), (std::vector<std::string>{
                                     "Downloading voice table\u2026",
                                     "Cached voice table to " + destination.string(),
                                 }));
        // Permissions of an ordinary new file, nothing left beside it or in
        // the temporary folder.
        const mode_t mask = ::umask(022);
        ::umask(mask);
        // umask can only be read by setting it, so the old mask is put back at once; a new file is
        // expected at 0666 minus the mask, e.g. 0644 with a mask of 022.
        EXPECT_EQ(static_cast<mode_t>(fs::status(destination).permissions()), 0666 & ~mask);
        // Only the final file may be in its folder: no temporary copy left beside it.
        EXPECT_EQ(entriesBelow(destination.parent_path()), std::vector<std::string>{"table.bin"});
        EXPECT_TRUE(entriesBelow(temporaries).empty());

        // An existing file is taken as is when asked, else replaced.
        writeFile(destination, "old");
        // With skipIfExists the existing file is kept and no request is made: the count stays one
        // above before, and only the two lines of the first download are logged.
        EXPECT_EQ(ensure(descriptor("/table.bin", mode, true)), destination);
        EXPECT_EQ(readFile(destination), "old");
        EXPECT_EQ(server.requests().size(), before + 1);
        EXPECT_EQ(loggedSince().size(), 2u);
        // Without skipIfExists the file is fetched again, which makes the second request.
        ensure(descriptor("/table.bin", mode, false));
        EXPECT_EQ(readFile(destination), body);
        EXPECT_EQ(server.requests().size(), before + 2);

        // A folder at the destination: the default mover replaces it, the
        // data writer cannot rename over it and leaves it alone.
        fs::remove(destination);
        // A file inside makes the destination a non-empty directory.
        writeFile(destination / "inside.txt", "x");
        if (std::holds_alternative<AssetDownloader::FileTransfer>(mode)) {
            ensure(descriptor("/table.bin", mode));
            EXPECT_EQ(readFile(destination), body);
        } else {
            // The data writer's failure is a std::system_error, not an AssetDownloader::Error, and
            // the folder keeps its file.
            EXPECT_THROW(ensure(descriptor("/table.bin", mode)), std::system_error);
            EXPECT_EQ(readFile(destination / "inside.txt"), "x");
            EXPECT_EQ(entriesBelow(destination.parent_path()),
                      (std::vector<std::string>{"table.bin", "table.bin/inside.txt"}));
        }
    }
}

TEST_F(AssetDownloaderTest, RejectedAnswersWriteNothing) {
    server.route("/missing", [](const HttpTestRequest&) { return answer(404, "<html>not here</html>"); });
    server.route("/unchanged", [](const HttpTestRequest&) { return answer(304); });
    server.route("/failing", [](const HttpTestRequest&) { return answer(500, "oops"); });
    // The redirect is followed, so the status reported is the final 404, not 302.
    server.route("/moved", [](const HttpTestRequest&) { return answer(302, "", {{"Location", "/missing"}}); });
    writeFile(scratch / "local.bin", "local bytes");
    const std::string fileURL = "file://" + (scratch / "local.bin").string();

    struct Case {
        std::string url;
        int status;
    };
    // Each URL is paired with the status the error should carry; the file: URL answers without an
    // HTTP status, reported as -1.
    const std::vector<Case> cases = {
        {server.baseURL() + "/missing", 404},
        {server.baseURL() + "/unchanged", 304},
        {server.baseURL() + "/failing", 500},
        {server.baseURL() + "/moved", 404},
        {fileURL, -1},  // an answer, but not an HTTP one
    };
    for (const auto& [name, mode] : defaultModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.url);
            fs::remove_all(scratch / "assets");
            // Built with an empty path, then remoteURL is overwritten, so each case's URL,
            // including the file: one, is used as given.
            AssetDownloader::Descriptor asset = descriptor("", mode);
            asset.remoteURL = c.url;
            const auto error = assetErrorOf([&] { ensure(asset); });
            EXPECT_EQ(error.kind(), AssetDownloader::Error::Kind::invalidResponse);
            EXPECT_EQ(error.statusCode(), c.status);
            EXPECT_EQ(error.description(), "voice table");
            // For the 404 case the message reads "Unexpected response (status 404) while
            // downloading voice table".
            EXPECT_EQ(error.what(),
                      "Unexpected response (status " + std::to_string(c.status) + ") while downloading voice table");
            // The folder is made before the transfer; nothing lands in it.
            EXPECT_TRUE(fs::is_directory(destination.parent_path()));
            EXPECT_TRUE(entriesBelow(destination.parent_path()).empty());
            EXPECT_TRUE(entriesBelow(temporaries).empty());

            // An existing file stays as it was.
            writeFile(destination, "old");
            EXPECT_THROW(ensure(asset), AssetDownloader::Error);
            EXPECT_EQ(readFile(destination), "old");

            // fetchData raises the same kind of error, with its own description, here "index".
            const auto fetched = assetErrorOf([&] { AssetDownloader::fetchData(c.url, "index", session, logger); });
            EXPECT_EQ(fetched.statusCode(), c.status);
            EXPECT_EQ(fetched.what(),
                      "Unexpected response (status " + std::to_string(c.status) + ") while downloading index");
        }
    }
    // The file: source is only read, never moved or altered by the failed downloads.
    EXPECT_EQ(readFile(scratch / "local.bin"), "local bytes");
}

TEST_F(AssetDownloaderTest, TransportFailuresComeThroughUnchanged) {
    // A port nobody listens on: a server that is gone.
    std::string closedURL;
    {
        // The server is destroyed at the end of this block, so its port is left with no listener
        // and connecting is refused.
        LoopbackHttpServer gone;
        closedURL = gone.baseURL() + "/table.bin";
    }
    HttpTestResponse slow;
    // 100000 bytes sent 1000 at a time with 20 ms pauses takes about 2 s, so the stop requested at
    // 100 ms lands mid-transfer.
    slow.body = std::string(100000, 's');
    slow.trickleBytes = 1000;
    slow.tricklePause = std::chrono::milliseconds(20);
    server.route("/slow", [slow](const HttpTestRequest&) { return slow; });

    struct Case {
        const char* name;
        std::string url;
        long code;
        bool stop;
    };
    // Expected URL error codes per case; the absent-file and ftp: cases give the numbers as they
    // are.
    const std::vector<Case> cases = {
        {"refused", closedURL, platform::URLErrorCode::cannotConnectToHost, false},
        {"absent file", "file://" + (scratch / "absent.bin").string(), -1100, false},
        {"not http", "ftp://127.0.0.1/table.bin", -1002, false},
        {"stopped", server.baseURL() + "/slow", platform::URLErrorCode::cancelled, true},
    };
    for (const auto& [name, mode] : defaultModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.name);
            fs::remove_all(scratch / "assets");
            AssetDownloader::Descriptor asset = descriptor("", mode);
            asset.remoteURL = c.url;
            std::stop_source stop;
            // Left empty unless the case stops; a jthread joins when destroyed, so the stopper
            // finishes before the next case starts.
            std::jthread stopper;
            if (c.stop) {
                stopper = std::jthread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    stop.request_stop();
                });
            }
            // Only a PlatformError in the URL error domain passes; no error fails the case, and
            // any other exception escapes and fails the test.
            try {
                ensure(asset, stop.get_token());
                ADD_FAILURE() << "no error";
            } catch (const platform::PlatformError& error) {
                EXPECT_EQ(error.domain(), platform::urlErrorDomain);
                EXPECT_EQ(error.code(), c.code);
            }
            // Even after a transport failure the parent folder exists and both it and the
            // temporary folder are empty.
            EXPECT_TRUE(fs::is_directory(destination.parent_path()));
            EXPECT_TRUE(entriesBelow(destination.parent_path()).empty());
            EXPECT_TRUE(entriesBelow(temporaries).empty());
        }
    }
}

TEST_F(AssetDownloaderTest, FileModeHandsOverAStreamedTemporaryFile) {
    // 2 * 1024 * 1024 + 17 = 2097169 bytes, so the temporary file must hold every streamed byte to
    // match.
    const std::string body(2 * 1024 * 1024 + 17, 'f');
    server.serveFile("/table.bin", body);

    // A mover that copies: it sees the whole body in a temporary file that
    // is not the destination, and the downloader removes that file after.
    fs::path handed;
    // Records the path it was given, checks that the temporary lives in the TMPDIR folder and
    // holds the whole body, and copies rather than moves, so the downloader is the one that must
    // remove the temporary.
    AssetDownloader::FileTransfer copying{[&](const fs::path& temporary, const fs::path& target) {
        handed = temporary;
        EXPECT_EQ(temporary.parent_path(), temporaries);
        EXPECT_EQ(readFile(temporary), body);
        fs::copy_file(temporary, target);
    }};
    ensure(descriptor("/table.bin", copying));
    EXPECT_EQ(readFile(destination), body);
    EXPECT_FALSE(handed.empty());
    EXPECT_TRUE(entriesBelow(temporaries).empty());

    // The mover's error is thrown as it is; nothing is cached.
    fs::remove(destination);
    AssetDownloader::FileTransfer failing{
        [](const fs::path&, const fs::path&) { throw std::runtime_error("disk full"); }};
    try {
        ensure(descriptor("/table.bin", failing));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk full");
    }
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_TRUE(entriesBelow(temporaries).empty());
    // Only the start line is logged; the "Cached" line never comes because the mover failed.
    EXPECT_EQ(log.messages(category).back(), "Downloading voice table\u2026");

    // The same for the data writer.
    AssetDownloader::DataTransfer refusing{[](const std::string&, const fs::path&) { throw std::runtime_error("no"); }};
    // The data writer's own exception likewise escapes as std::runtime_error, and no file appears.
    EXPECT_THROW(ensure(descriptor("/table.bin", refusing)), std::runtime_error);
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(AssetDownloaderTest, FetchDataReturnsTheBody) {
    server.serveFile("/index.json", "{\"voices\":[]}");
    const std::string url = server.baseURL() + "/index.json";
    // fetchData returns the body as a string and logs one "Fetching" line with the description and
    // URL.
    EXPECT_EQ(AssetDownloader::fetchData(url, "voice index", session, logger), "{\"voices\":[]}");
    EXPECT_EQ(log.messages(category), std::vector<std::string>{"Fetching voice index from " + url});
    // No token travels with it, even to the registry's own origin.
    ScopedEnvironment token{"HF_TOKEN", "secret"};
    // Even with HF_TOKEN set, the request carries no Authorization header.
    AssetDownloader::fetchData(url, "voice index", session, logger);
    EXPECT_FALSE(server.requests("/index.json").back().header("Authorization"));
}

TEST_F(AssetDownloaderTest, DefaultMoverCopiesAcrossFileSystems) {
    // The test runs only when /dev/shm sits on a different device than scratch, so a plain rename
    // across them would fail and the mover has to copy.
    const fs::path shared = "/dev/shm";
    struct stat sharedInfo {};
    struct stat scratchInfo {};
    if (::stat(shared.c_str(), &sharedInfo) != 0 || ::stat(scratch.path().c_str(), &scratchInfo) != 0 ||
        sharedInfo.st_dev == scratchInfo.st_dev) {
        GTEST_SKIP() << "no second file system at hand";
    }
    // The process id keeps the source name apart from other runs at the same time.
    const fs::path source = shared / ("sonvexaudio-asset-test-" + std::to_string(::getpid()));
    writeFile(source, "moved bytes");
    writeFile(destination, "old");
    // Called directly: the bytes replace the old file, the source is gone, and nothing else is
    // left in the folder.
    AssetDownloader::defaultFileMover(source, destination);
    EXPECT_EQ(readFile(destination), "moved bytes");
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(entriesBelow(destination.parent_path()), std::vector<std::string>{"table.bin"});
}

}  // namespace
}  // namespace sonvex
