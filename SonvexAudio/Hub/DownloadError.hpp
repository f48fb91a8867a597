#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace sonvex {

// The model hub's error. what() is the case's fixed message; the case and its
// fields are available through value() or as<Case>().
class DownloadError : public std::runtime_error {
public:
    // HTTP 429 or 503 from the listing or a file request.
    struct RateLimited {
        int statusCode = 0;
        std::string message;
    };
    // A file request that failed otherwise.
    struct DownloadFailed {
        std::string path;
        std::exception_ptr underlying;
    };
    // A required entry still absent at the end of a repository download.
    struct ModelNotFound {
        std::string path;
    };
    // A listing page that is HTML instead of JSON.
    struct HtmlErrorResponse {
        std::string path;
        std::string snippet;
    };
    // A downloaded file refused before it reached the cache.
    struct InvalidArtifact {
        std::string path;
        std::string reason;
    };
    // The stall watchdog gave up on a transfer.
    struct Stalled {
        std::string path;
        double window = 0;
    };
    // A network operation attempted while offline mode is on.
    struct NetworkDisabled {
        std::string operation;
    };
    // Required entries missing from the cache while offline mode is on.
    struct ModelMissing {
        std::string repo;
        std::vector<std::string> missing;
    };
    // A response that is not HTTP, or a listing that is not a list of objects.
    struct InvalidResponse {};

    using Case = std::variant<RateLimited, DownloadFailed, ModelNotFound, HtmlErrorResponse, InvalidArtifact, Stalled,
                              NetworkDisabled, ModelMissing, InvalidResponse>;

    explicit DownloadError(Case value);

    static DownloadError rateLimited(int statusCode, std::string message);
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError stalled(std::string path, double window);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();

    const Case& value() const noexcept { return value_; }
    template <typename T>
    const T* as() const noexcept {
        return std::get_if<T>(&value_);
    }
    std::string errorDescription() const { return what(); }

    // The message of a case, as what() returns it.
    static std::string describe(const Case& value);

private:
    Case value_;
};

// Adopted by a model family's error type when some of its failures lie
// outside the model cache: a load that fails with preservesModelCache() true
// keeps the cache instead of deleting it and fetching it again.
class ModelCachePreservingError {
public:
    virtual ~ModelCachePreservingError() = default;
    virtual bool preservesModelCache() const = 0;
};

}  // namespace sonvex
