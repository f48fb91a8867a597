/*
 * Tests ModelHub::fetchFile and ModelHub::fetchWithAuth against the loopback registry from
 * NetworkTest. They cover where the token goes on a redirect, which bodies and statuses are
 * retried, how long the pauses are, and offline mode. fetchFile takes a URL, a path label used in
 * errors and log lines, an attempt count and a base delay. The fixture's sleeper records each
 * pause instead of sleeping, so recordedPauses shows the back-off.
 */
#include "SonvexAudio/Hub/DownloadRetry.hpp"
#include "SonvexAudio/Hub/HttpClient.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

namespace sonvex {
namespace {

using namespace testing;

class FetchFileTest : public NetworkTest {
protected:
    // Absolute URL on the fixture server, which NetworkTest has made the registry base URL.
    std::string url(const std::string& path) const { return server.baseURL() + path; }
};

TEST_F(FetchFileTest, TheTokenStaysHomeAcrossARedirectToAnotherOrigin) {
    ScopedEnvironment token("HF_TOKEN", "secret");
    // A second server listens on its own port, so it is a different origin.
    LoopbackHttpServer other;
    server.route("/vocab.json", [&](const HttpTestRequest&) {
        return answer(302, "", {{"Location", other.baseURL() + "/vocab.json"}});
    });
    other.route("/vocab.json", [](const HttpTestRequest&) { return answer(200, R"({"a":1})"); });

    // fetchFile follows the redirect; fetchWithAuth then hits the same URL, so each server sees
    // two requests.
    EXPECT_EQ(ModelHub::fetchFile(url("/vocab.json"), "vocab.json", 3, 1.0), R"({"a":1})");
    const auto [body, response] = ModelHub::fetchWithAuth(url("/vocab.json"));
    EXPECT_EQ(body, R"({"a":1})");
    EXPECT_EQ(response.statusCode, 200);

    ASSERT_EQ(server.requests().size(), 2u);
    // The registry server gets the bearer token both times, the other origin never.
    for (const auto& request : server.requests()) EXPECT_EQ(request.header("Authorization"), "Bearer secret");
    ASSERT_EQ(other.requests().size(), 2u);
    for (const auto& request : other.requests()) EXPECT_FALSE(request.header("Authorization"));
}

TEST_F(FetchFileTest, UnusableBodiesAreRetriedAndEndInTheArtifactError) {
    // Each 200 body is unusable for its own reason: empty, starting with HTML markup, or marked
    // text/html, where the header value is matched without regard to case.
    const struct {
        HttpTestResponse response;
        std::string reason;
    } cases[] = {
        {answer(200, ""), "empty file"},
        {answer(200, "<html><body>sign in</body></html>"), "response body begins with HTML markup"},
        {answer(200, "{}", {{"Content-Type", "TEXT/HTML"}}), "server returned Content-Type: text/html"},
    };
    for (const auto& c : cases) {
        // The route replaces the previous handler for "/f", so request counts are taken relative
        // to before.
        server.route("/f", [r = c.response](const HttpTestRequest&) { return r; });
        const std::size_t before = server.requests("/f").size();
        // Cleared per case so the recorded pauses belong to this case only.
        pauses.clear();
        const DownloadError error = downloadErrorOf([&] { ModelHub::fetchFile(url("/f"), "f", 3, 1.0); });
        const auto* refused = error.as<DownloadError::InvalidArtifact>();
        ASSERT_TRUE(refused) << c.reason;
        EXPECT_EQ(refused->path, "f");
        EXPECT_EQ(refused->reason, c.reason);
        // Three attempts mean three requests and two pauses, doubling from the base delay: 1.0,
        // then 2.0.
        EXPECT_EQ(server.requests("/f").size() - before, 3u) << c.reason;
        EXPECT_EQ(recordedPauses(), (std::vector<double>{1.0, 2.0})) << c.reason;
    }
}

TEST_F(FetchFileTest, RetryAfterIsHonouredAndOtherStatusesEndTheFetch) {
    // Four answers served in order, one per attempt.
    server.routeSequence("/f", {answer(429, "", {{"Retry-After", "10"}}), answer(503, "", {{"Retry-After", "120"}}),
                                answer(502, "bad gateway"), answer(200, "data")});
    EXPECT_EQ(ModelHub::fetchFile(url("/f"), "f", 4, 1.0), "data");
    // 10 comes from Retry-After; 120 is asked for but 30 is used; the 502 has no header, so the
    // third pause is the back-off 1.0 doubled twice, 4.0.
    EXPECT_EQ(recordedPauses(), (std::vector<double>{10.0, 30.0, 4.0}));
    EXPECT_TRUE(log.contains("Download attempt 1 for f failed: "));
    // The first log line names the wait and that it came from Retry-After.
    EXPECT_NE(log.messages()[0].find("Retrying in 10.0s (server Retry-After)."), std::string::npos);

    // A 404 is not worth another try.
    server.route("/gone", [](const HttpTestRequest&) { return answer(404, "gone"); });
    // A 404 ends the fetch at once as DownloadFailed, with the status as the underlying error
    // code, after a single request.
    const DownloadError error = downloadErrorOf([&] { ModelHub::fetchFile(url("/gone"), "gone", 4, 1.0); });
    const auto* failed = error.as<DownloadError::DownloadFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->path, "gone");
    EXPECT_EQ(platform::errorObject(failed->underlying).code, 404);
    EXPECT_EQ(server.requests("/gone").size(), 1u);
}

TEST_F(FetchFileTest, FetchWithAuthHandsBackAServerErrorAsItCame) {
    server.route("/g", [](const HttpTestRequest&) { return answer(500, "oops", {{"X-Reason", "db"}}); });
    // fetchWithAuth returns body, status and headers as received and does not retry a 500: one
    // request, no pauses.
    const auto [body, response] = ModelHub::fetchWithAuth(url("/g"));
    EXPECT_EQ(body, "oops");
    EXPECT_EQ(response.statusCode, 500);
    EXPECT_EQ(response.headers.value("X-Reason"), "db");
    EXPECT_EQ(server.requests("/g").size(), 1u);
    EXPECT_TRUE(recordedPauses().empty());
}

TEST_F(FetchFileTest, OfflineModeSendsNothing) {
    // With offline mode on, both calls fail before any request with NetworkDisabled, naming the
    // operation and its argument.
    ScopedOfflineMode offline(true);
    DownloadError error = downloadErrorOf([&] { ModelHub::fetchFile(url("/f"), "vocab", 4, 1.0); });
    ASSERT_TRUE(error.as<DownloadError::NetworkDisabled>());
    EXPECT_EQ(error.as<DownloadError::NetworkDisabled>()->operation, "fetchFile(vocab)");
    error = downloadErrorOf([&] { ModelHub::fetchWithAuth(url("/f")); });
    ASSERT_TRUE(error.as<DownloadError::NetworkDisabled>());
    EXPECT_EQ(error.as<DownloadError::NetworkDisabled>()->operation, "fetchWithAuth(" + url("/f") + ")");
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace sonvex
