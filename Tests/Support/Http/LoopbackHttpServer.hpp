#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sonvex::testing {

struct HttpTestRequest {
    std::string requestLine;  // as received, e.g. "GET /a HTTP/1.1"
    std::string method;
    std::string target;  // origin-form or absolute-form, as received
    std::string path;    // the target's path, without query
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpTestResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Served instead of `body` when set (large bodies, shared between
    // answers): its bytes from `sharedOffset` on, at most `sharedLength`.
    std::shared_ptr<const std::string> sharedBody;
    std::size_t sharedOffset = 0;
    std::size_t sharedLength = std::string::npos;
    // Announce the whole body's length but close the connection after this
    // many bytes of it.
    std::optional<std::size_t> cutAfter;
    // Send the body in pieces of this size with a pause after each.
    std::size_t trickleBytes = 0;
    std::chrono::milliseconds tricklePause{0};
    // Leave out "Content-Length" and end the body by closing the connection.
    bool omitContentLength = false;
    // Send the body in the chunked coding (no "Content-Length").
    bool chunked = false;
    // Wait this long before answering at all, as a server that queues the
    // connection would (ends early when the client closes it).
    std::chrono::milliseconds answerDelay{0};
    // Keep the connection open this long after the body's last byte, and a
    // chunked body without its last chunk, as a server that holds it would
    // (ends early when the client closes it).
    std::chrono::milliseconds holdAfterBody{0};

    std::string_view bodyBytes() const {
        return sharedBody ? std::string_view(*sharedBody).substr(sharedOffset, sharedLength) : std::string_view(body);
    }
};

// A static file that honours "Range" ("bytes=a-" or "bytes=a-b") and
// "If-Range" the way a repository's file host does: 206 with
// "Content-Range: bytes a-b/total" when the validator matches, else the whole
// file with 200.
HttpTestResponse rangedFileResponse(const HttpTestRequest& request, std::shared_ptr<const std::string> bytes,
                                    const std::string& etag);

// Serves HTTP/1.1 on 127.0.0.1 (an ephemeral port), one request per
// connection, each connection on its own thread. Stops on destruction; it
// accepts at most `maxConnections` connections in its lifetime.
class LoopbackHttpServer {
public:
    using Handler = std::function<HttpTestResponse(const HttpTestRequest&)>;

    explicit LoopbackHttpServer(std::size_t maxConnections = 4096);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseURL() const;

    // Answers requests whose path equals `path`. Later routes for the same
    // path replace earlier ones. Unrouted paths get 404.
    void route(const std::string& path, Handler handler);
    // Successive answers for `path`; the last one repeats.
    void routeSequence(const std::string& path, std::vector<HttpTestResponse> answers);
    // A ranged static file (see rangedFileResponse).
    void serveFile(const std::string& path, std::string bytes, std::string etag = "\"v1\"");

    std::vector<HttpTestRequest> requests() const;
    std::vector<HttpTestRequest> requests(const std::string& path) const;
    // The most transfers that were being answered at the same moment.
    int peakConcurrency() const noexcept { return peak_.load(); }

private:
    void acceptLoop();
    void serve(int socket);

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::size_t maxConnections_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> active_{0};
    std::atomic<int> peak_{0};
    mutable std::mutex lock_;
    std::map<std::string, Handler> routes_;
    std::vector<HttpTestRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace sonvex::testing
