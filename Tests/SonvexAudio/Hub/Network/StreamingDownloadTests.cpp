/*
 * Tests of single-file transfers through DownloadUtils::resumableDownload and withRetry, and of
 * the subdirectory download against misbehaving servers. The StreamingDownloadTest fixture runs
 * one numbered attempt that writes model.bin.partial and keeps the response's validator in
 * model.bin.partial.etag. Tests seed those two files to stand for an earlier run, route /file, and
 * then check the bytes left, each request's Range and If-Range, and the error. Kill and disk-limit
 * cases fork a child that shares outcomes through anonymous shared memory. Write, restart and hash
 * hooks are process-wide, and the tests that set them clear them at the end. HostileServerTest
 * runs a table of bad answers through downloadSubdirectory, then an honest download.
 */
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/NetworkDownloader.hpp"
#include "SonvexAudio/Hub/StreamingDownload.hpp"
#include "SonvexAudio/Hub/WriteBehindFile.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/Process/ThreadChecker.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Letters step by 7 through the alphabet: offset 0 is 'a', 1 is 'h', 2 is 'o'. Since 7 and 26
// share no factor the run repeats every 26 bytes, so two stretches 26 bytes apart are equal and a
// shifted copy can go unnoticed. The tests that must catch such shifts use distinctBytes instead.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    return bytes;
}

// Every 8-byte word holds its own offset (and the version in its top byte),
// so a byte in the wrong place, or of another version, never goes unnoticed.
std::string distinctBytes(std::size_t size, std::uint64_t version = 0) {
    std::string bytes(size, '\0');
    // Only whole words are written. Up to 7 trailing bytes of a size not a multiple of 8 stay
    // zero.
    for (std::uint64_t at = 0; at + 8 <= size; at += 8) {
        // For at = 16 and version 2 the word is 16 | 2 << 56 = 0x0200000000000010, copied in the
        // machine's byte order.
        const std::uint64_t word = at | version << 56;
        std::memcpy(bytes.data() + at, &word, 8);
    }
    return bytes;
}

// As large as files that an earlier build fetched over several connections.
constexpr std::size_t largeFileSize = std::size_t{32} << 20;

class StreamingDownloadTest : public NetworkTest {
protected:
    fs::path partial = scratch / "model.bin.partial";
    fs::path etag = scratch / "model.bin.partial.etag";
    // The second and third fields are the stall watchdog's minimum bytes and window, as later
    // tests set them by name; both zero leave the watchdog off. Tests that need a stall assign new
    // values to config before their attempt.
    DownloadConfig config{1800, 0, 0, 4};

    HttpRequest request() const {
        HttpRequest r;
        // Every StreamingDownloadTest routes /file, so one request shape serves all attempts.
        r.url = server.baseURL() + "/file";
        return r;
    }
    fs::path attempt(std::int64_t expected, int number = 1,
                     const std::optional<RemoteFile::ContentID>& listed = std::nullopt) {
        // One attempt with the given published size (0 when unknown), attempt number and listed
        // digest. It returns the partial path once the bytes are complete, or throws.
        return DownloadUtils::resumableDownload(request(), partial, etag, expected, "model.bin", number, config,
                                                std::nullopt, {}, {}, listed);
    }
    // The listed digest of `bytes`.
    RemoteFile::ContentID listedDigestOf(const std::string& bytes) const {
        // The bytes go through a file because sha256Hex takes a path. Each call overwrites
        // scratch/listed.
        writeFile(scratch / "listed", bytes);
        return RemoteFile::LfsSHA256{*DownloadUtils::sha256Hex(scratch / "listed")};
    }
    fs::path withRetries(std::int64_t expected) {
        // Up to 4 attempts with 1.0 as the pause setting. The fixture records the pauses rather
        // than sleeping, so recordedPauses() shows what each retry waited.
        return DownloadUtils::withRetry("model.bin", 4, 1.0, DownloadUtils::logger(),
                                        [&](int n) { return attempt(expected, n); });
    }
};

TEST_F(StreamingDownloadTest, ResumesWithRangeAndValidator) {
    const std::string body = pattern(100);
    server.serveFile("/file", body, "abc");
    // Ten bytes on disk plus a validator file make this a resume. The validator is stored with a
    // trailing newline, which the request's If-Range drops.
    writeFile(partial, body.substr(0, 10));
    writeFile(etag, "abc\n");
    EXPECT_EQ(attempt(100), partial);
    EXPECT_EQ(readFile(partial), body);
    // A finished transfer removes the validator file; the partial stays for the caller to move
    // into place.
    EXPECT_FALSE(fs::exists(etag));
    const auto sent = server.requests("/file");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Range"), "bytes=10-");
    EXPECT_EQ(sent[0].header("If-Range"), "abc");
    EXPECT_TRUE(log.contains("Resuming model.bin from byte 10 (attempt 1)"));
}

TEST_F(StreamingDownloadTest, PartialWithoutValidatorStartsOverAndCompletePartialNeedsNoRequest) {
    const std::string body = pattern(100);
    server.serveFile("/file", body, "\"v\"");
    // A partial with no validator file cannot be resumed, so the request carries no Range and the
    // ten z bytes are overwritten.
    writeFile(partial, "zzzzzzzzzz");
    attempt(100);
    ASSERT_EQ(server.requests("/file").size(), 1u);
    EXPECT_FALSE(server.requests("/file")[0].header("Range"));
    EXPECT_EQ(readFile(partial), body);

    writeFile(etag, "\"v\"");
    // The partial already holds all 100 bytes and a validator exists, so no request is made and
    // the validator file is removed.
    attempt(100);
    EXPECT_EQ(server.requests("/file").size(), 1u);
    EXPECT_FALSE(fs::exists(etag));
}

// Three answers that can be used as they are: a full 200 when the range is ignored, and a 206
// covering exactly the asked bytes 10-99, with the total stated or given as *. The progress total
// must be 100 each time, taken from the published size when the answer gives none.
TEST_F(StreamingDownloadTest, RangeAnswersAreTrustedOnlyWhenTheyFit) {
    const std::string body = pattern(100);
    const struct {
        const char* name;
        HttpTestResponse response;
    } cases[] = {
        // The server ignores the range: the file is rewritten from byte 0.
        {"plain 200", answer(200, body, {{"ETag", "\"v\""}})},
        {"206 a-b/total", answer(206, body.substr(10), {{"ETag", "\"v\""}, {"Content-Range", "bytes 10-99/100"}})},
        {"206 a-b/*", answer(206, body.substr(10), {{"ETag", "\"v\""}, {"Content-Range", "bytes 10-99/*"}})},
    };
    for (const auto& c : cases) {
        server.route("/file", [r = c.response](const HttpTestRequest&) { return r; });
        writeFile(partial, body.substr(0, 10));
        writeFile(etag, "\"v\"");
        std::int64_t lastTotal = 0;
        DownloadUtils::resumableDownload(request(), partial, etag, 100, "model.bin", 1, config, std::nullopt,
                                         [&](std::int64_t, std::int64_t total) { lastTotal = total; });
        EXPECT_EQ(readFile(partial), body) << c.name;
        EXPECT_EQ(lastTotal, 100) << c.name;
    }

    // A 206 that starts elsewhere than asked, or that names no version (a
    // server ignoring "If-Range" sends its current bytes), would corrupt the
    // file if appended: the attempt starts again from byte 0.
    const std::string old = distinctBytes(100, 1);
    // Two versions whose words differ in their top byte, so any mix of old and current bytes
    // differs from current.
    const std::string current = distinctBytes(100, 2);
    const struct {
        const char* name;
        HttpTestResponse ranged;
    } refused[] = {
        {"206 elsewhere", answer(206, current.substr(50), {{"ETag", "\"v\""}, {"Content-Range", "bytes 50-99/100"}})},
        {"206 without validator", answer(206, current.substr(10), {{"Content-Range", "bytes 10-99/100"}})},
    };
    for (const auto& c : refused) {
        int calls = 0;
        // Ranged requests get the case's bad 206 and unranged ones the full current version. Two
        // calls mean the 206 was refused and the attempt asked again from byte 0.
        server.route("/file", [&](const HttpTestRequest& r) {
            ++calls;
            return r.header("Range") ? c.ranged : answer(200, current, {{"ETag", "\"new\""}});
        });
        writeFile(partial, old.substr(0, 10));
        writeFile(etag, "\"v\"");
        attempt(100);
        EXPECT_EQ(readFile(partial), current) << c.name;
        EXPECT_EQ(calls, 2) << c.name;
    }
}

TEST_F(StreamingDownloadTest, AShortRangeIsNeverTakenForTheWholeFile) {
    // The published size is unknown, so only the answer's own range can tell
    // that bytes are missing.
    const std::string body = pattern(100);
    // With attempt(0) no size is published. In the first case nothing is on disk, no Range is
    // sent, and the server still answers 206 for bytes 0-49.
    const HttpTestResponse half = answer(206, body.substr(0, 50), {{"Content-Range", "bytes 0-49/100"}});
    // In the second case the partial ends at byte 10 and the 206 covers only 10-49 of 100, so 50
    // bytes would be missing.
    const HttpTestResponse resumedHalf = answer(206, body.substr(10, 40), {{"Content-Range", "bytes 10-49/100"}});
    const struct {
        const char* name;
        std::size_t partialBytes;
        HttpTestResponse ranged;
    } cases[] = {
        {"206 0-49/100 with no range asked", 0, half},
        {"resumed 206 10-49/100", 10, resumedHalf},
    };
    for (const auto& c : cases) {
        // The route captures the case by reference, so each pass through the loop answers ranged
        // requests with that case's 206.
        server.route("/file", [&c, &half](const HttpTestRequest& r) { return r.header("Range") ? c.ranged : half; });
        // Each case starts without the partial and its validator, so only the second case sends a
        // Range.
        DownloadUtils::removePartialDownload(partial);
        if (c.partialBytes > 0) {
            writeFile(partial, body.substr(0, c.partialBytes));
            writeFile(etag, "\"v\"");
        }
        const DownloadError error = downloadErrorOf([&] { attempt(0); });
        ASSERT_TRUE(error.as<DownloadError::InvalidArtifact>()) << c.name;
        EXPECT_EQ(error.as<DownloadError::InvalidArtifact>()->reason, "server answered an unrequested range") << c.name;
        // A refused artifact takes its partial file with it.
        EXPECT_FALSE(fs::exists(partial)) << c.name;
    }

    // A whole answer whose stated total disagrees with its range is refused
    // the same way, and so is one whose total is not the published size.
    writeFile(partial, body.substr(0, 10));
    writeFile(etag, "\"v\"");
    server.route("/file", [&](const HttpTestRequest&) {
        // The range 10-99 matches the request, but the stated total 200 contradicts both the
        // published 100 and the range.
        return answer(206, body.substr(10), {{"Content-Range", "bytes 10-99/200"}});
    });
    EXPECT_TRUE(downloadErrorOf([&] { attempt(100); }).as<DownloadError::InvalidArtifact>());
    EXPECT_FALSE(fs::exists(partial));
}

// What a first attempt at a body beyond the file's size left, in memory that
// a forked child shares: its error's text (the reason of a refused artifact)
// and the end of the furthest write to the partial file.
struct BeyondOutcome {
    // Written by the child with snprintf, so it is always NUL-terminated and at most 255
    // characters.
    char error[256];
    // The highest offset plus count seen by the after-write hook; zeroed before each case.
    std::int64_t furthestWrite;
};
// Points into the shared mapping only while the test below runs; the hook lambdas reach it through
// this global because they capture nothing.
BeyondOutcome* beyond = nullptr;

TEST_F(StreamingDownloadTest, ABodyBeyondTheFilesSizeIsASizeMismatchWhateverRoomTheDiskHas) {
    // Close-delimited bodies, so that only the stated sizes bound them.
    const std::string body = pattern(20000);
    HttpTestResponse full = answer(200, body, {{"ETag", "\"v\""}});
    full.omitContentLength = true;
    full.trickleBytes = 1000;
    // The Content-Range promises bytes 10-99, but the body carries the rest of 20000 bytes and has
    // no length, so it runs until the close.
    HttpTestResponse ranged = answer(206, body.substr(10), {{"ETag", "\"v\""}, {"Content-Range", "bytes 10-99/100"}});
    ranged.omitContentLength = true;
    ranged.trickleBytes = 1000;
    // The file itself, which a later attempt finds.
    const auto honest = std::make_shared<const std::string>(distinctBytes(100, 2));
    const struct {
        const char* name;
        std::int64_t published;
        HttpTestResponse response;
        // No room: writes beyond the file's 100 bytes fail, as on a disk that
        // held the file and no more.
        bool room;
    } cases[] = {
        {"longer than the published size", 100, full, true},
        {"longer than the published size, no room beyond it", 100, full, false},
        {"longer than the stated range", 0, ranged, true},
        {"longer than the stated range, no room beyond it", 0, ranged, false},
    };
    // An anonymous shared mapping stays shared after fork, so the child's outcome is readable in
    // the parent.
    void* shared = ::mmap(nullptr, sizeof(BeyondOutcome), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    beyond = static_cast<BeyondOutcome*>(shared);
    // Unmaps on every exit from the test, including an early return from a failed ASSERT.
    struct Unmap {
        void* at;
        ~Unmap() { ::munmap(at, sizeof(BeyondOutcome)); }
    } unmap{shared};

    for (const auto& c : cases) {
        // Cases without room run in a forked child, and the thread checker cannot follow threads
        // started after a fork, so those cases are skipped under it.
        if (!c.room && testsupport::threadsAreChecked) continue;  // no threads started after a fork
        server.route("/file", [r = c.response](const HttpTestRequest&) { return r; });
        writeFile(partial, body.substr(0, 10));
        writeFile(etag, "\"v\"");
        *beyond = BeyondOutcome{};
        const auto firstAttempt = [&] {
            // The first hook slot is empty; the second runs after each completed write and records
            // how far the writes reached.
            WriteBehindFile::setWriteHookForTesting(nullptr, [](std::int64_t offset, std::size_t count) {
                beyond->furthestWrite =
                    std::max<std::int64_t>(beyond->furthestWrite, offset + static_cast<std::int64_t>(count));
            });
            std::string error = "none";
            try {
                DownloadUtils::resumableDownload(request(), partial, etag, c.published, "model.bin", 1, config,
                                                 std::nullopt, {});
            } catch (const DownloadError& refused) {
                const auto* artifact = refused.as<DownloadError::InvalidArtifact>();
                // For a refused artifact only the reason is kept, so it can be compared with the
                // size-mismatch text below.
                error = artifact ? artifact->reason : refused.what();
            } catch (const std::exception& failed) {
                error = failed.what();
            }
            // The hook is cleared before returning, whether the attempt failed or not.
            WriteBehindFile::setWriteHookForTesting(nullptr);
            std::snprintf(beyond->error, sizeof beyond->error, "%s", error.c_str());
        };
        if (c.room) {
            firstAttempt();
        } else {
            // In the child the attempt runs under a 100-byte file-size limit. The 20-second alarm
            // ends a hang. SIGXFSZ is ignored so that a write past the limit fails instead of
            // killing the process.
            const pid_t child = ::fork();
            ASSERT_NE(child, -1);
            if (child == 0) {
                ::alarm(20);
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit fileSize{100, 100};
                if (::setrlimit(RLIMIT_FSIZE, &fileSize) == 0) firstAttempt();
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            // The child must end through _exit(0), not through the alarm or another signal.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
        }

        // Refused, naming the size the body reached, and nothing beyond the
        // file's size written.
        const std::string error = beyond->error;
        const std::string prefix = "size mismatch (expected 100 bytes, got ";
        // The size is parsed from the message; -1 when the prefix is missing, which then fails the
        // checks below. For example, "size mismatch (expected 100 bytes, got 1010)" gives 1010.
        const std::int64_t reached = error.rfind(prefix, 0) == 0 ? std::stoll(error.substr(prefix.size())) : -1;
        EXPECT_EQ(error, prefix + std::to_string(reached) + ")") << c.name;
        // The body must be refused somewhere past 100 bytes and no later than its 20000.
        EXPECT_GT(reached, 100) << c.name;
        EXPECT_LE(reached, 20000) << c.name;
        // Nothing was written past the file's 100 bytes, with or without room on the disk.
        EXPECT_LE(beyond->furthestWrite, 100) << c.name;
        EXPECT_FALSE(fs::exists(partial)) << c.name;
        EXPECT_FALSE(fs::exists(etag)) << c.name;

        // The next attempt asks for the file afresh.
        server.route("/file", [honest](const HttpTestRequest& r) { return rangedFileResponse(r, honest, "\"w\""); });
        const std::size_t before = server.requests("/file").size();
        // The second attempt takes the case's published size, 100 or none.
        EXPECT_EQ(attempt(c.published, 2), partial) << c.name;
        EXPECT_TRUE(readFile(partial) == *honest) << c.name;
        const auto sent = server.requests("/file");
        ASSERT_EQ(sent.size(), before + 1) << c.name;
        // The refusal removed the partial and its validator, so the request asks for the whole
        // file.
        EXPECT_FALSE(sent.back().header("Range")) << c.name;
        // Each case starts with no partial left.
        DownloadUtils::removePartialDownload(partial);
    }
}

// Writes made to the partial file.
std::atomic<int> writesMade{0};

TEST_F(StreamingDownloadTest, AFullAnswerStatingAnotherSizeThanThePublishedOneIsRefusedBeforeAnythingIsWritten) {
    // 64 KiB, 65536 bytes.
    constexpr std::size_t published = std::size_t{64} << 10;
    // Another file twice as long, of which only the published size comes
    // before the server holds the connection; and a whole file that is
    // shorter.
    HttpTestResponse held = answer(200, pattern(published), {{"ETag", "\"l\""}, {"Content-Length", "131072"}});
    held.omitContentLength = true;
    held.holdAfterBody = std::chrono::seconds(30);
    const struct {
        const char* name;
        HttpTestResponse response;
        std::string reason;
    } cases[] = {
        {"longer, held after the published size", held, "size mismatch (expected 65536 bytes, got 131072)"},
        {"shorter", answer(200, pattern(1000), {{"ETag", "\"s\""}}), "size mismatch (expected 65536 bytes, got 1000)"},
        {"shorter, served as HTML", answer(200, "<html></html>", {{"Content-Type", "text/html"}}),
         "server returned Content-Type: text/html"},
    };
    // A stall ends a held answer that is not refused at its headers.
    config = DownloadConfig{1800, 1, 0.5, 4};
    // The first slot runs before each write, so a count of zero means the refusal came before any
    // byte reached the disk.
    WriteBehindFile::setWriteHookForTesting([](std::int64_t, std::size_t) { ++writesMade; });
    for (const auto& c : cases) {
        server.route("/file", [r = c.response](const HttpTestRequest&) { return r; });
        // What an earlier attempt left of the file.
        writeFile(partial, pattern(10));
        writeFile(etag, "\"v\"");
        writesMade = 0;
        const DownloadError error = downloadErrorOf([&] { attempt(published); });
        const auto* refused = error.as<DownloadError::InvalidArtifact>();
        ASSERT_TRUE(refused) << c.name << ": " << error.what();
        EXPECT_EQ(refused->reason, c.reason) << c.name;
        EXPECT_EQ(writesMade, 0) << c.name;
        EXPECT_FALSE(fs::exists(partial)) << c.name;
        EXPECT_FALSE(fs::exists(etag)) << c.name;
    }
    // Cleared so later tests write without the counter.
    WriteBehindFile::setWriteHookForTesting(nullptr);
}

TEST_F(StreamingDownloadTest, AnAnswerShorterThanItsContentLengthIsNeverComplete) {
    // No published size: all that comes before the server holds the
    // connection is half of what the answer says it holds.
    constexpr std::size_t sent = std::size_t{1} << 20;
    // The header says 2097152 bytes but only 1048576 are sent before the 30-second hold. With no
    // published size, only the header shows that the transfer is incomplete.
    HttpTestResponse held = answer(200, pattern(sent), {{"ETag", "\"v\""}, {"Content-Length", "2097152"}});
    held.omitContentLength = true;
    held.holdAfterBody = std::chrono::seconds(30);
    server.route("/file", [held](const HttpTestRequest&) { return held; });

    // The watchdog needs 1048576 bytes per 1-second window, so the hold after the first mebibyte
    // is a stall.
    config = DownloadConfig{1800, 1048576, 1.0, 4};
    const DownloadError error = downloadErrorOf([&] { attempt(0); });
    EXPECT_TRUE(error.as<DownloadError::Stalled>()) << error.what();
    // A stall keeps the whole megabyte and the validator for the next attempt to resume.
    EXPECT_EQ(DownloadUtils::existingByteCount(partial), static_cast<std::int64_t>(sent));
    EXPECT_EQ(readFile(etag), "\"v\"");

    // Without the watchdog, the request's idle time-out ends it.
    DownloadUtils::removePartialDownload(partial);
    config = DownloadConfig{1800, 0, 0, 4};
    HttpRequest quick = request();
    // With the watchdog off, only this request time-out can end the held answer.
    quick.timeout = 1;
    long code = 0;
    try {
        DownloadUtils::resumableDownload(quick, partial, etag, 0, "model.bin", 1, config, std::nullopt, {});
    } catch (const platform::PlatformError&) {
        // code stays 0 if nothing is thrown, which fails the check below.
        code = platform::errorObject(std::current_exception()).code;
    }
    EXPECT_EQ(code, platform::URLErrorCode::timedOut);
}

TEST_F(StreamingDownloadTest, AResumed206NamingNoVersionIsAppendedOnlyWhereTheListedDigestChecksTheFile) {
    // A server whose validator is "Last-Modified", which its 206 answers need
    // not repeat.
    const std::string lastModified = "Tue, 01 Jul 2025 10:00:00 GMT";
    // Two versions of 100000 bytes that differ in every word, so appended bytes of the other
    // version change the file.
    const std::string body = distinctBytes(100000, 1);
    const std::string other = distinctBytes(100000, 2);
    // The digest of the body the server sends in full.
    const RemoteFile::ContentID listed = listedDigestOf(body);
    const struct {
        const char* name;
        std::optional<RemoteFile::ContentID> listed;
        // The 206's bytes and validator header, if any.
        const std::string* ranged;
        std::vector<std::pair<std::string, std::string>> rangedValidator;
        // Requests the attempt makes: 1 when it appends, 2 when it starts
        // over; none when it fails.
        std::size_t requests;
        std::optional<std::string> error;
    } cases[] = {
        {"listed digest, no validator", listed, &body, {}, 1, std::nullopt},
        {"no digest, no validator", std::nullopt, &body, {}, 2, std::nullopt},
        {"listed digest, another validator", listed, &body, {{"ETag", "\"other\""}}, 2, std::nullopt},
        {"listed digest, no validator, other bytes", listed, &other, {}, 1, "content digest mismatch (expected "},
    };
    for (const auto& c : cases) {
        server.route("/file", [&](const HttpTestRequest& r) {
            if (!r.header("Range")) return answer(200, body, {{"Last-Modified", lastModified}});
            // Range is "bytes=N-": substr(6) skips "bytes=" and stoull stops at the dash, so
            // "bytes=30000-" gives 30000.
            const std::size_t first = std::stoull(r.header("Range")->substr(6));
            std::vector<std::pair<std::string, std::string>> headers = c.rangedValidator;
            // The 206 always claims the exact asked range to the end of the 100000 bytes, with no
            // validator unless the case adds one.
            headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-99999/100000");
            return answer(206, c.ranged->substr(first), headers);
        });
        writeFile(partial, body.substr(0, 30000));
        // The stored validator is a Last-Modified date, so it goes out as If-Range.
        writeFile(etag, lastModified);
        const std::size_t before = server.requests("/file").size();
        if (c.error) {
            // The other version's bytes are appended under no validator. The listed digest then
            // refuses the whole file and the partial is removed, after one request only.
            const DownloadError error = downloadErrorOf([&] { attempt(100000, 1, c.listed); });
            ASSERT_TRUE(error.as<DownloadError::InvalidArtifact>()) << c.name;
            EXPECT_EQ(error.as<DownloadError::InvalidArtifact>()->reason.rfind(*c.error, 0), 0u) << c.name;
            EXPECT_FALSE(fs::exists(partial)) << c.name;
        } else {
            EXPECT_EQ(attempt(100000, 1, c.listed), partial) << c.name;
            EXPECT_TRUE(readFile(partial) == body) << c.name;
        }
        const auto sent = server.requests("/file");
        ASSERT_EQ(sent.size(), before + c.requests) << c.name;
        // The first request of each case is the resume from the 30000 bytes on disk, whatever
        // happens after it.
        EXPECT_EQ(sent[before].header("Range"), "bytes=30000-") << c.name;
        EXPECT_EQ(sent[before].header("If-Range"), lastModified) << c.name;
    }
}

TEST_F(StreamingDownloadTest, ValidatorFileFollowsTheFullResponse) {
    const struct {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> stored;
    } cases[] = {
        {{{"ETag", "W/\"weak\""}, {"Last-Modified", "Tue, 01 Jul 2025 10:00:00 GMT"}}, "Tue, 01 Jul 2025 10:00:00 GMT"},
        {{{"ETag", "\"strong\""}}, "\"strong\""},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The body is cut so that the attempt fails and keeps its validator.
        HttpTestResponse response = answer(200, pattern(100), c.headers);
        // The cut after 40 bytes makes the attempt fail with a PlatformError, so its validator
        // file is left to inspect.
        response.cutAfter = 40;
        server.route("/file", [response](const HttpTestRequest&) { return response; });
        writeFile(etag, "stale");
        EXPECT_THROW(attempt(100), platform::PlatformError);
        EXPECT_EQ(fs::exists(etag), c.stored.has_value());
        if (c.stored) {
            EXPECT_EQ(readFile(etag), *c.stored);
        }
        // The 40 bytes received before the cut stay on disk.
        EXPECT_EQ(fs::file_size(partial), 40u);
        DownloadUtils::removePartialDownload(partial);
    }
}

TEST_F(StreamingDownloadTest, CutBodyIsResumedByTheNextAttempt) {
    const std::string body = pattern(5000);
    int calls = 0;
    auto shared = std::make_shared<const std::string>(body);
    server.route("/file", [&, shared](const HttpTestRequest& r) {
        HttpTestResponse response = rangedFileResponse(r, shared, "\"e\"");
        // Only the first answer is cut, after 1234 bytes. The second attempt from withRetries must
        // ask for bytes=1234- and finish the file.
        if (++calls == 1) response.cutAfter = 1234;
        return response;
    });
    EXPECT_EQ(readFile(withRetries(5000)), body);
    const auto sent = server.requests("/file");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Range"), "bytes=1234-");
    // One pause of 1.0, from the single failed attempt.
    EXPECT_EQ(recordedPauses(), std::vector<double>{1.0});
}

TEST_F(StreamingDownloadTest, AnAnswerRefusedForItsEncodingKeepsThePartialAndItsValidator) {
    const std::string body = pattern(100);
    const struct {
        const char* name;
        HttpTestResponse response;
    } cases[] = {
        {"206 in gzip",
         answer(206, "compressed",
                {{"ETag", "\"v\""}, {"Content-Range", "bytes 10-99/100"}, {"Content-Encoding", "gzip"}})},
        {"200 in br", answer(200, "compressed", {{"ETag", "\"w\""}, {"Content-Encoding", "br"}})},
    };
    for (const auto& c : cases) {
        server.route("/file", [r = c.response](const HttpTestRequest&) { return r; });
        writeFile(partial, body.substr(0, 10));
        writeFile(etag, "\"v\"");
        const DownloadError error = downloadErrorOf([&] { attempt(100); });
        ASSERT_TRUE(error.as<DownloadError::InvalidArtifact>()) << c.name;
        EXPECT_EQ(error.as<DownloadError::InvalidArtifact>()->reason.rfind("server sent Content-Encoding: ", 0), 0u)
            << c.name;
        // A refused encoding leaves the earlier 10 bytes and their validator untouched, unlike a
        // refused size or range.
        EXPECT_EQ(readFile(partial), body.substr(0, 10)) << c.name;
        EXPECT_EQ(readFile(etag), "\"v\"") << c.name;
    }
    // The next answer in the file's own bytes resumes after them.
    server.serveFile("/file", body, "\"v\"");
    attempt(100, 2);
    EXPECT_EQ(readFile(partial), body);
    // The next plain answer resumes from byte 10.
    EXPECT_EQ(server.requests("/file").back().header("Range"), "bytes=10-");
}

TEST_F(StreamingDownloadTest, StatusOutcomesAndRetries) {
    const std::string body = pattern(64);
    // 429 with seconds, 503 with a date, 500: all retried; pauses honour Retry-After up to 30 s.
    char date[64];
    // An HTTP date 120 seconds ahead, formatted in GMT as Retry-After dates are.
    const std::time_t when = std::time(nullptr) + 120;
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    // Four answers in order: three failures, then the body. The 429 asks for 10 s, the 503 for
    // about 120 s, and the 500 asks for no wait.
    server.routeSequence("/file", {answer(429, "", {{"Retry-After", "10"}}), answer(503, "", {{"Retry-After", date}}),
                                   answer(500, "oops"), answer(200, body)});
    EXPECT_EQ(readFile(withRetries(64)), body);
    // The first pause is the server's 10 s. The 120 s date is capped at 30 s. The 500, with no
    // Retry-After, gets 4.0 s.
    EXPECT_EQ(recordedPauses(), (std::vector<double>{10.0, 30.0, 4.0}));
    EXPECT_TRUE(log.contains("Download attempt 1 for model.bin failed: "));
    EXPECT_NE(log.messages()[0].find("Retrying in 10.0s (server Retry-After)."), std::string::npos);

    // 404: no retry, HTTP domain error, nothing written.
    server.route("/file", [](const HttpTestRequest&) { return answer(404, "<!DOCTYPE html>gone"); });
    DownloadUtils::removePartialDownload(partial);
    auto error = downloadErrorOf([&] { withRetries(64); });
    const auto* failed = error.as<DownloadError::DownloadFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(platform::errorObject(failed->underlying).code, 404);
    // Five requests in all: four from the sequence above and one for the 404.
    EXPECT_EQ(server.requests("/file").size(), 5u);
    EXPECT_EQ(DownloadUtils::existingByteCount(partial), 0);

    // 416 condemns the partial file.
    server.route("/file", [](const HttpTestRequest&) { return answer(416); });
    writeFile(partial, "1234");
    writeFile(etag, "x");
    error = downloadErrorOf([&] { attempt(64); });
    ASSERT_TRUE(error.as<DownloadError::InvalidArtifact>());
    EXPECT_EQ(error.as<DownloadError::InvalidArtifact>()->reason, "server rejected resume range (416)");
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(etag));

    // An HTML body or a wrong size is refused and removed.
    const struct {
        HttpTestResponse response;
        std::string reason;
    } refused[] = {
        {answer(200, "<!DOCTYPE html><html>" + std::string(43, ' ')), "response body begins with HTML markup"},
        {answer(200, "x", {{"Content-Type", "Text/HTML; charset=utf-8"}}),
         "server returned Content-Type: text/html; charset=utf-8"},
        {answer(200, "short"), "size mismatch (expected 64 bytes, got 5)"},
    };
    for (const auto& c : refused) {
        server.route("/file", [r = c.response](const HttpTestRequest&) { return r; });
        error = downloadErrorOf([&] { attempt(64); });
        ASSERT_TRUE(error.as<DownloadError::InvalidArtifact>());
        EXPECT_EQ(error.as<DownloadError::InvalidArtifact>()->reason, c.reason);
        EXPECT_FALSE(fs::exists(partial));
    }
}

TEST_F(StreamingDownloadTest, StallWatchdogCancelsATricklingTransferAndKeepsThePartialFile) {
    // 10 bytes every 20 ms is about 500 bytes a second, far below the 100000 bytes per 0.2 s
    // required below.
    HttpTestResponse slow = answer(200, pattern(4000), {{"ETag", "\"s\""}});
    slow.trickleBytes = 10;
    slow.tricklePause = std::chrono::milliseconds(20);
    server.route("/file", [slow](const HttpTestRequest&) { return slow; });
    config.minStallBytes = 100000;
    config.stallWindow = 0.2;
    const DownloadError error = downloadErrorOf([&] { attempt(4000); });
    ASSERT_TRUE(error.as<DownloadError::Stalled>());
    // A stall keeps what arrived and the validator, so the next attempt can resume.
    EXPECT_GT(DownloadUtils::existingByteCount(partial), 0);
    EXPECT_TRUE(fs::exists(etag));
    EXPECT_TRUE(log.contains("Download of model.bin stalled (<100000 bytes in 0s); cancelling for retry."));
}

TEST_F(StreamingDownloadTest, ResumedTransferThatStallsAtOnceIsCaughtInTheFirstWindow) {
    // The resumed prefix must not count as progress of the first window.
    const std::string body = pattern(200000);
    // 150000 of 200000 bytes already on disk. If they counted as progress, the first 0.3-second
    // window would clear the 100000-byte bar with nothing received.
    writeFile(partial, body.substr(0, 150000));
    writeFile(etag, "\"s\"");
    HttpTestResponse slow =
        answer(206, body.substr(150000), {{"ETag", "\"s\""}, {"Content-Range", "bytes 150000-199999/200000"}});
    slow.trickleBytes = 10;
    slow.tricklePause = std::chrono::milliseconds(20);
    server.route("/file", [slow](const HttpTestRequest&) { return slow; });
    config.minStallBytes = 100000;
    config.stallWindow = 0.3;
    const DownloadError error = downloadErrorOf([&] { attempt(200000); });
    EXPECT_TRUE(error.as<DownloadError::Stalled>());
}

TEST_F(StreamingDownloadTest, ALargeFileComesOverOneConnectionWithOrWithoutAListedDigest) {
    // 32 MiB, so a transfer split over several connections would show up as extra requests.
    const auto body = std::make_shared<const std::string>(distinctBytes(largeFileSize));
    const RemoteFile::ContentID listed = listedDigestOf(*body);
    server.route("/file", [body](const HttpTestRequest& r) { return rangedFileResponse(r, body, "\"v\""); });
    const struct {
        const char* name;
        std::size_t resumed;
        std::optional<RemoteFile::ContentID> listed;
    } cases[] = {
        {"fresh, listed digest", 0, listed},
        {"resumed, listed digest", std::size_t{4} << 20, listed},
        {"fresh, no digest", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        DownloadUtils::removePartialDownload(partial);
        if (c.resumed > 0) {
            // The resumed case starts from 4 MiB, 4194304 bytes, of the same version under "v".
            writeFile(partial, body->substr(0, c.resumed));
            writeFile(etag, "\"v\"");
        }
        const std::size_t before = server.requests("/file").size();
        std::vector<std::int64_t> progress;
        DownloadUtils::resumableDownload(
            request(), partial, etag, largeFileSize, "model.bin", 1, config, std::nullopt,
            [&](std::int64_t written, std::int64_t total) {
                // The total given to progress is the published size, not the remaining bytes.
                EXPECT_EQ(total, static_cast<std::int64_t>(largeFileSize));
                progress.push_back(written);
            },
            {}, c.listed);
        EXPECT_TRUE(readFile(partial) == *body) << c.name;
        EXPECT_FALSE(fs::exists(etag)) << c.name;
        ASSERT_FALSE(progress.empty()) << c.name;
        // Progress never goes back, even across a resume, and ends at the full size.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << c.name;
        EXPECT_EQ(progress.back(), static_cast<std::int64_t>(largeFileSize)) << c.name;
        const auto sent = server.requests("/file");
        // One request per case. The resumed case's Range starts at 4194304.
        ASSERT_EQ(sent.size(), before + 1) << c.name;
        EXPECT_EQ(sent.back().header("Range"),
                  c.resumed > 0 ? std::optional<std::string>("bytes=" + std::to_string(c.resumed) + "-") : std::nullopt)
            << c.name;
    }
}

TEST_F(StreamingDownloadTest, AStopKeepsEveryWrittenByteWithThePlainValidatorForResumption) {
    const auto body = std::make_shared<const std::string>(distinctBytes(largeFileSize));
    // Slow enough for the stop to come before the last byte.
    server.route("/file", [body](const HttpTestRequest& r) {
        HttpTestResponse response = rangedFileResponse(r, body, "\"v\"");
        // 1 MiB every 10 ms: the stop at 12 MiB comes well before 32 MiB.
        response.trickleBytes = std::size_t{1} << 20;
        response.tricklePause = std::chrono::milliseconds(10);
        return response;
    });
    const RemoteFile::ContentID listed = listedDigestOf(*body);
    std::stop_source stop;
    EXPECT_THROW(DownloadUtils::resumableDownload(
                     request(), partial, etag, largeFileSize, "model.bin", 1, config, std::nullopt,
                     [&](std::int64_t written, std::int64_t) {
                         // The stop is asked for once 12582912 bytes (12 MiB) are reported
                         // written.
                         if (written >= std::int64_t{12} << 20) stop.request_stop();
                     },
                     stop.get_token(), listed),
                 platform::PlatformError);
    const auto kept = static_cast<std::size_t>(DownloadUtils::existingByteCount(partial));
    // Every reported byte is kept, and the file is not yet complete.
    EXPECT_GE(kept, std::size_t{12} << 20);
    EXPECT_LT(kept, largeFileSize);
    EXPECT_TRUE(readFile(partial) == body->substr(0, kept));
    // The validator file holds the plain validator, with no gap-free prefix, so the next attempt
    // can resume directly.
    EXPECT_EQ(readFile(etag), "\"v\"");
    EXPECT_EQ(attempt(largeFileSize, 2, listed), partial);
    EXPECT_TRUE(readFile(partial) == *body);
    // The next attempt resumes exactly where the stopped one left off.
    EXPECT_EQ(server.requests("/file").back().header("Range"), "bytes=" + std::to_string(kept) + "-");
}

// The crash point of a restart: what lies on disk just before the old bytes
// are emptied to take a full answer of another version.
std::optional<std::pair<std::string, std::optional<std::string>>> atRestart;
// Read by the restart hook, which captures nothing, to find the partial and its validator file.
fs::path restartPartial;

TEST_F(StreamingDownloadTest, AKillBeforeTheOldBytesAreGoneNeverResumesThemUnderTheNewValidator) {
    // Old version's bytes with its validator; the server has a new version
    // and answers the resumption in full.
    const std::string old = distinctBytes(4096, 1);
    const std::string current = distinctBytes(4096, 2);
    // The server now has the current version under "new". The resume's If-Range "old" gets a full
    // answer, which forces a restart.
    server.serveFile("/file", current, "\"new\"");
    writeFile(partial, old.substr(0, 1000));
    writeFile(etag, "\"old\"");
    restartPartial = partial;
    atRestart.reset();
    // The hook runs at the restart point and records the partial's bytes and the validator file,
    // if any, as they are then.
    DownloadUtils::setRestartHookForTesting([] {
        const fs::path etagFile = restartPartial.string() + ".etag";
        atRestart.emplace(readFile(restartPartial),
                          fs::exists(etagFile) ? std::optional<std::string>(readFile(etagFile)) : std::nullopt);
    });
    attempt(4096);
    DownloadUtils::setRestartHookForTesting(nullptr);
    EXPECT_EQ(readFile(partial), current);
    ASSERT_TRUE(atRestart);

    // The process dies there; the next run starts from what it left.
    DownloadUtils::removePartialDownload(partial);
    writeFile(partial, atRestart->first);
    if (atRestart->second) writeFile(etag, *atRestart->second);
    attempt(4096, 2);
    EXPECT_TRUE(readFile(partial) == current);
}

TEST_F(StreamingDownloadTest, AValidatorFileNamingTheGapFreeStartCutsThePartialBackToIt) {
    const std::string body = pattern(100);
    server.serveFile("/file", body, "\"v\"");
    // Ten bytes of the file, then a gap's zeros.
    const std::string gapped = body.substr(0, 10) + std::string(30, '\0');
    const struct {
        const char* name;
        std::string partialBytes;
        std::string validatorFile;
        // The "Range" of the next request; none when it starts over.
        std::optional<std::string> range;
    } cases[] = {
        {"count within the file", gapped, "gap-free 00000000000000000010\n\"v\"", "bytes=10-"},
        {"count beyond the file", body.substr(0, 40), "gap-free 00000000000000000070\n\"v\"", "bytes=40-"},
        {"count unreadable", gapped, "gap-free 0000000000000000001x\n\"v\"", std::nullopt},
        {"no validator after the count", gapped, "gap-free 00000000000000000010\n", std::nullopt},
    };
    for (const auto& c : cases) {
        writeFile(partial, c.partialBytes);
        writeFile(etag, c.validatorFile);
        const std::size_t before = server.requests("/file").size();
        attempt(100);
        EXPECT_EQ(readFile(partial), body) << c.name;
        const auto sent = server.requests("/file");
        ASSERT_EQ(sent.size(), before + 1) << c.name;
        EXPECT_EQ(sent.back().header("Range"), c.range) << c.name;
    }

    // Cut back once: an attempt that then fails leaves the plain validator,
    // which the next one resumes with.
    server.route("/file", [](const HttpTestRequest&) { return answer(500); });
    writeFile(partial, gapped);
    writeFile(etag, "gap-free 00000000000000000010\n\"v\"");
    // The 500 fails the attempt after the cut back to 10 bytes. The validator file has lost its
    // gap-free line, so the next attempt resumes with the plain "v".
    EXPECT_THROW(attempt(100), DownloadError);
    EXPECT_EQ(readFile(partial), body.substr(0, 10));
    EXPECT_EQ(readFile(etag), "\"v\"");
    server.serveFile("/file", body, "\"v\"");
    attempt(100, 2);
    EXPECT_EQ(readFile(partial), body);
    EXPECT_EQ(server.requests("/file").back().header("Range"), "bytes=10-");
}

// Kill points of a child process: just before its nth write to the partial
// file, or just after it. The end of the last write that was made lies in
// memory the parent shares.
int killWrites = 0;
// The write number at which the child dies; killAtWrite and killAfterWrite are set in the child
// only.
int killAtWrite = 0;
bool killAfterWrite = false;
// Points into shared memory; the after-write hook keeps it at the end of the last completed write,
// for the parent to read.
std::int64_t* writtenEnd = nullptr;

[[noreturn]] void killThisProcess() {
    ::kill(::getpid(), SIGKILL);
    // Holds the child until SIGKILL arrives, so the function never returns.
    for (;;) ::pause();
}

TEST_F(StreamingDownloadTest, AKillAtAnyWriteResumesFromThePartialsEndAndEndsExact) {
    if (testsupport::threadsAreChecked) GTEST_SKIP() << "the thread checker cannot follow threads started after a fork";
    // 3 << 19 = 1572864 bytes, 1.5 MiB.
    constexpr std::size_t size = std::size_t{3} << 19;
    const std::string body = distinctBytes(size);
    server.serveFile("/file", body, "\"v\"");
    const RemoteFile::ContentID listed = listedDigestOf(body);
    void* shared = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    writtenEnd = static_cast<std::int64_t*>(shared);
    struct Unmap {
        void* at;
        ~Unmap() { ::munmap(at, sizeof(std::int64_t)); }
    } unmap{shared};

    const struct {
        const char* name;
        int write;
        bool after;
        // Bytes a previous run left, with their validator.
        std::size_t resumedFrom;
        bool withDigest;
    } rows[] = {
        {"before the first write", 1, false, 0, true},
        {"before write 4", 4, false, 0, true},
        {"before write 8", 8, false, 0, false},
        {"after write 12", 12, true, 0, true},
        {"before write 17", 17, false, 0, true},
        {"after write 20", 20, true, 0, false},
        {"before the last write", 24, false, 0, true},
        {"after the last write", 24, true, 0, true},
        {"resumed, before the first write", 1, false, 200000, true},
        {"resumed, after write 6", 6, true, 200000, true},
        {"resumed, before write 14", 14, false, 200000, false},
        {"resumed, after the last write", 21, true, 200000, true},
    };
    for (const auto& row : rows) {
        DownloadUtils::removePartialDownload(partial);
        if (row.resumedFrom > 0) {
            writeFile(partial, body.substr(0, row.resumedFrom));
            writeFile(etag, "\"v\"");
        }
        *writtenEnd = static_cast<std::int64_t>(row.resumedFrom);
        const std::optional<RemoteFile::ContentID> digest =
            row.withDigest ? std::optional<RemoteFile::ContentID>(listed) : std::nullopt;
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            ::alarm(20);
            killAtWrite = row.write;
            killAfterWrite = row.after;
            WriteBehindFile::setWriteHookForTesting(
                [](std::int64_t, std::size_t) {
                    // The before-write hook counts writes and dies before the chosen one, which is
                    // then never made.
                    if (++killWrites == killAtWrite && !killAfterWrite) killThisProcess();
                },
                [](std::int64_t offset, std::size_t count) {
                    *writtenEnd = offset + static_cast<std::int64_t>(count);
                    if (killWrites == killAtWrite && killAfterWrite) killThisProcess();
                });
            // No watchdog: its queue's thread stayed in the parent.
            const DownloadConfig quiet{1800, 0, 0, 4};
            try {
                DownloadUtils::resumableDownload(request(), partial, etag, size, "model.bin", 1, quiet, std::nullopt,
                                                 {}, {}, digest);
            } catch (...) {}
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must die by its own SIGKILL, showing the kill point was reached.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << row.name << ": " << status;

        // Every write that was made is in the partial file, and nothing else;
        // the validator file holds the validator alone.
        const std::string left = fs::exists(partial) ? readFile(partial) : "";
        // The partial holds every completed write and nothing more. A kill before write n leaves
        // writes 1 to n-1.
        EXPECT_EQ(static_cast<std::int64_t>(left.size()), *writtenEnd) << row.name;
        EXPECT_TRUE(left == body.substr(0, left.size())) << row.name;
        EXPECT_EQ(readFile(etag), "\"v\"") << row.name;

        const std::size_t before = server.requests("/file").size();
        EXPECT_EQ(DownloadUtils::resumableDownload(request(), partial, etag, size, "model.bin", 2, config, std::nullopt,
                                                   {}, {}, digest),
                  partial)
            << row.name;
        EXPECT_TRUE(readFile(partial) == body) << row.name;
        // One request for the bytes after the partial's end, none when it
        // held them all.
        const auto sent = server.requests("/file");
        // Attempt two sends one request for the missing tail, or none when the partial already
        // holds all 1572864 bytes and only needs checking.
        ASSERT_EQ(sent.size(), before + (left.size() < size ? 1 : 0)) << row.name;
        if (left.size() < size) {
            // An empty partial is asked for whole, with no Range.
            EXPECT_EQ(
                sent.back().header("Range"),
                left.empty() ? std::nullopt : std::optional<std::string>("bytes=" + std::to_string(left.size()) + "-"))
                << row.name;
        }
    }
}

// Stands in for a disk that takes long over the file's last bytes.
std::atomic<std::int64_t> slowWriteEnd{-1};
// slowWriteEnd is the end offset of the write the hook delays, -1 when none. slowWriteSeen records
// that the write happened, and everyByteReceived is set once progress reports the full size.
std::atomic<bool> slowWriteSeen{false};
std::atomic<bool> everyByteReceived{false};
// Set only in the case that stops; the hook then requests the stop while the write is delayed.
std::stop_source* stopDuringSlowWrite = nullptr;

TEST_F(StreamingDownloadTest, ASlowDiskIsNoStallAndAStopWithEveryByteInKeepsTheCompleteFile) {
    // One byte per 0.2 s is enough to avoid a stall, yet the delayed write takes 800 ms, four
    // windows.
    config.minStallBytes = 1;
    config.stallWindow = 0.2;
    WriteBehindFile::setWriteHookForTesting([](std::int64_t offset, std::size_t count) {
        if (offset + static_cast<std::int64_t>(count) != slowWriteEnd) return;
        slowWriteSeen = true;
        if (stopDuringSlowWrite) {
            // Once every byte has come.
            for (int i = 0; i < 200 && !everyByteReceived; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stopDuringSlowWrite->request_stop();
        }
        // The write itself takes 800 ms, so the queue of written bytes waits on the disk rather
        // than the network.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    });
    const struct {
        const char* name;
        std::size_t size;
        // The write that takes long ends here.
        std::size_t slowWriteEnd;
        bool stop;
    } cases[] = {
        // The write-behind queue fills and the network waits.
        {"first write slow", std::size_t{6} << 20, std::size_t{64} << 10, false},
        // Every byte in, the last ones still on their way to the disk.
        {"last write slow", std::size_t{3} << 19, std::size_t{3} << 19, false},
        {"stop during the last write", std::size_t{3} << 19, std::size_t{3} << 19, true},
    };
    for (const auto& c : cases) {
        const std::string body = distinctBytes(c.size);
        const RemoteFile::ContentID listed = listedDigestOf(body);
        server.serveFile("/file", body, "\"v\"");
        DownloadUtils::removePartialDownload(partial);
        slowWriteEnd = static_cast<std::int64_t>(c.slowWriteEnd);
        slowWriteSeen = false;
        everyByteReceived = false;
        std::stop_source source;
        stopDuringSlowWrite = c.stop ? &source : nullptr;
        bool finished = true;
        try {
            // Without a stop the attempt must finish. With one it must throw, and nothing else may
            // throw.
            DownloadUtils::resumableDownload(
                request(), partial, etag, static_cast<std::int64_t>(c.size), "model.bin", 1, config, std::nullopt,
                [&](std::int64_t written, std::int64_t) {
                    if (written == static_cast<std::int64_t>(c.size)) everyByteReceived = true;
                },
                source.get_token(), listed);
        } catch (const std::exception& error) {
            finished = false;
            // Only the stop may end it: received bytes on their way to the
            // disk are progress.
            EXPECT_TRUE(c.stop) << c.name << ": " << error.what();
        }
        EXPECT_TRUE(slowWriteSeen) << c.name;
        stopDuringSlowWrite = nullptr;
        // Every byte is in: the next attempt only checks the file.
        const std::size_t before = server.requests("/file").size();
        // After the stop the validator is kept, and attempt two finds every byte on disk: it only
        // checks the file against the listed digest.
        if (!finished) {
            EXPECT_EQ(readFile(etag), "\"v\"") << c.name;
            attempt(static_cast<std::int64_t>(c.size), 2, listed);
        }
        // before is taken after the first attempt, so no case may send another request.
        EXPECT_EQ(server.requests("/file").size(), before) << c.name;
        EXPECT_TRUE(readFile(partial) == body) << c.name;
    }
    WriteBehindFile::setWriteHookForTesting(nullptr);
}

// The most bytes the digest had taken while the file arrived; and whether the
// digest is to fail there.
std::atomic<std::int64_t> hashedWhileArriving{0};
// hashingFails makes the hash hook throw, standing for a digest that cannot keep up while the
// bytes arrive.
std::atomic<bool> hashingFails{false};

TEST_F(StreamingDownloadTest, TheDigestIsTakenWhileTheFileArrivesAndAFailureThereOnlyDefersIt) {
    // 8 MiB in 256 KiB pieces every 10 ms, so the transfer takes long enough for the digest to
    // follow it.
    constexpr std::size_t size = std::size_t{8} << 20;
    const auto body = std::make_shared<const std::string>(distinctBytes(size));
    writeFile(scratch / "listed", *body);
    const RemoteFile::ContentID listed = RemoteFile::LfsSHA256{*DownloadUtils::sha256Hex(scratch / "listed")};
    // Slow enough that the digest, if it runs, keeps up with the bytes.
    server.route("/file", [body](const HttpTestRequest& r) {
        HttpTestResponse response = rangedFileResponse(r, body, "\"v\"");
        response.trickleBytes = std::size_t{256} << 10;
        response.tricklePause = std::chrono::milliseconds(10);
        return response;
    });
    // Called with the bytes hashed so far. It records the largest count and throws bad_alloc when
    // failure is asked for.
    DownloadUtils::setHashHookForTesting([](std::int64_t hashed) {
        hashedWhileArriving = std::max<std::int64_t>(hashedWhileArriving, hashed);
        if (hashingFails) throw std::bad_alloc();
    });
    const struct {
        const char* name;
        std::size_t resumed;
        bool fails;
    } cases[] = {
        {"fresh", 0, false},
        {"resumed", std::size_t{2} << 20, false},
        {"the digest fails while the file arrives", 0, true},
    };
    for (const auto& c : cases) {
        DownloadUtils::removePartialDownload(partial);
        if (c.resumed > 0) {
            // The resumed case starts with 2 MiB on disk, which must also go into the digest.
            writeFile(partial, body->substr(0, c.resumed));
            writeFile(etag, "\"v\"");
        }
        hashedWhileArriving = 0;
        hashingFails = c.fails;
        EXPECT_EQ(DownloadUtils::resumableDownload(request(), partial, etag, size, "model.bin", 1, config, std::nullopt,
                                                   {}, {}, listed),
                  partial)
            << c.name;
        EXPECT_TRUE(readFile(partial) == *body) << c.name;
        if (c.fails) {
            EXPECT_TRUE(
                log.contains("Cannot digest model.bin while it arrives (std::bad_alloc); digesting it once "
                             "complete"))
                << c.name;
        } else {
            // At least half of the 8 MiB, 4194304 bytes, was hashed while the file was still
            // arriving.
            EXPECT_GE(hashedWhileArriving, static_cast<std::int64_t>(size / 2)) << c.name;
        }
    }
    // A wrong digest is still caught after a failure deferred it.
    DownloadUtils::removePartialDownload(partial);
    // The listed digest is now that of version 1, while the server sends version 0. hashingFails
    // is still true from the last case, so the check must come after completion.
    writeFile(scratch / "listed", distinctBytes(size, 1));
    const DownloadError error = downloadErrorOf([&] {
        DownloadUtils::resumableDownload(request(), partial, etag, size, "model.bin", 1, config, std::nullopt, {}, {},
                                         RemoteFile::LfsSHA256{*DownloadUtils::sha256Hex(scratch / "listed")});
    });
    ASSERT_TRUE(error.as<DownloadError::InvalidArtifact>());
    EXPECT_EQ(error.as<DownloadError::InvalidArtifact>()->reason.rfind("content digest mismatch (expected ", 0), 0u);
    hashingFails = false;
    DownloadUtils::setHashHookForTesting(nullptr);
}

// Hostile server answers through the subdirectory download: the file ends
// exactly as listed under its name, or the download fails with the row's
// error and nothing is under its name; a later download from an honest
// server then finishes exactly.
class HostileServerTest : public NetworkTest {
protected:
    struct Served {
        // 1.5 MiB, 1572864 bytes, a multiple of 8.
        std::size_t size = std::size_t{3} << 19;
        // b is the listed version; a an older one, c another object.
        std::shared_ptr<const std::string> a = std::make_shared<const std::string>(distinctBytes(size, 1));
        std::shared_ptr<const std::string> b = std::make_shared<const std::string>(distinctBytes(size, 2));
        std::shared_ptr<const std::string> c = std::make_shared<const std::string>(distinctBytes(size, 3));
        // Version 2 with 4096 bytes more. Its first 1572864 bytes equal b, since each word depends
        // only on its offset and version.
        std::shared_ptr<const std::string> longer = std::make_shared<const std::string>(distinctBytes(size + 4096, 2));
    };
    // A request's answer: `calls` counts the requests before this one.
    using Misbehaviour = std::function<HttpTestResponse(const HttpTestRequest&, int calls)>;
    // A row names only what it needs; the constructor's defaults leave the other fields out.
    struct Row {
        Row(const char* name, Misbehaviour answer, const std::string* partialVersion = nullptr,
            const char* partialValidator = nullptr, std::optional<std::string> error = std::nullopt,
            bool needsDigest = false)
            : name(name),
              answer(std::move(answer)),
              partialVersion(partialVersion),
              partialValidator(partialValidator),
              error(std::move(error)),
              needsDigest(needsDigest) {}
        const char* name;
        Misbehaviour answer;
        // The partial file and validator a previous run left.
        const std::string* partialVersion = nullptr;
        const char* partialValidator = nullptr;
        // What ends the download; none for the listed bytes.
        std::optional<std::string> error;
        // Other bytes under the right headers: only the digest tells, and
        // without it a whole other version may pass.
        bool needsDigest = false;
    };

    const std::string remote = ModelRegistry::effectiveRepo(remotePath(Repo::vad));
    // The path the hub requests for sub/model.bin.
    const std::string filePath = "/" + remote + "/resolve/main/sub/model.bin";
    // The target of the redirect row, which always serves version c.
    const std::string otherPath = "/elsewhere/model.bin";
    const fs::path root = scratch / "models";
    // Where the finished file lands. Its partial and validator files sit beside it with .partial
    // and .partial.etag added.
    const fs::path target = root / "sub" / "model.bin";
    const Served v{};
    // A stall is under 80 KB/s: far below a loaded machine's loopback, far
    // above the trickle of the stall rows.
    const DownloadConfig hostileConfig{1800, std::int64_t{16} << 10, 0.2, 4};

    // Lists the file with the large-file SHA-256 of the listed version, or
    // with the git blob id of `blob`, or with neither.
    void list(bool withDigest, const std::string* blob = nullptr) {
        // The listed size is always that of b, so another version of equal size passes the size
        // check.
        nlohmann::json file = {{"path", "sub/model.bin"}, {"type", "file"}, {"size", v.size}};
        if (withDigest) {
            writeFile(scratch / "listed", *v.b);
            // The large-file SHA-256 of b.
            file["lfs"] = {{"oid", *DownloadUtils::sha256Hex(scratch / "listed")}, {"size", v.size}};
        }
        if (blob) {
            writeFile(scratch / "listed", *blob);
            // The git blob id of the given bytes, so a test can list a blob id that does or does
            // not match b.
            file["oid"] = *DownloadUtils::gitBlobSHA1Hex(scratch / "listed");
        }
        server.route(
            "/api/models/" + remote + "/tree/main/sub",
            [body = nlohmann::json::array({file}).dump()](const HttpTestRequest&) { return answer(200, body); });
    }
    // b, answered by range under "b": what a well-behaved server sends.
    HttpTestResponse honest(const HttpTestRequest& r) const { return rangedFileResponse(r, v.b, "\"b\""); }

    // Runs a row; returns the error text of a failed download ("" when it
    // finished).
    std::string run(const Row& row, bool withDigest) {
        // Each row starts from an empty folder.
        fs::remove_all(root);
        const std::size_t before = server.requests(filePath).size();
        // A partial file an earlier run took from another version under the
        // same validator is told apart by the digest alone: without one the
        // row starts with none.
        if (row.partialVersion && (withDigest || !row.needsDigest)) {
            // The first 300000 bytes of the row's version with its validator, as an interrupted
            // earlier run would leave them.
            writeFile(target.string() + ".partial", row.partialVersion->substr(0, 300000));
            writeFile(target.string() + ".partial.etag", row.partialValidator);
        }
        // The counter starts at 0 for each row and is shared with the route copy, so calls is the
        // number of requests for the file before this one.
        auto calls = std::make_shared<std::atomic<int>>(0);
        server.route(filePath, [&, calls](const HttpTestRequest& r) { return row.answer(r, (*calls)++); });
        server.route(otherPath, [&](const HttpTestRequest& r) {
            HttpTestRequest ignoring = r;
            // Without If-Range the range is answered from c whatever version the request names.
            std::erase_if(ignoring.headers, [](const auto& field) { return field.first == "If-Range"; });
            return rangedFileResponse(ignoring, v.c, "\"c\"");
        });
        std::string failure;
        try {
            ModelHub::downloadSubdirectory(Repo::vad, "sub", root, hostileConfig);
        } catch (const DownloadError& error) {
            failure = error.what();
            // A refused artifact must name the file it refused. The failure text then carries the
            // reason after "invalidArtifact: ".
            if (const auto* refused = error.as<DownloadError::InvalidArtifact>()) {
                EXPECT_EQ(refused->path, "sub/model.bin");
                failure = "invalidArtifact: " + refused->reason;
            }
        } catch (const platform::PlatformError& error) {
            // Platform errors become "platform" and their code, for example "platform -1005" for
            // the row whose every transfer is cut.
            failure = "platform " + std::to_string(platform::errorObject(std::current_exception()).code);
        }
        // One connection at a time, each asking for the rest of the file.
        const auto sent = server.requests(filePath);
        for (std::size_t i = before; i < sent.size(); ++i) {
            const auto range = sent[i].header("Range");
            // Each Range is open-ended, "bytes=N-": one connection asking for the rest of the
            // file.
            EXPECT_TRUE(!range || range->back() == '-') << row.name << ": " << *range;
        }
        if (!failure.empty()) {
            EXPECT_FALSE(fs::exists(target)) << row.name;
        } else if (withDigest) {
            EXPECT_TRUE(readFile(target) == *v.b) << row.name;
        } else {
            // Without the digest a whole other version may pass; never a mix.
            const std::string got = readFile(target);
            EXPECT_TRUE(got == *v.a || got == *v.b || got == *v.c) << row.name;
        }

        // A later download from an honest server.
        server.route(filePath, [&](const HttpTestRequest& r) { return honest(r); });
        ModelHub::downloadSubdirectory(Repo::vad, "sub", root, hostileConfig);
        // Without a digest, a finished file of another version at the listed size may stay under
        // the name, so the honest run's result is not checked.
        if (failure.empty() && !withDigest) return failure;
        EXPECT_TRUE(readFile(target) == *v.b) << row.name;
        return failure;
    }
};

// 206 of `bytes` [first, last] saying `contentRange`, with `etag`.
HttpTestResponse rangeAnswer(const std::shared_ptr<const std::string>& bytes, std::size_t first, std::size_t last,
                             const std::string& contentRange, const std::string& etag) {
    HttpTestResponse response = answer(206, "", {{"ETag", etag}, {"Content-Range", contentRange}});
    response.sharedBody = bytes;
    response.sharedOffset = first;
    // Inclusive range: first 10 and last 99 give 90 bytes.
    response.sharedLength = last - first + 1;
    return response;
}

std::string bytesRange(std::size_t first, std::size_t last, std::size_t total) {
    // For 10, 99 and 100 this gives "bytes 10-99/100".
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
}

// The first byte a request asks for, and its last (the file's end).
std::pair<std::size_t, std::size_t> asked(const HttpTestRequest& r, std::size_t size) {
    const auto range = r.header("Range");
    if (!range) return {0, size - 1};
    // Every range asked ends at the file's last byte: "bytes=300000-" gives {300000, size - 1},
    // and no Range gives {0, size - 1}.
    return {std::stoull(range->substr(6)), size - 1};
}

TEST_F(HostileServerTest, AGitBlobIdIsCheckedLikeALargeFileDigest) {
    server.route(filePath, [&](const HttpTestRequest& r) { return honest(r); });
    // The blob id listed is that of a, while the server sends b, so the digest check must refuse
    // b.
    list(false, v.a.get());
    const DownloadError error = downloadErrorOf([&] { ModelHub::downloadSubdirectory(Repo::vad, "sub", root); });
    const auto* refused = error.as<DownloadError::InvalidArtifact>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason.rfind("content digest mismatch (expected ", 0), 0u) << refused->reason;
    EXPECT_FALSE(fs::exists(target));
    // The refusal leaves neither the file nor a partial behind.
    EXPECT_FALSE(fs::exists(target.string() + ".partial"));

    // Listing b's own blob id lets the same answers pass.
    list(false, v.b.get());
    ModelHub::downloadSubdirectory(Repo::vad, "sub", root);
    EXPECT_TRUE(readFile(target) == *v.b);
}

TEST_F(HostileServerTest, EveryRequestForTheFileAsksForItsBytesAsTheyAre) {
    // Nothing decodes a body: an encoding the server picked would be refused.
    list(true);
    server.route(filePath, [&](const HttpTestRequest& r) { return honest(r); });
    ModelHub::downloadSubdirectory(Repo::vad, "sub", root, hostileConfig);
    EXPECT_TRUE(readFile(target) == *v.b);
    const auto sent = server.requests(filePath);
    ASSERT_EQ(sent.size(), 1u);
    // Every request asks for identity encoding.
    for (const HttpTestRequest& r : sent) EXPECT_EQ(r.header("Accept-Encoding"), "identity") << r.requestLine;
}

TEST_F(HostileServerTest, EveryAnswerEndsInTheListedBytesOrANamedErrorWithNothingUnderTheName) {
    const std::size_t size = v.size;
    // Dropping If-Range makes rangedFileResponse answer the range whatever version the request
    // names.
    const auto withoutIfRange = [](HttpTestRequest r) {
        std::erase_if(r.headers, [](const auto& field) { return field.first == "If-Range"; });
        return r;
    };
    const Misbehaviour newVersionHonoured = [&](const HttpTestRequest& r, int calls) {
        // The first request is answered from version a under "a"; every later one from b under
        // "b".
        return calls == 0 ? rangedFileResponse(r, v.a, "\"a\"") : honest(r);
    };
    const Misbehaviour newVersionIgnored = [&](const HttpTestRequest& r, int calls) {
        // A resume gets a range of b under "b", though it named "a". A first full request gets a,
        // later ones b.
        if (r.header("Range")) return rangedFileResponse(withoutIfRange(r), v.b, "\"b\"");
        return calls == 0 ? rangedFileResponse(r, v.a, "\"a\"") : honest(r);
    };
    const Misbehaviour sameTagOtherBytes = [&](const HttpTestRequest& r, int calls) {
        if (r.header("Range")) return honest(r);
        // The first full answer is a's bytes under b's tag, so only the digest can tell them
        // apart.
        return calls == 0 ? rangedFileResponse(r, v.a, "\"b\"") : honest(r);
    };
    // A server that ignores "If-Range" and answers a range of its current
    // version, naming none.
    const Misbehaviour rangeWithoutValidator = [&](const HttpTestRequest& r, int) {
        HttpTestResponse response = honest(withoutIfRange(r));
        std::erase_if(response.headers, [](const auto& field) { return field.first == "ETag"; });
        // An unranged request gets the honest full answer, with its ETag.
        if (response.status != 206) return honest(r);
        return response;
    };
    const Misbehaviour redirect = [&](const HttpTestRequest&, int) {
        // Every request is redirected to otherPath, which serves c at b's size.
        return answer(302, "", {{"Location", server.baseURL() + otherPath}});
    };
    const auto gzip = [&](bool withLength) {
        return Misbehaviour([&, withLength](const HttpTestRequest& r, int) {
            const auto [first, last] = asked(r, size);
            // Compressed bytes are not as long as the range they stand for.
            HttpTestResponse response = rangeAnswer(v.c, first, std::min(size - 1, last + (withLength ? 0 : 500)) - 100,
                                                    bytesRange(first, last, size), "\"b\"");
            // A full request gets status 200 but keeps the Content-Range header.
            if (!r.header("Range")) response.status = 200;
            response.headers.emplace_back("Content-Encoding", "gzip");
            response.omitContentLength = !withLength;
            return response;
        });
    };
    const auto ranged = [&](auto answerFor) {
        return Misbehaviour([&, answerFor](const HttpTestRequest& r, int) {
            // Only ranged requests misbehave; a full request gets the honest answer.
            if (!r.header("Range")) return honest(r);
            const auto [first, last] = asked(r, size);
            return answerFor(first, last);
        });
    };
    const Misbehaviour elsewhere = ranged([&](std::size_t first, std::size_t last) {
        // The answer starts 1000 bytes after the asked byte, so asked 300000 gets 301000 onward.
        return rangeAnswer(v.b, first + 1000, last, bytesRange(first + 1000, last, size), "\"b\"");
    });
    const Misbehaviour shorter = ranged([&](std::size_t first, std::size_t last) {
        // The range stops 1000 bytes short of the file's end.
        return rangeAnswer(v.b, first, last - 1000, bytesRange(first, last - 1000, size), "\"b\"");
    });
    // Other bytes, and more of them than the range says, until the close.
    const Misbehaviour longer = ranged([&](std::size_t first, std::size_t last) {
        HttpTestResponse response = rangeAnswer(v.c, first, std::min(last + 1000, size - 1), "", "\"b\"");
        response.headers = {{"ETag", "\"b\""}, {"Content-Range", bytesRange(first, last, size)}};
        // asked ends every range at size - 1, so this branch always runs. The body is c from first
        // to its end plus 1000 'x' bytes, with no length.
        if (last + 1000 >= size) {
            response.sharedBody = std::make_shared<const std::string>(v.c->substr(first) + std::string(1000, 'x'));
            response.sharedOffset = 0;
            response.sharedLength = std::string::npos;
        }
        response.omitContentLength = true;
        return response;
    });
    const Misbehaviour otherTotal = ranged([&](std::size_t first, std::size_t last) {
        // The right range, with a total one byte larger than the listed size.
        return rangeAnswer(v.b, first, last, bytesRange(first, last, size + 1), "\"b\"");
    });
    const Misbehaviour fullToRange =
        ranged([&](std::size_t, std::size_t) { return rangedFileResponse({}, v.b, "\"b\""); });
    const auto stall = [&](bool always) {
        return Misbehaviour([&, always](const HttpTestRequest& r, int calls) {
            HttpTestResponse response = honest(r);
            if (always || calls == 0) {
                // 1024 bytes every 100 ms, about 10 KB/s, below the 16 KiB per 0.2 s that
                // hostileConfig requires.
                response.trickleBytes = 1024;
                response.tricklePause = std::chrono::milliseconds(100);
            }
            return response;
        });
    };
    const auto cut = [&](bool always) {
        return Misbehaviour([&, always](const HttpTestRequest& r, int calls) {
            HttpTestResponse response = honest(r);
            // 100000 bytes and then the connection closes: once, or on every attempt.
            if (always || calls == 0) response.cutAfter = 100000;
            return response;
        });
    };
    const Misbehaviour lengthLies = [&](const HttpTestRequest& r, int calls) {
        HttpTestResponse response = honest(r);
        if (calls == 0) {
            response.omitContentLength = true;
            // The first answer states 100 bytes more than it sends.
            response.headers.emplace_back("Content-Length", std::to_string(response.bodyBytes().size() + 100));
        }
        return response;
    };
    const Misbehaviour otherSize = [&](const HttpTestRequest& r, int) {
        // The file served is 4096 bytes longer than listed, under b's own tag.
        return rangedFileResponse(r, v.longer, "\"b\"");
    };
    // A whole other file longer than the listed one, as when the listing is
    // older than the file: the listed size of it comes, then the server holds
    // the connection.
    const Misbehaviour statedSize = [&](const HttpTestRequest&, int) {
        HttpTestResponse response =
            answer(200, "", {{"ETag", "\"c\""}, {"Content-Length", std::to_string(size + 4096)}});
        // c's bytes under the stated size + 4096. Without the real length, the headers alone show
        // the size is wrong.
        response.sharedBody = v.c;
        response.omitContentLength = true;
        response.holdAfterBody = std::chrono::seconds(60);
        return response;
    };
    // Accepted, then answered only after `delay` (five stall windows, or
    // never within the row).
    const auto unanswered = [&](std::chrono::milliseconds delay, bool always) {
        return Misbehaviour([&, delay, always](const HttpTestRequest& r, int calls) {
            HttpTestResponse response = honest(r);
            if (always || calls == 0) response.answerDelay = delay;
            return response;
        });
    };
    // Every byte, then the connection held open far beyond the row's bound.
    const auto heldOpen = [&](bool chunked) {
        return Misbehaviour([&, chunked](const HttpTestRequest& r, int) {
            HttpTestResponse response = honest(r);
            response.omitContentLength = true;
            response.chunked = chunked;
            response.holdAfterBody = std::chrono::seconds(60);
            return response;
        });
    };
    // 1000 ms is five windows of 0.2 s. 60000 ms is beyond the row's 20-second bound.
    const auto late = std::chrono::milliseconds(1000);
    const auto never = std::chrono::milliseconds(60000);

    const std::string* a = v.a.get();
    const std::string* b = v.b.get();
    // Expected failures are prefixes, because a digest or size message goes on past them.
    const std::string digestError = "invalidArtifact: content digest mismatch (expected ";
    const std::string stalled = "Download of sub/model.bin stalled";
    const std::string statedSizeError = "invalidArtifact: size mismatch (expected " + std::to_string(size) +
                                        " bytes, got " + std::to_string(size + 4096) + ")";
    const Row rows[] = {
        {"new version, If-Range honoured", newVersionHonoured, a, "\"a\""},
        {"new version, If-Range ignored", newVersionIgnored, a, "\"a\""},
        {"same ETag, other bytes", sameTagOtherBytes, a, "\"b\"", std::nullopt, true},
        {"redirect to another object", redirect, nullptr, nullptr, digestError, true},
        {"gzip with length", gzip(true), nullptr, nullptr, "invalidArtifact: server sent Content-Encoding: gzip"},
        {"gzip without length", gzip(false), nullptr, nullptr, "invalidArtifact: server sent Content-Encoding: gzip"},
        {"206 elsewhere", elsewhere, b, "\"b\""},
        {"206 shorter", shorter, b, "\"b\""},
        {"206 longer", longer, b, "\"b\""},
        {"206 of another total", otherTotal, b, "\"b\""},
        {"full 200 to a range", fullToRange, b, "\"b\""},
        {"stall once", stall(false)},
        {"stall always", stall(true), nullptr, nullptr, stalled},
        {"cut once", cut(false)},
        {"cut always", cut(true), nullptr, nullptr, "platform -1005"},
        {"Content-Length lies", lengthLies},
        {"published size is not the served size", otherSize, nullptr, nullptr,
         "invalidArtifact: size mismatch (expected " + std::to_string(size) + " bytes, got "},
        {"full answer stating another size, held", statedSize, nullptr, nullptr, statedSizeError},
        {"full answer stating another size, held, resumed", statedSize, b, "\"b\"", statedSizeError},
        {"answered after the stall window once", unanswered(late, false)},
        {"never answered", unanswered(never, true), nullptr, nullptr, stalled},
        {"held after the last byte, close-delimited", heldOpen(false)},
        {"held after the last byte, close-delimited, resumed", heldOpen(false), b, "\"b\""},
        {"held after the last byte, chunked", heldOpen(true)},
        {"held after the last byte, chunked, resumed", heldOpen(true), b, "\"b\""},
        {"resumed 206 without validator", rangeWithoutValidator, a, "\"a\""},
        {"refused encoding after a partial", gzip(true), b, "\"b\"",
         "invalidArtifact: server sent Content-Encoding: gzip"},
    };
    // Both passes run every row: first with b's SHA-256 listed, then with no digest, where rows
    // marked needsDigest must finish without error.
    for (const bool withDigest : {true, false}) {
        list(withDigest);
        for (const Row& row : rows) {
            const std::string name = std::string(row.name) + (withDigest ? "" : " without digest");
            const auto started = std::chrono::steady_clock::now();
            const std::string failure = run(row, withDigest);
            // Bounded by the stall window and the retries, never by a
            // server that holds a connection or leaves it unanswered.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << name;
            if (row.needsDigest && !withDigest) {
                EXPECT_EQ(failure, "") << name;
            } else if (row.error) {
                EXPECT_EQ(failure.rfind(*row.error, 0), 0u) << name << ": " << failure;
            } else {
                EXPECT_EQ(failure, "") << name;
            }
        }
    }
}

TEST_F(StreamingDownloadTest, AMalformedListedDigestIsNamedWhenItLeavesTheFileUnchecked) {
    const std::string body = pattern(100);
    server.serveFile("/file", body, "\"v\"");
    const struct {
        RemoteFile::ContentID listed;
        std::string warning;
    } cases[] = {
        {RemoteFile::LfsSHA256{"abc"},
         "Ignoring the malformed SHA-256 \"abc\" listed for model.bin: its bytes are not "
         "checked against it"},
        {RemoteFile::GitBlobSHA1{std::string(40, 'z')}, "Ignoring the malformed git blob id \"" + std::string(40, 'z') +
                                                            "\" listed for model.bin: its bytes are not checked "
                                                            "against it"},
    };
    for (const auto& c : cases) {
        DownloadUtils::removePartialDownload(partial);
        EXPECT_EQ(attempt(100, 1, c.listed), partial);
        EXPECT_EQ(readFile(partial), body);
        EXPECT_TRUE(log.contains(c.warning)) << c.warning;
    }
}

TEST_F(StreamingDownloadTest, OfflineAttemptTouchesNothing) {
    // While offline mode is on, the attempt must fail before any request and leave the partial as
    // it was.
    ScopedOfflineMode offline(true);
    writeFile(partial, "abc");
    const DownloadError error = downloadErrorOf([&] { attempt(10); });
    ASSERT_TRUE(error.as<DownloadError::NetworkDisabled>());
    // The error names the operation and the file it was for.
    EXPECT_EQ(error.as<DownloadError::NetworkDisabled>()->operation, "download(model.bin)");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(readFile(partial), "abc");
}

}  // namespace
}  // namespace sonvex
