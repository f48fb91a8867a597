#include "Tests/Support/Http/LoopbackHttpServer.hpp"

#include "Platform/System/AsciiText.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sonvex::testing {

namespace {

using platform::equalsIgnoringCase;
using platform::trimmed;

// MSG_NOSIGNAL makes a peer that closed give an error rather than SIGPIPE; the loop resends after
// partial sends and reports false on an error or a zero-byte send.
bool sendAll(int socket, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Only the statuses the tests use get their phrase; any other gets the generic "Status".
const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Reads the request head (up to the blank line); none when the peer closes or
// sends more than 64 KiB of head, or nothing arrives for 10 s.
std::optional<std::string> readHead(int socket) {
    std::string head;
    char buffer[4096];
    // Reading goes on until the blank line; any bytes after it are dropped by the final substr.
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0) return std::nullopt;
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) return std::nullopt;
        head.append(buffer, static_cast<std::size_t>(got));
        if (head.size() > 65536) return std::nullopt;
    }
    return head.substr(0, head.find("\r\n\r\n"));
}

// Waits up to `duration` while the client keeps the connection open; false
// once it closed it (or the server stops).
bool waitWhileOpen(int socket, std::chrono::milliseconds duration, const std::atomic<bool>& stopping) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (!stopping && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{socket, POLLIN | POLLRDHUP, 0};
        // Short 10 ms polls let stopping_ and the deadline be checked often.
        if (::poll(&entry, 1, 10) <= 0) continue;
        if (entry.revents & (POLLHUP | POLLERR | POLLRDHUP)) return false;
        char byte = 0;
        // Readable without a hangup flag: a one-byte peek tells data (open) from an orderly close
        // (0) or an error (negative) without consuming anything.
        if (::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
        // Bytes the client sent on: not a close.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // True only when the whole duration passed with the connection still open.
    return !stopping;
}

// One piece of a body in the chunked coding.
std::string chunk(std::string_view bytes) {
    char size[32];
    // The size is in hex: a 300-byte piece starts with "12c\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return std::string(size) + std::string(bytes) + "\r\n";
}

HttpTestRequest parseRequest(const std::string& head) {
    HttpTestRequest request;
    std::size_t lineEnd = head.find("\r\n");
    request.requestLine = head.substr(0, lineEnd);
    const auto firstSpace = request.requestLine.find(' ');
    const auto secondSpace = request.requestLine.find(' ', firstSpace + 1);
    request.method = request.requestLine.substr(0, firstSpace);
    request.target = request.requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    std::string path = request.target;
    if (const auto scheme = path.find("://"); scheme != std::string::npos) {
        const auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    request.path = path.substr(0, path.find('?'));
    // Each following line becomes a header with trimmed name and value, in order and with
    // duplicates kept; lines without a colon are skipped.
    while (lineEnd != std::string::npos && lineEnd + 2 < head.size()) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers.emplace_back(std::string(trimmed(std::string_view(line).substr(0, colon))),
                                     std::string(trimmed(std::string_view(line).substr(colon + 1))));
    }
    return request;
}

}  // namespace

// Names match case-insensitively and the first match wins.
std::optional<std::string> HttpTestRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

HttpTestResponse rangedFileResponse(const HttpTestRequest& request, std::shared_ptr<const std::string> bytes,
                                    const std::string& etag) {
    HttpTestResponse response;
    response.headers.emplace_back("ETag", etag);
    const auto range = request.header("Range");
    const auto ifRange = request.header("If-Range");
    const std::size_t total = bytes->size();
    // The Range is honoured only when it starts with "bytes=" and If-Range is absent or equals the
    // ETag; otherwise the whole file goes out.
    if (range && range->rfind("bytes=", 0) == 0 && (!ifRange || *ifRange == etag)) {
        const std::string desc = range->substr(6);
        const std::size_t dash = desc.find('-');
        const std::size_t start = std::stoull(desc.substr(0, dash));
        if (start >= total) {
            response.status = 416;
            response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
            return response;
        }
        // An open end such as "bytes=100-" runs to the last byte, and a given end is clamped to
        // it: a 1000-byte file with "bytes=900-1999" gives "bytes 900-999/1000" and 100 bytes.
        std::size_t last = total - 1;
        if (dash != std::string::npos && dash + 1 < desc.size())
            last = std::min<std::size_t>(last, std::stoull(desc.substr(dash + 1)));
        response.status = 206;
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(last) +
                                                           "/" + std::to_string(total));
        // The file is shared and sliced by offset and length rather than copied for each request.
        response.sharedBody = std::move(bytes);
        response.sharedOffset = start;
        response.sharedLength = last - start + 1;
        return response;
    }
    response.sharedBody = std::move(bytes);
    return response;
}

LoopbackHttpServer::LoopbackHttpServer(std::size_t maxConnections) : maxConnections_(maxConnections) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket failed");
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back into port_.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The acceptor starts last, once the listener and port_ are ready.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The acceptor is joined before the workers are swapped out, so no worker can be added after
    // the swap.
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard guard(lock_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    ::close(listener_);
}

std::string LoopbackHttpServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackHttpServer::route(const std::string& path, Handler handler) {
    std::lock_guard guard(lock_);
    routes_[path] = std::move(handler);
}

void LoopbackHttpServer::routeSequence(const std::string& path, std::vector<HttpTestResponse> answers) {
    auto shared = std::make_shared<std::vector<HttpTestResponse>>(std::move(answers));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    route(path, [shared, next](const HttpTestRequest&) {
        // Each call takes the next answer; after the last one it keeps repeating it, so with three
        // answers the calls get 0, 1, 2, 2, 2 and so on.
        const std::size_t index = std::min(next->fetch_add(1), shared->size() - 1);
        return (*shared)[index];
    });
}

void LoopbackHttpServer::serveFile(const std::string& path, std::string bytes, std::string etag) {
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    route(path, [shared, etag](const HttpTestRequest& request) { return rangedFileResponse(request, shared, etag); });
}

std::vector<HttpTestRequest> LoopbackHttpServer::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

std::vector<HttpTestRequest> LoopbackHttpServer::requests(const std::string& path) const {
    std::vector<HttpTestRequest> result;
    for (auto& request : requests()) {
        if (request.path == path) result.push_back(request);
    }
    return result;
}

void LoopbackHttpServer::acceptLoop() {
    std::size_t accepted = 0;
    // After maxConnections accepts the loop ends, and later connections wait in the listen backlog
    // unanswered.
    while (!stopping_ && accepted < maxConnections_) {
        pollfd entry{listener_, POLLIN, 0};
        // A 50 ms poll lets the loop notice stopping_ soon.
        if (::poll(&entry, 1, 50) <= 0) continue;
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        ++accepted;
        // The lock guards workers_ against the destructor's swap.
        std::lock_guard guard(lock_);
        workers_.emplace_back([this, socket] {
            serve(socket);
            ::close(socket);
        });
    }
}

void LoopbackHttpServer::serve(int socket) {
    int yes = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const auto head = readHead(socket);
    if (!head) return;
    HttpTestRequest request = parseRequest(*head);
    Handler handler;
    {
        std::lock_guard guard(lock_);
        // The request is recorded before any handler runs, so it appears even if the response is
        // later abandoned.
        requests_.push_back(request);
        if (const auto found = routes_.find(request.path); found != routes_.end()) handler = found->second;
    }
    HttpTestResponse response;
    if (handler) {
        // The handler runs outside the lock, so it may itself call route or requests.
        response = handler(request);
    } else {
        response.status = 404;
        response.body = "Entry not found";
    }
    // If the client closes during the delay, nothing at all is sent.
    if (response.answerDelay.count() > 0 && !waitWhileOpen(socket, response.answerDelay, stopping_)) return;
    const std::string_view body = response.bodyBytes();
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    if (response.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
    } else if (!response.omitContentLength) {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    const auto sendBody = [&](std::string_view piece) {
        if (!response.chunked) return sendAll(socket, piece.data(), piece.size());
        const std::string coded = chunk(piece);
        return sendAll(socket, coded.data(), coded.size());
    };

    const int now = ++active_;
    int peak = peak_.load();
    // Raises peak_ to `now` unless another worker already stored a higher value; a failed exchange
    // reloads `peak` and retries.
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {}
    // The transfer stops counting just before its last bytes go out: the
    // client cannot start its next request before it has them, so the peak
    // never counts a transfer that the client already sees as finished.
    bool counted = true;
    const auto leave = [&] {
        if (counted) --active_;
        counted = false;
    };

    // cutAfter shortens what is sent while the header still announces the full size: a 1000-byte
    // body cut after 400 sends 400 bytes under Content-Length 1000.
    const std::size_t limit = std::min(body.size(), response.cutAfter.value_or(body.size()));
    // With nothing to send after the head, the transfer stops counting before the head goes out.
    if (limit == 0) leave();
    if (!sendAll(socket, out.data(), out.size())) return leave();
    if (response.trickleBytes == 0) {
        leave();
        if (limit > 0 && !sendBody(body.substr(0, limit))) return;
    } else {
        for (std::size_t offset = 0; offset < limit && !stopping_; offset += response.trickleBytes) {
            const std::size_t piece = std::min(response.trickleBytes, limit - offset);
            // The count drops before the final piece, for the reason given above.
            if (offset + piece >= limit) leave();
            if (!sendBody(body.substr(offset, piece))) return leave();
            if (offset + piece < limit) std::this_thread::sleep_for(response.tricklePause);
        }
    }
    leave();
    // A hold keeps the connection open after the body; otherwise a chunked body that was not cut
    // gets its closing zero-size chunk, while a cut one never does.
    if (response.holdAfterBody.count() > 0) {
        waitWhileOpen(socket, response.holdAfterBody, stopping_);
    } else if (response.chunked && !response.cutAfter) {
        sendAll(socket, "0\r\n\r\n", 5);
    }
    ::shutdown(socket, SHUT_WR);
}

}  // namespace sonvex::testing
