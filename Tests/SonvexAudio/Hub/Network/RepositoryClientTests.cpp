/*
 * Tests the DownloadUtils response helpers for Retry-After, Link paging, HTML sniffing and token
 * lookup, and tests listTree walking a repository tree through the loopback registry. ListingTest
 * runs listTree over "org/repo" at "main" with a filter that keeps everything and a page fetcher
 * on its own session. Each listing test therefore only sets server routes and checks the returned
 * RemoteFile list, the requests made and the log. Further tests cover listing limits, where the
 * token may travel, redirect schemes, a proxy from the environment and cancelling a transfer.
 */
#include "SonvexAudio/Hub/HttpClient.hpp"
#include "SonvexAudio/Hub/RepositoryClient.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

#include <atomic>
#include <ctime>

namespace sonvex {
namespace {

using namespace testing;

// A response carrying just one header, enough for the header-only parsers.
HttpResponse withHeader(const std::string& name, const std::string& value) {
    HttpResponse response;
    response.headers.add(name, value);
    return response;
}

// Formats a time as an HTTP date in UTC, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t when) {
    char text[64];
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

TEST(ResponseChecks, RetryAfterAsSecondsOrDate) {
    EXPECT_EQ(DownloadUtils::retryAfterSeconds(withHeader("Retry-After", "120")), 120.0);
    // Negative seconds clamp to zero; words or a leading space are rejected as nullopt.
    EXPECT_EQ(DownloadUtils::retryAfterSeconds(withHeader("Retry-After", "-5")), 0.0);
    EXPECT_EQ(DownloadUtils::retryAfterSeconds(withHeader("Retry-After", "soon")), std::nullopt);
    EXPECT_EQ(DownloadUtils::retryAfterSeconds(withHeader("Retry-After", " 5")), std::nullopt);
    EXPECT_EQ(DownloadUtils::retryAfterSeconds(HttpResponse{}), std::nullopt);
    // A date 30 s ahead gives about 30; 2 s of slack covers the clock moving between the calls. A
    // past date gives 0.
    const auto ahead = DownloadUtils::retryAfterSeconds(withHeader("Retry-After", httpDate(std::time(nullptr) + 30)));
    ASSERT_TRUE(ahead);
    EXPECT_NEAR(*ahead, 30, 2);
    EXPECT_EQ(DownloadUtils::retryAfterSeconds(withHeader("Retry-After", httpDate(std::time(nullptr) - 300))), 0.0);
}

TEST(ResponseChecks, NextPageLinkRelations) {
    // Relations are matched as space-separated tokens without regard to case, quoted or not; a
    // target without angle brackets is ignored.
    const struct {
        const char* link;
        std::optional<std::string> next;
    } cases[] = {
        {"<https://h/A>; rel=\"prev\", <https://h/B?Cursor=X>; rel=\"next last\"", "https://h/B?Cursor=X"},
        {"<https://h/C>; REL=NEXT", "https://h/C"},
        {"<https://h/A>; rel=prev", std::nullopt},
        {"https://h/A; rel=next", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DownloadUtils::nextPageURL(withHeader("Link", c.link)), c.next) << c.link;
}

TEST(ResponseChecks, HtmlSniffingAndGuard) {
    // Leading whitespace is skipped, and a doctype or an XML declaration counts as markup; an
    // empty body or JSON does not.
    EXPECT_TRUE(DownloadUtils::looksLikeHTML("  \n<!DOCTYPE HTML><html>"));
    EXPECT_TRUE(DownloadUtils::looksLikeHTML("<?xml version"));
    EXPECT_FALSE(DownloadUtils::looksLikeHTML(""));
    EXPECT_FALSE(DownloadUtils::looksLikeHTML("[{\"path\":\"a\"}]"));
    // The snippet starts at the first markup, with the leading whitespace trimmed.
    const DownloadError error = downloadErrorOf([] { DownloadUtils::ensureNotHTML("   <!DOCTYPE HTML>\n<p>", "sub"); });
    const auto* html = error.as<DownloadError::HtmlErrorResponse>();
    ASSERT_TRUE(html);
    EXPECT_EQ(html->path, "sub");
    EXPECT_EQ(html->snippet, "<!DOCTYPE HTML>\n<p>");
    EXPECT_NO_THROW(DownloadUtils::ensureNotHTML("[]", ""));
}

// The first variable set wins, in the order HF_TOKEN, HUGGING_FACE_HUB_TOKEN,
// HUGGINGFACEHUB_API_TOKEN; an empty HF_TOKEN still counts as set, so it wins and gives an empty
// token.
TEST(AccessToken, VariablePrecedence) {
    ScopedEnvironment a("HF_TOKEN", std::nullopt);
    ScopedEnvironment b("HUGGING_FACE_HUB_TOKEN", "second");
    ScopedEnvironment c("HUGGINGFACEHUB_API_TOKEN", "third");
    EXPECT_EQ(DownloadUtils::accessToken(), "second");
    ScopedEnvironment first("HF_TOKEN", "");
    EXPECT_EQ(DownloadUtils::accessToken(), "");
}

class ListingTest : public NetworkTest {
protected:
    // Default limits unless given; the filter accepts every path.
    std::vector<RemoteFile> list(const std::string& subPath = "", const DownloadUtils::ListingLimits& limits = {}) {
        return DownloadUtils::listTree(
            "org/repo", "main", subPath, [](std::string_view, bool) { return true; },
            DownloadUtils::treePageFetcher(session), limits);
    }
    HttpSession session{SessionConfiguration{}};
};

TEST_F(ListingTest, PagesFollowAbsoluteLinksRecurseAndStopOnRepeatedCursor) {
    const std::string root = "/api/models/org/repo/tree/main";
    const std::string page2 = server.baseURL() + "/page2?cursor=1";
    // Root page: a folder, two files, an entry without a path and a link; only files with paths
    // are kept, and the next link is an absolute URL on the same server.
    server.route(root, [&](const HttpTestRequest&) {
        return answer(
            200,
            R"([{"path":"dir","type":"directory"},{"path":"a.bin","type":"file","size":3,"lfs":{"oid":"abc"},"oid":"g"},
                          {"path":"b.txt","type":"file","oid":"g1"},{"type":"file"},{"path":"c","type":"link"}])",
            {{"Link", "<" + page2 + ">; rel=\"next\""}});
    });
    // page2 links to itself, so the repeated cursor ends paging after two pages and a single
    // request to /page2.
    server.route("/page2", [&](const HttpTestRequest&) {
        return answer(200, R"([{"path":"d.bin","type":"file","size":1,"lfs":{"sha":"x"},"oid":"g2"}])",
                      {{"Link", "<" + page2 + ">; rel=\"next\""}});
    });
    server.route(root + "/dir", [](const HttpTestRequest&) {
        return answer(200, R"([{"path":"dir/x.bin","type":"file","size":7}])");
    });
    const auto files = list();
    // Folder contents come first, then root entries in page order. A missing size gives -1, and an
    // lfs oid gives LfsSHA256. Otherwise a git oid gives GitBlobSHA1, while an lfs object without
    // an oid, as for d.bin, gives no hash at all.
    const std::vector<RemoteFile> expected = {
        {"dir/x.bin", 7, std::nullopt},
        {"a.bin", 3, RemoteFile::LfsSHA256{"abc"}},
        {"b.txt", -1, RemoteFile::GitBlobSHA1{"g1"}},
        {"d.bin", 1, std::nullopt},
    };
    EXPECT_EQ(files, expected);
    EXPECT_EQ(server.requests("/page2").size(), 1u);
    EXPECT_TRUE(log.contains("Pagination cursor for repo root repeats " + page2 + "; stopping after 2 page(s).",
                             "HFTreeLister"));
}

TEST_F(ListingTest, FailuresOfAPage) {
    const std::string root = "/api/models/org/repo/tree/main/sub";
    // A 503 with Retry-After is reported as RateLimited, naming the sub path and the status.
    server.route(root, [](const HttpTestRequest&) { return answer(503, "busy", {{"Retry-After", "3"}}); });
    auto error = downloadErrorOf([&] { list("sub"); });
    ASSERT_TRUE(error.as<DownloadError::RateLimited>());
    EXPECT_EQ(error.as<DownloadError::RateLimited>()->message, "Rate limited while listing files in sub (HTTP 503)");

    // An HTML body gives HtmlErrorResponse; a JSON object instead of an array gives
    // InvalidResponse.
    server.route(root, [](const HttpTestRequest&) { return answer(200, "\n <!DOCTYPE html><title>x</title>"); });
    error = downloadErrorOf([&] { list("sub"); });
    ASSERT_TRUE(error.as<DownloadError::HtmlErrorResponse>());
    EXPECT_EQ(error.as<DownloadError::HtmlErrorResponse>()->path, "sub");

    server.route(root, [](const HttpTestRequest&) { return answer(200, R"({"error":"x"})"); });
    error = downloadErrorOf([&] { list("sub"); });
    EXPECT_TRUE(error.as<DownloadError::InvalidResponse>());

    // Offline, the listing fails with NetworkDisabled naming the tree path.
    ScopedOfflineMode offline(true);
    error = downloadErrorOf([&] { list("sub"); });
    ASSERT_TRUE(error.as<DownloadError::NetworkDisabled>());
    EXPECT_EQ(error.as<DownloadError::NetworkDisabled>()->operation, "listTree(" + root + ")");
}

TEST_F(ListingTest, EntriesOutsideTheListedFolderAreSkipped) {
    const std::string root = "/api/models/org/repo/tree/main";
    // The folder itself, the root, a parent, a neighbour and a name that only
    // begins like the folder: none of them is walked or kept.
    server.route(root + "/sub", [](const HttpTestRequest&) {
        return answer(200, R"([{"path":"sub","type":"directory"},{"path":"","type":"directory"},
                               {"path":"other","type":"directory"},{"path":"other/y.bin","type":"file"},
                               {"path":"subway/z.bin","type":"file"},{"path":"sub/","type":"directory"},
                               {"path":"sub/inner","type":"directory"},{"path":"sub/x.bin","type":"file","size":1}])");
    });
    server.route(root + "/sub/inner", [](const HttpTestRequest&) {
        return answer(200, R"([{"path":"sub/inner","type":"directory"},{"path":"sub/inner/w.bin","type":"file"}])");
    });
    // Only sub/inner/w.bin and sub/x.bin are kept, inner's contents first; "sub/" with a trailing
    // slash is skipped too, and just two requests are made, for sub and sub/inner.
    const std::vector<RemoteFile> expected = {{"sub/inner/w.bin", -1, std::nullopt}, {"sub/x.bin", 1, std::nullopt}};
    EXPECT_EQ(list("sub"), expected);
    EXPECT_EQ(server.requests().size(), 2u);

    // The root naming itself ("") is no folder of its own either.
    server.route(root, [](const HttpTestRequest&) {
        return answer(200, R"([{"path":"","type":"directory"},{"path":"a.bin","type":"file"}])");
    });
    // One request to root: the "" entry is not walked again.
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a.bin", -1, std::nullopt}}));
    EXPECT_EQ(server.requests(root).size(), 1u);
}

TEST_F(ListingTest, AnEndlessChainOfFoldersEndsWithTheListingError) {
    // a, a/a, a/a/a, ...: each folder holds one more, deeper than any
    // repository nests.
    const std::string root = "/api/models/org/repo/tree/main";
    std::string folder;
    // 41 routes, the root and 40 nested folders, each listing one child one level deeper.
    for (int depth = 0; depth <= 40; ++depth) {
        const std::string child = folder.empty() ? "a" : folder + "/a";
        server.route(root + (folder.empty() ? "" : "/" + folder), [child](const HttpTestRequest&) {
            return answer(200, R"([{"path":")" + child + R"(","type":"directory"}])");
        });
        folder = child;
    }
    const DownloadError error = downloadErrorOf([&] { list(); });
    EXPECT_TRUE(error.as<DownloadError::InvalidResponse>());
    // The root and 32 nested folders were listed; the 33rd was not asked for.
    EXPECT_EQ(server.requests().size(), 33u);
    EXPECT_TRUE(log.contains("Listing of repo root exceeds 32 nested folders; giving up.", "HFTreeLister"));
}

TEST_F(ListingTest, PageAndEntryBudgetsEndAListingThatNeverStops) {
    const std::string root = "/api/models/org/repo/tree/main";
    // Every page links to a cursor never seen before.
    std::atomic<int> served{0};
    server.route(root, [&](const HttpTestRequest&) {
        const int page = ++served;
        return answer(200, R"([{"path":"f)" + std::to_string(page) + R"(.bin","type":"file"}])",
                      {{"Link", "<" + server.baseURL() + root + "?cursor=" + std::to_string(page) + ">; rel=next"}});
    });
    // A page limit of 20 stops after 20 requests; an entry limit of 15 stops on the 16th page,
    // once its single entry makes 16 entries.
    const struct {
        DownloadUtils::ListingLimits limits;
        int requests;
        std::string line;
    } cases[] = {
        {{20, 10000, 32}, 20, "Listing of repo root exceeds 20 pages; giving up."},
        {{10000, 15, 32}, 16, "Listing of repo root exceeds 15 entries; giving up."},
    };
    for (const auto& c : cases) {
        // Reset per case so each budget counts only its own pages.
        served = 0;
        const DownloadError error = downloadErrorOf([&] { list("", c.limits); });
        EXPECT_TRUE(error.as<DownloadError::InvalidResponse>()) << c.line;
        EXPECT_EQ(served.load(), c.requests) << c.line;
        EXPECT_TRUE(log.contains(c.line, "HFTreeLister"));
    }
}

TEST_F(ListingTest, TokenTravelsOnlyToTheRegistryOrigin) {
    ScopedEnvironment token("HF_TOKEN", "secret");
    LoopbackHttpServer other;
    const std::string root = "/api/models/org/repo/tree/main";
    // The registry's next-page link and a redirect both point at another origin.
    server.route(root, [&](const HttpTestRequest&) {
        // The next link leads to the other origin, which redirects back to the registry's /back
        // and then away again to /final.
        return answer(200, "[]", {{"Link", "<" + other.baseURL() + "/elsewhere>; rel=next"}});
    });
    other.route("/elsewhere", [&](const HttpTestRequest&) {
        return answer(302, "", {{"Location", server.baseURL() + "/back"}});
    });
    server.route("/back", [&](const HttpTestRequest&) {
        return answer(302, "", {{"Location", other.baseURL() + "/final"}});
    });
    other.route("/final", [](const HttpTestRequest&) { return answer(200, "[]"); });
    EXPECT_TRUE(list().empty());

    // Registry-origin requests carry the token, including the redirected /back; both requests to
    // the other origin carry none.
    ASSERT_EQ(server.requests(root).size(), 1u);
    EXPECT_EQ(server.requests(root)[0].header("Authorization"), "Bearer secret");
    ASSERT_EQ(server.requests("/back").size(), 1u);
    EXPECT_EQ(server.requests("/back")[0].header("Authorization"), "Bearer secret");
    ASSERT_EQ(other.requests().size(), 2u);
    for (const auto& request : other.requests()) EXPECT_FALSE(request.header("Authorization")) << request.path;
}

TEST_F(ListingTest, RedirectsOnlyToHttpAndHttps) {
    // A redirect to a file: URL makes the listing throw a PlatformError.
    server.route("/api/models/org/repo/tree/main", [](const HttpTestRequest&) {
        return answer(302, "", {{"Location", "file:///etc/passwd"}});
    });
    EXPECT_THROW(list(), platform::PlatformError);
}

TEST_F(ListingTest, ProxyFromTheEnvironmentSeesTheAbsoluteFormRequest) {
    // The registry address has nothing listening; only the proxy answers.
    ModelRegistry::setBaseURL("http://127.0.0.1:9");
    // Only the lowercase http_proxy points at the server; HTTP_PROXY is unset so only one variable
    // applies.
    ScopedEnvironment proxy("http_proxy", server.baseURL());
    ScopedEnvironment upper("HTTP_PROXY", std::nullopt);
    // Built from defaultConfiguration, unlike the fixture's session, so the proxy from the
    // environment is picked up.
    HttpSession proxied(SessionConfiguration::defaultConfiguration());
    server.route("/api/models/org/repo/tree/main", [](const HttpTestRequest&) { return answer(200, "[]"); });
    const auto files = DownloadUtils::listTree(
        "org/repo", "main", "", [](std::string_view, bool) { return true; }, DownloadUtils::treePageFetcher(proxied));
    EXPECT_TRUE(files.empty());
    ASSERT_EQ(server.requests().size(), 1u);
    // A proxied request names the full registry URL in its request line.
    EXPECT_EQ(server.requests()[0].requestLine, "GET http://127.0.0.1:9/api/models/org/repo/tree/main HTTP/1.1");
}

TEST_F(ListingTest, StopRequestCancelsATransfer) {
    // 1000 bytes sent one at a time with 20 ms pauses take about 20 s, so the stop at 100 ms lands
    // mid-transfer and yields the cancelled URL error.
    HttpTestResponse slow = answer(200, std::string(1000, '['));
    slow.trickleBytes = 1;
    slow.tricklePause = std::chrono::milliseconds(20);
    server.route("/slow", [slow](const HttpTestRequest&) { return slow; });
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
    });
    HttpRequest request;
    request.url = server.baseURL() + "/slow";
    try {
        session.data(request, stop.get_token());
        FAIL() << "not cancelled";
    } catch (const platform::PlatformError& error) {
        EXPECT_TRUE(error.is(platform::urlErrorDomain, platform::URLErrorCode::cancelled));
    }
}

}  // namespace
}  // namespace sonvex
