#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>

namespace sonvex {

class AppLogger;
class HttpSession;

// Fetches one auxiliary asset (a file or a blob of bytes) from a full address
// and stores it where the caller says. Unlike the repository downloads there
// is no listing, revision marker, resume, retry, offline-mode check or token:
// one request, checked and stored. The caller supplies the session and the
// logger; nothing is kept between calls, and any thread may call.
namespace AssetDownloader {

// Stores the fetched bytes at the destination.
using DataWriter = std::function<void(const std::string& data, const std::filesystem::path& destination)>;
// Moves the fetched temporary file to the destination.
using FileMover =
    std::function<void(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination)>;

// The asset is fetched into memory and handed to the writer.
struct DataTransfer {
    DataWriter write;
};
// The asset is streamed into a temporary file and handed to the mover.
struct FileTransfer {
    FileMover move;
};
using TransferMode = std::variant<DataTransfer, FileTransfer>;

// Writes the bytes atomically: a temporary file beside the destination,
// renamed over it. Throws std::system_error.
void defaultDataWriter(const std::string& data, const std::filesystem::path& destination);
// Removes whatever is at the destination, then moves the temporary file
// there (copying when it lies on another file system, so that a failure
// never leaves part of a file behind). Throws std::filesystem::filesystem_error.
void defaultFileMover(const std::filesystem::path& temporaryFile, const std::filesystem::path& destination);

struct Descriptor {
    // Human-readable name of the asset, used in log lines and errors.
    std::string description;
    std::string remoteURL;
    std::filesystem::path destinationURL;
    // When true, an existing file at the destination is taken as is.
    bool skipIfExists = false;
    TransferMode transferMode = DataTransfer{defaultDataWriter};
};

// A response that is not an HTTP success.
class Error : public std::runtime_error {
public:
    enum class Kind { invalidResponse };

    // `statusCode` is -1 when the response was not an HTTP response.
    static Error invalidResponse(std::string description, int statusCode);

    Kind kind() const noexcept { return kind_; }
    const std::string& description() const noexcept { return description_; }
    int statusCode() const noexcept { return statusCode_; }

private:
    Error(Kind kind, std::string description, int statusCode);

    Kind kind_;
    std::string description_;
    int statusCode_;
};

// Makes the asset present at descriptor.destinationURL and returns that path.
// With skipIfExists and something already there, returns at once without a
// request. Otherwise creates the destination's folder, fetches remoteURL and
// hands the body to the transfer mode. A status outside 200...299, or an
// answer that is not HTTP ("file:" addresses are read), is Error and
// leaves the destination untouched. Errors of the session (a stop request
// ends the transfer with the cancelled error), the file system and the
// mode's function are thrown as they come.
std::filesystem::path ensure(const Descriptor& descriptor, HttpSession& session, const AppLogger& logger,
                             std::stop_token stopToken = {});

// The body of `url`, which must answer with an HTTP success; else Error.
std::string fetchData(const std::string& url, const std::string& description, HttpSession& session,
                      const AppLogger& logger, std::stop_token stopToken = {});

}  // namespace AssetDownloader
}  // namespace sonvex
