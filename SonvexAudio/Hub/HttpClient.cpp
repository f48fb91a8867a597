#include "SonvexAudio/Hub/HttpClient.hpp"

#include "Platform/System/AsciiText.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/URLReference.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <mutex>

namespace sonvex {

namespace {

using platform::equalsIgnoringCase;
using platform::lowercased;
using platform::trimmed;

void ensureCurlInitialised() {
    static std::once_flag once;
    // Global libcurl setup runs once per process, the first time any session is built.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Codes passed to platform::urlError for cases that URLErrorCode is not used for in this file.
constexpr long unsupportedURL = -1002;
constexpr long fileDoesNotExist = -1100;
constexpr long httpTooManyRedirects = -1007;
// At most 10 redirects per send; the loop throws on the next one.
constexpr int maximumRedirects = 10;

// Maps libcurl failures to URL-loading errors; any code not listed becomes networkConnectionLost.
platform::PlatformError transportError(CURLcode code) {
    using namespace platform::URLErrorCode;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return platform::urlError(timedOut);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return platform::urlError(cannotFindHost);
        case CURLE_COULDNT_CONNECT:
            return platform::urlError(cannotConnectToHost);
        // Both mean the transfer was stopped from a callback: onTick returning 1, or
        // onHeader/onBody rejecting data.
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_WRITE_ERROR:
            return platform::urlError(cancelled);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return platform::urlError(secureConnectionFailed);
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return platform::urlError(unsupportedURL);
        case CURLE_FILE_COULDNT_READ_FILE:
            return platform::urlError(fileDoesNotExist);
        default:
            return platform::urlError(networkConnectionLost);
    }
}

// Picks the https or http proxy keys by the URL's scheme; a proxy is used only when the enable
// flag is a true bool and the host is a non-empty string.
std::optional<std::string> proxyFor(const SessionConfiguration& configuration, std::string_view url) {
    if (!configuration.connectionProxyDictionary) return std::nullopt;
    const ProxyDictionary& settings = *configuration.connectionProxyDictionary;
    const bool secure = lowercased(url.substr(0, 6)) == "https:";
    const std::string_view enableKey = secure ? ProxyKey::httpsEnable : ProxyKey::httpEnable;
    const std::string_view hostKey = secure ? ProxyKey::httpsProxy : ProxyKey::httpProxy;
    const std::string_view portKey = secure ? ProxyKey::httpsPort : ProxyKey::httpPort;
    const auto enable = settings.find(enableKey);
    const auto host = settings.find(hostKey);
    const auto port = settings.find(portKey);
    if (enable == settings.end() || host == settings.end()) return std::nullopt;
    const bool* enabled = std::get_if<bool>(&enable->second);
    const std::string* hostName = std::get_if<std::string>(&host->second);
    if (!enabled || !*enabled || !hostName || hostName->empty()) return std::nullopt;
    std::string proxy = "http://" + *hostName;
    if (port != settings.end()) {
        if (const auto* number = std::get_if<std::int64_t>(&port->second)) proxy += ":" + std::to_string(*number);
    }
    return proxy;
}

// The target of a redirect, resolved against the address that sent it.
std::optional<std::string> resolvedLocation(const std::string& base, const std::string& location) {
    // Setting the base and then the Location on one CURLU handle lets libcurl resolve a relative
    // Location, such as "/b", against the base.
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<std::string> result;
    if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* text = nullptr;
        if (curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
            result = text;
            curl_free(text);
        }
    }
    curl_url_cleanup(handle);
    return result;
}

// The scheme of an absolute address, lower-cased; "" when it has none.
std::string schemeOf(std::string_view url) {
    const auto colon = url.find(':');
    // No colon, or one at index 0, means no scheme.
    if (colon == std::string_view::npos || colon == 0) return "";
    const std::string_view scheme = url.substr(0, colon);
    // A scheme must start with a letter and hold only letters, digits, '+', '-' and '.'; "FILE:/x"
    // gives "file", "1a:" gives "".
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return "";
    for (const char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    }
    return lowercased(scheme);
}

// Only these statuses are followed, and only when a Location header is present (see onHeader).
bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Per-hop state shared by the three curl callbacks through their context pointer; it lives on
// send's stack for one curl_easy_perform.
struct Transfer {
    TransferHandler* handler = nullptr;
    std::stop_token stopToken;
    HttpResponse response;
    bool headersDone = false;
    // Set for a 3xx that carries Location; its body is discarded and onResponse is not called.
    bool redirecting = false;
    // onResponse returned false; send turns this into the cancelled error.
    bool refused = false;
    // onData returned false; send turns this into the cancelled error.
    bool stopped = false;
    // A "file:" transfer: no header block, so the response is handed over
    // with the first chunk of the body (or at the end for an empty file).
    bool plainFile = false;
    CURL* curl = nullptr;

    // Marks the headers as done and reports the length curl knows for the file; returns false,
    // with refused set, when onResponse rejects it.
    bool deliverFileResponse() {
        headersDone = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
            response.expectedContentLength = length;
        }
        if (handler->onResponse && !handler->onResponse(response)) {
            refused = true;
            return false;
        }
        return true;
    }

    // Called on each status line, so headers from an earlier 1xx or redirect response never leak
    // into the next one.
    void beginResponse() {
        response.headers = HttpHeaders{};
        response.expectedContentLength = -1;
        headersDone = false;
    }
};

size_t onHeader(char* buffer, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    // A file transfer has no real header block, so any header lines curl emits for it are ignored.
    if (transfer->plainFile) return length;
    std::string_view line(buffer, length);
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->beginResponse();
        return length;
    }
    const std::string_view content = trimmed(line);
    if (!content.empty()) {
        const auto colon = content.find(':');
        if (colon != std::string_view::npos) {
            // Name and value are trimmed; a non-empty line with no colon is skipped.
            transfer->response.headers.add(std::string(trimmed(content.substr(0, colon))),
                                           std::string(trimmed(content.substr(colon + 1))));
        }
        return length;
    }
    // End of one response's header block.
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    // After a 1xx block the real response's headers follow, so nothing is reported yet.
    if (status < 200) return length;  // an interim 1xx answer
    transfer->response.statusCode = status;
    transfer->headersDone = true;
    if (const auto text = transfer->response.headers.value("Content-Length")) {
        std::int64_t value = -1;
        // Accepts the header only if the whole text is a non-negative integer; "12abc" or "-5"
        // leave the length at -1.
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (error == std::errc() && end == text->data() + text->size() && value >= 0) {
            transfer->response.expectedContentLength = value;
        }
    }
    transfer->redirecting = isRedirect(status) && transfer->response.headers.value("Location").has_value();
    if (transfer->redirecting) return length;
    if (transfer->handler->onResponse && !transfer->handler->onResponse(transfer->response)) {
        transfer->refused = true;
        // Returning fewer bytes than given makes curl abort with a write error; refused lets send
        // report it as cancelled.
        return 0;
    }
    return length;
}

size_t onBody(char* buffer, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    // For a file the response is reported with the first chunk; if it is refused, the transfer is
    // aborted.
    if (transfer->plainFile && !transfer->headersDone && !transfer->deliverFileResponse()) return 0;
    // Bytes of a redirect body, or anything before the final headers, are dropped.
    if (transfer->redirecting || !transfer->headersDone) return length;
    if (transfer->handler->onData && !transfer->handler->onData(buffer, length)) {
        transfer->stopped = true;
        // Aborts the transfer with a write error; stopped lets send report it as cancelled rather
        // than as a transport failure.
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

int onTick(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(context);
    // A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK, which send maps to cancelled.
    if (transfer->stopToken.stop_requested()) return 1;
    if (transfer->handler->shouldAbort && transfer->handler->shouldAbort()) return 1;
    return 0;
}

}  // namespace

// Duplicate names are kept in order; value returns the first match.
void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    for (const auto& [key, value] : fields_) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

SessionConfiguration SessionConfiguration::defaultConfiguration() {
    return SessionConfiguration{ModelRegistry::connectionProxyDictionary()};
}

struct HttpSession::Pool {
    std::mutex lock;
    std::vector<CURL*> idle;

    // A reused handle is reset to default options, so settings from the previous transfer never
    // carry over.
    CURL* take() {
        {
            std::lock_guard guard(lock);
            if (!idle.empty()) {
                CURL* handle = idle.back();
                idle.pop_back();
                curl_easy_reset(handle);
                return handle;
            }
        }
        // With no idle handle, a fresh one is made; a null result is handled by send.
        return curl_easy_init();
    }
    void give(CURL* handle) {
        std::lock_guard guard(lock);
        idle.push_back(handle);
    }
    void clear() {
        std::vector<CURL*> handles;
        {
            std::lock_guard guard(lock);
            // The handles are swapped out under the lock and cleaned up after it is released, so
            // take and give are not blocked by cleanup.
            handles.swap(idle);
        }
        for (CURL* handle : handles) curl_easy_cleanup(handle);
    }
};

HttpSession::HttpSession(SessionConfiguration configuration)
    : configuration_(std::move(configuration)), pool_(std::make_unique<Pool>()) {
    ensureCurlInitialised();
}

HttpSession::~HttpSession() { pool_->clear(); }

void HttpSession::invalidate() { pool_->clear(); }

HttpResponse HttpSession::send(const HttpRequest& request, TransferHandler& handler, std::stop_token stopToken) {
    // A stop request made before the call cancels without opening a connection.
    if (stopToken.stop_requested()) throw platform::urlError(platform::URLErrorCode::cancelled);
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        const auto origin = HttpOrigin::of(url);
        // A file address is allowed only on the first hop and only when the request opts in, so a
        // redirect can never reach a file.
        const bool plainFile = redirects == 0 && request.allowsFileURLs && schemeOf(url) == "file";
        const std::string scheme = origin ? origin->substr(0, origin->find(':')) : "";
        // Any scheme other than http or https, or an address with no host, is refused unless this
        // is that allowed file read.
        if (scheme != "http" && scheme != "https" && !plainFile) throw platform::urlError(unsupportedURL);

        CURL* curl = pool_->take();
        if (!curl) throw platform::urlError(platform::URLErrorCode::resourceUnavailable);
        // Whatever way this hop ends, the header list is freed and the handle goes back to the
        // pool.
        struct Returner {
            Pool& pool;
            CURL* handle;
            curl_slist* headers = nullptr;
            ~Returner() {
                curl_slist_free_all(headers);
                pool.give(handle);
            }
        } returner{*pool_, curl};

        Transfer transfer;
        transfer.handler = &handler;
        transfer.stopToken = stopToken;
        transfer.curl = curl;
        transfer.response.url = url;
        transfer.plainFile = plainFile;
        if (plainFile) transfer.response.isHTTP = false;

        for (const auto& [name, value] : request.headers.fields()) {
            // An empty value is written as "Name;", which is curl's form for sending a header with
            // no value.
            const std::string field = value.empty() ? name + ";" : name + ": " + value;
            returner.headers = curl_slist_append(returner.headers, field.c_str());
        }
        // The origin is checked again on every hop, so a redirect to another host loses the token.
        if (request.bearerToken && HttpOrigin::mayCarryToken(url)) {
            const std::string field = "Authorization: Bearer " + *request.bearerToken;
            returner.headers = curl_slist_append(returner.headers, field.c_str());
        }
        // No body is ever decoded here: without this a server may pick any
        // encoding, whose bytes are not the resource's.
        if (!request.headers.value("Accept-Encoding")) {
            returner.headers = curl_slist_append(returner.headers, "Accept-Encoding: identity");
        }
        // curl's own Accept default is harmless; drop "Expect" for good measure.
        returner.headers = curl_slist_append(returner.headers, "Expect:");

        // Rounds the idle time-out up to whole seconds, with 1 as the floor: 0.2 gives 1, 1800
        // gives 1800, and 0 or less gives 1.
        const long idleSeconds = std::max(1L, static_cast<long>(std::ceil(request.timeout > 0 ? request.timeout : 1)));
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, returner.headers);
        // Redirects are followed by the loop, not by curl, so each hop gets its own scheme and
        // token checks.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plainFile ? "file" : "http,https");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, idleSeconds);
        // Together with LOW_SPEED_TIME, ends a transfer that moves less than 1 byte per second for
        // idleSeconds, without limiting the total length.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "SonvexAudio");
        // Explicit, so that libcurl's own reading of proxy variables never applies.
        const auto proxy = plainFile ? std::nullopt : proxyFor(configuration_, url);
        // An empty proxy string means a direct connection, and empty NOPROXY clears the exception
        // list.
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onTick);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        // Needed for the progress callback to run at all, so that stop requests and shouldAbort
        // are checked.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

        const CURLcode code = curl_easy_perform(curl);
        // Checked before the curl code, since a refused or stopped transfer surfaces as a write
        // error.
        if (transfer.refused || transfer.stopped) throw platform::urlError(platform::URLErrorCode::cancelled);
        if (code != CURLE_OK) {
            if (code == CURLE_ABORTED_BY_CALLBACK || stopToken.stop_requested()) {
                throw platform::urlError(platform::URLErrorCode::cancelled);
            }
            throw transportError(code);
        }
        // An empty file never calls onBody, so its response is reported here.
        if (transfer.plainFile && !transfer.headersDone) {
            if (!transfer.deliverFileResponse()) throw platform::urlError(platform::URLErrorCode::cancelled);
            return transfer.response;
        }
        // A transfer that ends with no complete final header block is treated as a dropped
        // connection.
        if (!transfer.headersDone) throw platform::urlError(platform::URLErrorCode::networkConnectionLost);
        if (!transfer.redirecting) return transfer.response;

        // Raised on the 11th redirect, after ten have been followed.
        if (redirects + 1 > maximumRedirects) throw platform::urlError(httpTooManyRedirects);
        // Location is present because redirecting requires it.
        const auto next = resolvedLocation(url, *transfer.response.headers.value("Location"));
        if (!next) throw platform::urlError(unsupportedURL);
        url = *next;
    }
}

std::pair<std::string, HttpResponse> HttpSession::data(const HttpRequest& request, std::stop_token stopToken) {
    std::string body;
    TransferHandler handler;
    // No onResponse is set, so every final status is accepted and the caller must check it.
    handler.onData = [&body](const char* bytes, std::size_t count) {
        body.append(bytes, count);
        return true;
    };
    HttpResponse response = send(request, handler, std::move(stopToken));
    return {std::move(body), std::move(response)};
}

namespace HttpOrigin {

std::optional<std::string> of(std::string_view url) {
    const auto reference = URLReference::parse(url);
    // An address with no scheme, or with no host or an empty one, has no origin.
    if (!reference || !reference->scheme() || !reference->host() || reference->host()->empty()) return std::nullopt;
    const std::string scheme = lowercased(*reference->scheme());
    int port = 0;
    if (reference->port()) {
        port = *reference->port();
    } else if (scheme == "http") {
        port = 80;
    } else if (scheme == "https") {
        port = 443;
    }
    return scheme + "://" + lowercased(*reference->host()) + ":" + std::to_string(port);
}

// An explicit default port matches the registry base without one, since both forms compare as the
// same origin string.
bool mayCarryToken(std::string_view url) {
    const auto target = of(url);
    const auto registry = of(ModelRegistry::baseURL());
    return target && registry && *target == *registry;
}

}  // namespace HttpOrigin
}  // namespace sonvex
