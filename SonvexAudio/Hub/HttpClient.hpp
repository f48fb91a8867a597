#pragma once

#include "SonvexAudio/Core/Catalogue/ModelRegistry.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvex {

// Header fields in the order received; names compare without regard to case.
class HttpHeaders {
public:
    void add(std::string name, std::string value);
    // The first field of that name.
    std::optional<std::string> value(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
    std::string url;
    HttpHeaders headers;
    // Idle time-out in seconds: the connection attempt, and any span in which
    // no byte arrives, may last this long. A transfer that keeps moving is
    // never cut, however long it takes.
    double timeout = 1800;
    // Sent as "Authorization: Bearer <token>" only to the registry's own
    // origin (scheme, host and port of ModelRegistry::baseURL()), also after
    // a redirect; never to any other address.
    std::optional<std::string> bearerToken;
    // Lets a "file:" address be read as well (its answer is not an HTTP
    // response). Off for repository traffic, which stays on http and https;
    // redirects never lead to a file.
    bool allowsFileURLs = false;
};

struct HttpResponse {
    // False for the answer of a "file:" address, which has no status (0).
    bool isHTTP = true;
    long statusCode = 0;
    // The address that answered (after redirects).
    std::string url;
    HttpHeaders headers;
    // "Content-Length", or -1 when absent or unreadable.
    std::int64_t expectedContentLength = -1;
};

// How a session reaches the network.
struct SessionConfiguration {
    // Proxies keyed as ModelRegistry::connectionProxyDictionary() returns
    // them; none means a direct connection. The process environment is never
    // consulted by the transfer itself.
    std::optional<ProxyDictionary> connectionProxyDictionary;

    // The registry's proxy settings as the environment holds them now.
    static SessionConfiguration defaultConfiguration();
};

// Callbacks of one streamed transfer, all on the calling thread.
struct TransferHandler {
    // The final response (redirects are followed before it). Return false to
    // refuse it: the transfer ends with the cancelled error.
    std::function<bool(const HttpResponse&)> onResponse;
    // One chunk of the body. Return false to stop the transfer.
    std::function<bool(const char* bytes, std::size_t count)> onData;
    // Polled during the transfer (several times a second while it idles);
    // true stops it with the cancelled error.
    std::function<bool()> shouldAbort;
};

// A network session on libcurl. Transport failures throw
// platform::PlatformError of the URL-loading domain (timed out, cannot
// connect, connection lost, cancelled, ...). Redirects are followed up to 10
// times, to http and https addresses only. Idle connections are kept for
// reuse. Any thread may use a session; transfers run on the calling thread.
class HttpSession {
public:
    explicit HttpSession(SessionConfiguration configuration = SessionConfiguration::defaultConfiguration());
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    const SessionConfiguration& configuration() const noexcept { return configuration_; }

    // One GET transfer through `handler`. A stop request cancels it.
    HttpResponse send(const HttpRequest& request, TransferHandler& handler, std::stop_token stopToken = {});
    // One GET transfer with the whole body in memory.
    std::pair<std::string, HttpResponse> data(const HttpRequest& request, std::stop_token stopToken = {});

    // Drops the idle connections; the session stays usable.
    void invalidate();

    struct Pool;

private:
    SessionConfiguration configuration_;
    std::unique_ptr<Pool> pool_;
};

namespace HttpOrigin {
// "scheme://host:port" with the default port filled in, lower-cased; none
// for an address without scheme or host.
std::optional<std::string> of(std::string_view url);
// Whether a bearer token may travel to `url`: it has the registry base's
// origin.
bool mayCarryToken(std::string_view url);
}  // namespace HttpOrigin

}  // namespace sonvex
