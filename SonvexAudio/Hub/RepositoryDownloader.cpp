#include "SonvexAudio/Hub/RepositoryDownloader.hpp"

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"

namespace sonvex {
namespace {

[[noreturn]] void failOffline(std::string path) {
    throw DownloadError::downloadFailed(
        std::move(path), std::make_exception_ptr(platform::urlError(platform::URLErrorCode::notConnectedToInternet)));
}

}  // namespace

void UnavailableRepositoryDownloader::downloadRepo(Repo repo, const std::filesystem::path&,
                                                   const std::optional<std::string>&, const ModelFileSet&,
                                                   const DownloadConfig&, const ProgressHandler&, std::stop_token) {
    failOffline(folderName(repo));
}

// This never returns a list. failOffline is [[noreturn]], which lets this non-void function end
// without a return statement.
std::vector<RemoteFile> UnavailableRepositoryDownloader::listTree(const std::string& repo, const std::string&,
                                                                  const std::string& subPath,
                                                                  const DownloadUtils::ListingFilter&,
                                                                  std::stop_token) {
    // The root listing reports just the repository. Otherwise the repository and sub-path are
    // joined with "/", so "org/model" with "weights" gives "org/model/weights".
    failOffline(subPath.empty() ? repo : repo + "/" + subPath);
}

}  // namespace sonvex
