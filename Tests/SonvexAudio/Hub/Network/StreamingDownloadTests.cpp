#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/StreamingDownload.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

#include <filesystem>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    return bytes;
}

class StreamingDownloadTest : public NetworkTest {
protected:
    fs::path partial = scratch / "model.bin.partial";
    fs::path etag = scratch / "model.bin.partial.etag";
    DownloadConfig config{1800, 0, 0, 4};

    HttpRequest request() const {
        HttpRequest r;
        r.url = server.baseURL() + "/file";
        return r;
    }
    fs::path attempt(std::int64_t expected, int number = 1) {
        return DownloadUtils::resumableDownload(request(), partial, etag, expected, "model.bin", number, config,
                                                std::nullopt, {});
    }
    fs::path withRetries(std::int64_t expected) {
        return DownloadUtils::withRetry("model.bin", 4, 1.0, DownloadUtils::logger(),
                                        [&](int n) { return attempt(expected, n); });
    }
};

TEST_F(StreamingDownloadTest, ResumesWithRangeAndValidator) {
    const std::string body = pattern(100);
    server.serveFile("/file", body, "abc");
    writeFile(partial, body.substr(0, 10));
    writeFile(etag, "abc\n");
    EXPECT_EQ(attempt(100), partial);
    EXPECT_EQ(readFile(partial), body);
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
    writeFile(partial, "zzzzzzzzzz");
    attempt(100);
    ASSERT_EQ(server.requests("/file").size(), 1u);
    EXPECT_FALSE(server.requests("/file")[0].header("Range"));
    EXPECT_EQ(readFile(partial), body);

    writeFile(etag, "\"v\"");
    attempt(100);
    EXPECT_EQ(server.requests("/file").size(), 1u);
    EXPECT_FALSE(fs::exists(etag));
}

TEST_F(StreamingDownloadTest, RangeAnswersAreTrustedOnlyWhenTheyFit) {
    const std::string body = pattern(100);
    const struct {
        const char* name;
        HttpTestResponse response;
    } cases[] = {
        // The server ignores the range: the file is rewritten from byte 0.
        {"plain 200", answer(200, body, {{"ETag", "\"v\""}})},
        {"206 a-b/total", answer(206, body.substr(10), {{"Content-Range", "bytes 10-99/100"}})},
        {"206 a-b/*", answer(206, body.substr(10), {{"Content-Range", "bytes 10-99/*"}})},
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

    // A 206 that starts elsewhere than asked would corrupt the file if
    // appended: the attempt starts again from byte 0.
    int calls = 0;
    server.route("/file", [&](const HttpTestRequest& r) {
        ++calls;
        if (r.header("Range")) return answer(206, body.substr(50), {{"Content-Range", "bytes 50-99/100"}});
        return answer(200, body, {{"ETag", "\"v\""}});
    });
    writeFile(partial, body.substr(0, 10));
    writeFile(etag, "\"v\"");
    attempt(100);
    EXPECT_EQ(readFile(partial), body);
    EXPECT_EQ(calls, 2);
}

TEST_F(StreamingDownloadTest, AShortRangeIsNeverTakenForTheWholeFile) {
    // The published size is unknown, so only the answer's own range can tell
    // that bytes are missing.
    const std::string body = pattern(100);
    const HttpTestResponse half = answer(206, body.substr(0, 50), {{"Content-Range", "bytes 0-49/100"}});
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
        server.route("/file", [&c, &half](const HttpTestRequest& r) { return r.header("Range") ? c.ranged : half; });
        DownloadUtils::removePartialDownload(partial);
        if (c.partialBytes > 0) {
            writeFile(partial, body.substr(0, c.partialBytes));
            writeFile(etag, "\"v\"");
        }
        const DownloadError error = downloadErrorOf([&] { attempt(0); });
        ASSERT_TRUE(error.as<DownloadError::InvalidArtifact>()) << c.name;
        EXPECT_EQ(error.as<DownloadError::InvalidArtifact>()->reason, "server answered an unrequested range") << c.name;
        EXPECT_FALSE(fs::exists(partial)) << c.name;
    }

    // A whole answer whose stated total disagrees with its range is refused
    // the same way, and so is one whose total is not the published size.
    writeFile(partial, body.substr(0, 10));
    writeFile(etag, "\"v\"");
    server.route("/file", [&](const HttpTestRequest&) {
        return answer(206, body.substr(10), {{"Content-Range", "bytes 10-99/200"}});
    });
    EXPECT_TRUE(downloadErrorOf([&] { attempt(100); }).as<DownloadError::InvalidArtifact>());
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(StreamingDownloadTest, ABodyBeyondTheFilesSizeStopsWithTheSizeError) {
    // Close-delimited bodies, so that only the stated sizes bound them.
    const std::string body = pattern(20000);
    HttpTestResponse full = answer(200, body, {{"ETag", "\"v\""}});
    full.omitContentLength = true;
    full.trickleBytes = 1000;
    HttpTestResponse ranged = answer(206, body.substr(10), {{"Content-Range", "bytes 10-99/100"}});
    ranged.omitContentLength = true;
    ranged.trickleBytes = 1000;
    const struct {
        const char* name;
        std::int64_t published;
        HttpTestResponse response;
    } cases[] = {
        {"longer than the published size", 100, full},
        {"longer than the stated range", 0, ranged},
    };
    for (const auto& c : cases) {
        server.route("/file", [r = c.response](const HttpTestRequest&) { return r; });
        writeFile(partial, body.substr(0, 10));
        writeFile(etag, "\"v\"");
        std::int64_t mostWritten = 0;
        const DownloadError error = downloadErrorOf([&] {
            DownloadUtils::resumableDownload(
                request(), partial, etag, c.published, "model.bin", 1, config, std::nullopt,
                [&](std::int64_t written, std::int64_t) { mostWritten = std::max(mostWritten, written); });
        });
        const auto* refused = error.as<DownloadError::InvalidArtifact>();
        ASSERT_TRUE(refused) << c.name;
        EXPECT_EQ(refused->reason.rfind("size mismatch (expected 100 bytes, got ", 0), 0u) << refused->reason;
        EXPECT_LE(mostWritten, 100) << c.name;
        EXPECT_FALSE(fs::exists(partial)) << c.name;
        EXPECT_FALSE(fs::exists(etag)) << c.name;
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
        response.cutAfter = 40;
        server.route("/file", [response](const HttpTestRequest&) { return response; });
        writeFile(etag, "stale");
        EXPECT_THROW(attempt(100), platform::PlatformError);
        EXPECT_EQ(fs::exists(etag), c.stored.has_value());
        if (c.stored) {
            EXPECT_EQ(readFile(etag), *c.stored);
        }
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
        if (++calls == 1) response.cutAfter = 1234;
        return response;
    });
    EXPECT_EQ(readFile(withRetries(5000)), body);
    const auto sent = server.requests("/file");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Range"), "bytes=1234-");
    EXPECT_EQ(recordedPauses(), std::vector<double>{1.0});
}

TEST_F(StreamingDownloadTest, StatusOutcomesAndRetries) {
    const std::string body = pattern(64);
    // 429 with seconds, 503 with a date, 500: all retried; pauses honour Retry-After up to 30 s.
    char date[64];
    const std::time_t when = std::time(nullptr) + 120;
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    server.routeSequence("/file", {answer(429, "", {{"Retry-After", "10"}}), answer(503, "", {{"Retry-After", date}}),
                                   answer(500, "oops"), answer(200, body)});
    EXPECT_EQ(readFile(withRetries(64)), body);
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
        {answer(200, "<!DOCTYPE html><html>"), "response body begins with HTML markup"},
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
    HttpTestResponse slow = answer(200, pattern(4000), {{"ETag", "\"s\""}});
    slow.trickleBytes = 10;
    slow.tricklePause = std::chrono::milliseconds(20);
    server.route("/file", [slow](const HttpTestRequest&) { return slow; });
    config.minStallBytes = 100000;
    config.stallWindow = 0.2;
    const DownloadError error = downloadErrorOf([&] { attempt(4000); });
    ASSERT_TRUE(error.as<DownloadError::Stalled>());
    EXPECT_GT(DownloadUtils::existingByteCount(partial), 0);
    EXPECT_TRUE(fs::exists(etag));
    EXPECT_TRUE(log.contains("Download of model.bin stalled (<100000 bytes in 0s); cancelling for retry."));
}

TEST_F(StreamingDownloadTest, ResumedTransferThatStallsAtOnceIsCaughtInTheFirstWindow) {
    // The resumed prefix must not count as progress of the first window.
    const std::string body = pattern(200000);
    writeFile(partial, body.substr(0, 150000));
    writeFile(etag, "\"s\"");
    HttpTestResponse slow = answer(206, body.substr(150000), {{"Content-Range", "bytes 150000-199999/200000"}});
    slow.trickleBytes = 10;
    slow.tricklePause = std::chrono::milliseconds(20);
    server.route("/file", [slow](const HttpTestRequest&) { return slow; });
    config.minStallBytes = 100000;
    config.stallWindow = 0.3;
    const DownloadError error = downloadErrorOf([&] { attempt(200000); });
    EXPECT_TRUE(error.as<DownloadError::Stalled>());
}

TEST_F(StreamingDownloadTest, OfflineAttemptTouchesNothing) {
    ScopedOfflineMode offline(true);
    writeFile(partial, "abc");
    const DownloadError error = downloadErrorOf([&] { attempt(10); });
    ASSERT_TRUE(error.as<DownloadError::NetworkDisabled>());
    EXPECT_EQ(error.as<DownloadError::NetworkDisabled>()->operation, "download(model.bin)");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(readFile(partial), "abc");
}

}  // namespace
}  // namespace sonvex
