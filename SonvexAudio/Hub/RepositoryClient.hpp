#pragma once

#include "SonvexAudio/Hub/HttpClient.hpp"
#include "SonvexAudio/Hub/ListingFilters.hpp"
#include "SonvexAudio/Hub/RemoteFile.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvex {

class AppLogger;

namespace ModelHub {
// The process-wide network session, made on first use with the registry's
// proxy settings.
HttpSession& session();
}  // namespace ModelHub

// The client of the repository service's web interface: token, listing and
// the checks of its answers that the file transfers share.
namespace DownloadUtils {

// "HF_TOKEN", else "HUGGING_FACE_HUB_TOKEN", else "HUGGINGFACEHUB_API_TOKEN";
// a variable set to "" still wins. Read anew at every call.
std::optional<std::string> accessToken();

// Whether the first 512 bytes of a body start (after white space) with an
// HTML or XML document.
bool looksLikeHTML(std::string_view data);
// Throws DownloadError::htmlErrorResponse when a body that should be JSON
// begins with "<".
void ensureNotHTML(std::string_view data, const std::string& path);
// "Retry-After" as seconds (never negative): a decimal number or an HTTP
// date; none when absent or unreadable.
std::optional<double> retryAfterSeconds(const HttpResponse& response);
// The "Link" header's link with relation "next".
std::optional<std::string> nextPageURL(const HttpResponse& response);

using PageFetcher = std::function<std::pair<std::string, HttpResponse>(const std::string& url)>;

// One listing request: GET with a 1800 s time-out and the token. Any status
// is returned; transport errors are thrown.
std::pair<std::string, HttpResponse> fetchTreePage(const std::string& url, HttpSession& session,
                                                   std::stop_token stopToken = {});
// A fetcher bound to a session and a stop token.
PageFetcher treePageFetcher(HttpSession& session, std::stop_token stopToken = {});

// How far one listing may go. A listing beyond any of them is hostile or
// broken, never a real repository: it ends with DownloadError::invalidResponse.
struct ListingLimits {
    std::size_t maxPages = 10000;    // page requests over the whole walk
    std::size_t maxEntries = 10000;  // entries read over the whole walk
    std::size_t maxDepth = 32;       // folders nested below the one listed
};

// The files of `repo` at `revision` below `subPath` that `shouldInclude`
// keeps, walking into the directories it keeps, in the order met. Pages
// follow "Link: rel=next" until a page address repeats. Entries that do not
// lie strictly inside the folder being listed are skipped.
std::vector<RemoteFile> listTree(const std::string& repo, const std::string& revision, const std::string& subPath,
                                 const ListingFilter& shouldInclude, const PageFetcher& fetchPage,
                                 const ListingLimits& limits = {});

// The listing's logger, category "HFTreeLister".
const AppLogger& listingLogger();

}  // namespace DownloadUtils
}  // namespace sonvex
