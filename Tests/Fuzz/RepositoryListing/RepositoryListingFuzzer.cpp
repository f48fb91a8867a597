// Listing pages and the headers of file answers come from the repository
// service. Whatever they hold, the walk must end (every page below links to
// itself or to the next one, and every folder holds the same page again), keep
// only entries strictly inside the folders it lists, and the header readers
// must neither crash nor accept an inconsistent range.
//
// Input: the first line is a header value (used as "Link", "Content-Range"
// and "Retry-After"); the rest is the body of every listing page.
#include "SonvexAudio/Hub/RepositoryClient.hpp"
#include "SonvexAudio/Hub/RepositoryPath.hpp"
#include "SonvexAudio/Hub/StreamingDownload.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonvex;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string header(input.substr(0, newline));
    const std::string body(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));

    if (const auto range = DownloadUtils::parseContentRange(header)) {
        if (range->first < 0 || range->last < range->first || (range->total && *range->total <= range->last)) {
            std::abort();
        }
    }
    HttpResponse response;
    response.statusCode = 200;
    response.headers.add("Link", header);
    response.headers.add("Retry-After", header);
    if (const auto seconds = DownloadUtils::retryAfterSeconds(response); seconds && !(*seconds >= 0)) std::abort();
    (void)DownloadUtils::nextPageURL(response);

    const DownloadUtils::PageFetcher fetch = [&](const std::string&) { return std::make_pair(body, response); };
    const DownloadUtils::ListingLimits limits{64, 4096, 8};
    try {
        const auto files = DownloadUtils::listTree(
            "org/repo", "main", "", [](std::string_view, bool) { return true; }, fetch, limits);
        for (const RemoteFile& file : files) {
            if (!DownloadUtils::isStrictlyInside(file.path, "")) std::abort();
        }
    } catch (const std::exception&) {}
    return 0;
}
