/*
 * Lists repository files over HTTP for the downloader and checks the service's answers. It shares
 * one process-wide HTTP session, sniffs bodies that should be JSON but arrive as HTML, and reads
 * the "Retry-After" and "Link" headers. Listing requests go through a PageFetcher, so listTree
 * never calls the network directly. listTree walks folders depth first on an explicit stack,
 * following each folder's "next" links page by page. It keeps running counts of pages, entries and
 * depth, and stops with DownloadError::invalidResponse when any limit is passed.
 */
#include "SonvexAudio/Hub/RepositoryClient.hpp"

#include "Platform/System/Environment.hpp"
#include "SonvexAudio/Core/Catalogue/ModelRegistry.hpp"
#include "SonvexAudio/Core/Catalogue/URLReference.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/RepositoryPath.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>

namespace sonvex {

namespace ModelHub {
// A function-local static is built once, and that construction is thread-safe. Every caller then
// gets this same session, configured from the default configuration.
HttpSession& session() {
    static HttpSession shared(SessionConfiguration::defaultConfiguration());
    return shared;
}
}  // namespace ModelHub

namespace DownloadUtils {

namespace {

// Only this many leading bytes of a body are examined by the HTML checks.
constexpr std::size_t sniffLength = 512;

// A fixed ASCII white-space set, so the result does not depend on the C locale the way
// std::isspace does.
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmedText(std::string_view text) {
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// A strict decoder: it rejects overlong forms, surrogates, code points above U+10FFFF and
// sequences cut short by the end of the text. For example, C3 A9 decodes to 0xE9 and passes, while
// C0 80 decodes to 0, which is below 0x80, so it fails as overlong.
bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at index i + extra, so it must be inside the text.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if ((extra == 1 && code < 0x80) || (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
            code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string firstCharacters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The step is taken from the lead byte alone, which is only sound because callers pass
        // text that isValidUTF8 accepted.
        i += c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

std::string lowercased(std::string_view text) {
    std::string result(text);
    // Each char is cast to unsigned char before std::tolower, because passing a negative char
    // value is undefined.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::optional<double> parseHttpDate(const std::string& text) {
    std::tm parts{};
    // The trailing space in the format matches any run of white space, so `end` points at the zone
    // name.
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S ", &parts);
    if (!end) return std::nullopt;
    const std::string_view zone(end);
    // Only these exact zone names are accepted; any other text or offset after the time rejects
    // the whole date.
    if (zone != "GMT" && zone != "UTC" && zone != "Z") return std::nullopt;
    const std::time_t when = ::timegm(&parts);
    const auto now = std::chrono::system_clock::now();
    const double seconds = std::chrono::duration<double>(std::chrono::system_clock::from_time_t(when) - now).count();
    // A date already in the past gives 0 rather than a negative wait.
    return std::max(0.0, seconds);
}

// When an "lfs" key is present, only its "oid" is used, and a top-level "oid" is then ignored. A
// non-object "lfs" leaves contentID empty. A missing or non-integer "size" stays -1.
std::optional<RemoteFile> remoteFileFrom(const nlohmann::json& entry, const std::string& path) {
    RemoteFile file;
    file.path = path;
    if (const auto size = entry.find("size"); size != entry.end() && size->is_number_integer()) {
        file.size = size->get<std::int64_t>();
    }
    if (const auto lfs = entry.find("lfs"); lfs != entry.end()) {
        if (lfs->is_object()) {
            if (const auto oid = lfs->find("oid"); oid != lfs->end() && oid->is_string()) {
                file.contentID = RemoteFile::LfsSHA256{oid->get<std::string>()};
            }
        }
    } else if (const auto oid = entry.find("oid"); oid != entry.end() && oid->is_string()) {
        file.contentID = RemoteFile::GitBlobSHA1{oid->get<std::string>()};
    }
    return file;
}

}  // namespace

const AppLogger& listingLogger() {
    static const AppLogger logger("HFTreeLister");
    return logger;
}

std::optional<std::string> accessToken() {
    // The first variable that is set wins, even when its value is empty.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (auto value = platform::environmentValue(name)) return value;
    }
    return std::nullopt;
}

bool looksLikeHTML(std::string_view data) {
    // Invalid sequences would only be replaced; the markers are ASCII, so the
    // raw bytes answer the same question.
    const std::string text = lowercased(trimmedText(data.substr(0, sniffLength)));
    return startsWith(text, "<!doctype html") || startsWith(text, "<html") || startsWith(text, "<?xml");
}

void ensureNotHTML(std::string_view data, const std::string& path) {
    const std::string_view head = data.substr(0, sniffLength);
    // A head cut in the middle of a multi-byte character at byte 512 counts as invalid UTF-8, so
    // it falls back to the narrower marker check.
    if (isValidUTF8(head)) {
        const std::string_view text = trimmedText(head);
        // When the head is readable text, any leading "<" is enough to throw. Up to 100 characters
        // are quoted, and since the text is valid, firstCharacters cannot split a character.
        if (startsWith(text, "<")) throw DownloadError::htmlErrorResponse(path, firstCharacters(text, 100));
        return;
    }
    if (looksLikeHTML(head)) throw DownloadError::htmlErrorResponse(path, "");
}

std::optional<double> retryAfterSeconds(const HttpResponse& response) {
    const auto value = response.headers.value("Retry-After");
    if (!value) return std::nullopt;
    // Leading white space is refused here because strtod would skip it silently. A value like that
    // goes to the date parser instead.
    if (!value->empty() && !isSpace(static_cast<unsigned char>(value->front()))) {
        char* end = nullptr;
        const double number = std::strtod(value->c_str(), &end);
        // The whole value must be a number: "120" gives 120.0, while "120s" is tried as a date and
        // fails. A negative value or NaN gives 0.
        if (end == value->c_str() + value->size()) {
            if (std::isnan(number) || number < 0) return 0.0;
            return number;
        }
    }
    return parseHttpDate(*value);
}

std::optional<std::string> nextPageURL(const HttpResponse& response) {
    const auto header = response.headers.value("Link");
    if (!header) return std::nullopt;
    const std::string& text = *header;
    std::size_t position = 0;
    for (;;) {
        // Each comma-separated link is read as `<target>` followed by its parameters. The comma is
        // searched only after '>', so commas inside a target do not split it.
        const auto open = text.find('<', position);
        if (open == std::string::npos) return std::nullopt;
        const auto close = text.find('>', open + 1);
        if (close == std::string::npos) return std::nullopt;
        const std::string target = text.substr(open + 1, close - open - 1);
        const auto comma = text.find(',', close + 1);
        const std::string parameters =
            lowercased(text.substr(close + 1, comma == std::string::npos ? std::string::npos : comma - close - 1));
        if (const auto rel = parameters.find("rel="); rel != std::string::npos) {
            const auto semicolon = parameters.find(';', rel + 4);
            std::string_view value =
                std::string_view(parameters)
                    .substr(rel + 4, semicolon == std::string::npos ? std::string::npos : semicolon - rel - 4);
            // The rel value may be quoted and may hold several space-separated relations. For
            // example, `<P1>; rel="prev", <P2>; rel="next"` skips P1 on the first pass and returns
            // P2 on the second.
            value = trimmedText(value);
            while (!value.empty() && value.front() == '"') value.remove_prefix(1);
            while (!value.empty() && value.back() == '"') value.remove_suffix(1);
            std::size_t start = 0;
            while (start < value.size()) {
                const auto space = value.find(' ', start);
                const std::string_view piece =
                    value.substr(start, space == std::string_view::npos ? space : space - start);
                if (piece == "next") {
                    // The first "next" link decides the result: if its target does not parse as a
                    // URL, no later link is tried.
                    if (!URLReference::parse(target)) return std::nullopt;
                    return target;
                }
                if (space == std::string_view::npos) break;
                start = space + 1;
            }
        }
        if (comma == std::string::npos) return std::nullopt;
        position = comma + 1;
    }
}

std::pair<std::string, HttpResponse> fetchTreePage(const std::string& url, HttpSession& session,
                                                   std::stop_token stopToken) {
    // In offline mode nothing is sent. The error names the URL's path when the URL parses, and the
    // whole URL otherwise.
    if (ModelHub::offlineMode()) {
        const auto reference = URLReference::parse(url);
        throw DownloadError::networkDisabled("listTree(" + (reference ? reference->path() : url) + ")");
    }
    HttpRequest request;
    request.url = url;
    request.timeout = 1800;
    // The token is read from the environment at each request, so a change takes effect on the next
    // page.
    request.bearerToken = accessToken();
    return session.data(request, std::move(stopToken));
}

PageFetcher treePageFetcher(HttpSession& session, std::stop_token stopToken) {
    // The session is captured by reference and must outlive the returned fetcher. The stop token
    // is held by value.
    return [&session, stopToken](const std::string& url) { return fetchTreePage(url, session, stopToken); };
}

namespace {

// A listing entry kept from a page until the walk reaches it.
struct ListedEntry {
    bool isDirectory = false;
    // Size and content id are filled in only for files.
    RemoteFile file;  // only the path for a directory
};

// One folder of the walk: where its paging stands and the rest of the page
// in hand.
struct FolderListing {
    std::string subPath;
    std::size_t depth = 0;
    // The address of this folder's next page; it is empty once the folder has no further page.
    std::optional<std::string> next;
    // Page addresses already fetched for this folder, used to stop cursor loops.
    std::set<std::string> seen;
    std::vector<ListedEntry> entries;
    // The index of the next unprocessed entry in `entries`.
    std::size_t position = 0;
};

[[noreturn]] void overBudget(const std::string& subPath, const std::string& what) {
    // The message names the folder the whole walk started from, not the nested folder where the
    // limit was reached.
    listingLogger().warning("Listing of " + (subPath.empty() ? std::string("repo root") : subPath) + " exceeds " +
                            what + "; giving up.");
    throw DownloadError::invalidResponse();
}

}  // namespace

std::vector<RemoteFile> listTree(const std::string& repo, const std::string& revision, const std::string& subPath,
                                 const ListingFilter& shouldInclude, const PageFetcher& fetchPage,
                                 const ListingLimits& limits) {
    const auto folderListing = [&](const std::string& folder, std::size_t depth) {
        FolderListing listing;
        listing.subPath = folder;
        listing.depth = depth;
        const std::string path = "tree/" + revision + (folder.empty() ? "" : "/" + folder);
        // A folder's first page is the registry's API address for "tree/<revision>" or
        // "tree/<revision>/<folder>".
        listing.next = ModelRegistry::apiModels(repo, path).text();
        return listing;
    };

    // The walk keeps its own stack, so a listing that nests without end (or
    // names a folder inside itself) cannot exhaust the thread's stack; the
    // budget ends it with the listing error instead. A folder's files come at
    // the folder's place, each subfolder complete before the next entry.
    std::vector<RemoteFile> result;
    std::vector<FolderListing> stack;
    stack.push_back(folderListing(subPath, 0));
    std::size_t pages = 0;
    std::size_t entries = 0;
    while (!stack.empty()) {
        FolderListing& folder = stack.back();
        // A page's entries are all used up before the next page of the same folder is fetched.
        if (folder.position < folder.entries.size()) {
            ListedEntry entry = std::move(folder.entries[folder.position++]);
            if (entry.isDirectory) {
                if (shouldInclude(entry.file.path, true)) {
                    const std::size_t depth = folder.depth + 1;
                    // Depth counts folders below the listed one. With maxDepth 32, entering a 33rd
                    // nested level throws.
                    if (depth > limits.maxDepth) {
                        overBudget(subPath, std::to_string(limits.maxDepth) + " nested folders");
                    }
                    // push_back may reallocate the stack, so `folder` must not be used after it.
                    // The loop continues at once and takes a fresh reference.
                    stack.push_back(folderListing(entry.file.path, depth));
                }
            } else if (shouldInclude(entry.file.path, false)) {
                result.push_back(std::move(entry.file));
            }
            continue;
        }
        folder.entries.clear();
        folder.position = 0;
        if (!folder.next) {
            stack.pop_back();
            continue;
        }
        const std::string url = std::move(*folder.next);
        folder.next.reset();
        // A repeated address ends only this folder. Files already collected from it are kept, and
        // the walk goes on with its parent.
        if (!folder.seen.insert(url).second) {
            listingLogger().warning("Pagination cursor for " +
                                    (folder.subPath.empty() ? std::string("repo root") : folder.subPath) + " repeats " +
                                    url + "; stopping after " + std::to_string(folder.seen.size()) + " page(s).");
            stack.pop_back();
            continue;
        }
        // Pages are counted across every folder before each fetch, so the request that would
        // exceed the limit is never sent.
        if (++pages > limits.maxPages) overBudget(subPath, std::to_string(limits.maxPages) + " pages");
        const auto [data, response] = fetchPage(url);
        // Only 429 and 503 are reported as rate limiting. Other error statuses fall through to the
        // body checks; for example, a JSON error object fails the array check below.
        if (response.statusCode == 429 || response.statusCode == 503) {
            throw DownloadError::rateLimited(
                static_cast<int>(response.statusCode),
                "Rate limited while " +
                    (folder.subPath.empty() ? std::string("listing files") : "listing files in " + folder.subPath) +
                    " (HTTP " + std::to_string(response.statusCode) + ")");
        }
        ensureNotHTML(data, folder.subPath);
        // A body that is not JSON makes nlohmann::json::parse throw its parse_error.
        const nlohmann::json page = nlohmann::json::parse(data);
        if (!page.is_array() || !std::all_of(page.begin(), page.end(), [](const auto& e) { return e.is_object(); })) {
            throw DownloadError::invalidResponse();
        }
        // Every entry on the page counts toward the limit, including entries that are malformed,
        // outside the folder or filtered out later.
        entries += page.size();
        if (entries > limits.maxEntries) overBudget(subPath, std::to_string(limits.maxEntries) + " entries");
        for (const nlohmann::json& item : page) {
            const auto entryPath = item.find("path");
            const auto type = item.find("type");
            if (entryPath == item.end() || type == item.end() || !entryPath->is_string() || !type->is_string()) {
                continue;
            }
            std::string pathText = entryPath->get<std::string>();
            // An entry that is not below the folder listed (the folder itself,
            // a parent, a neighbour) is not the folder's to give.
            if (!isStrictlyInside(pathText, folder.subPath)) continue;
            const std::string typeText = type->get<std::string>();
            if (typeText == "directory") {
                ListedEntry directory;
                directory.isDirectory = true;
                directory.file.path = std::move(pathText);
                folder.entries.push_back(std::move(directory));
            } else if (typeText == "file") {
                // Entries of any other type are dropped without notice.
                if (auto file = remoteFileFrom(item, pathText)) folder.entries.push_back({false, std::move(*file)});
            }
        }
        folder.next = nextPageURL(response);
    }
    return result;
}

}  // namespace DownloadUtils
}  // namespace sonvex
