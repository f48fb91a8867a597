// Fetches one large file (512 MB by default) from a 127.0.0.1 server, in
// turn with `curl -o` followed by `openssl dgst -sha256` (the same guarantee
// as the hub's check, with the same library's fastest digest), with the hub's
// resumable download checking the listed SHA-256, and with the hub's download
// without a listed digest; the order rotates from round to round. Prints the
// throughput of each round, the medians and the ratios of the times; `curl -o`
// alone and one SHA-256 pass over the finished file alone are shown beside
// them: with the digest taken while the file arrives, the larger of that pass
// and the hub's download without a digest is what the hub with its digest can
// come down to. The pass is timed over the file the hub fetched without a
// digest, on the same cores, twice: as `openssl dgst -sha256`, and in this
// process through OpenSSL's library in 1 MiB reads, as the hub digests (the
// command line's smaller reads and its start make it the slower of the two).
// Each file is removed after its round, so every round writes a fresh file.
//
//   DownloadBenchmark [MB] [rounds] [thread|process]
//
// "process" (the default) serves from a child process of its own, so the
// server's copying does not share this process with the hub's; "thread"
// serves from a thread of this process.
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/StreamingDownload.hpp"
#include "Tests/Support/Http/LoopbackHttpServer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double seconds(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string fileBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>(i / 4096);
    return bytes;
}

// The server, in this process or in a child that lives until this process
// closes the pipe to it.
class Server {
public:
    Server(std::size_t size, int rounds, bool ownProcess) {
        // One connection for each side of each round, and a few to spare.
        const std::size_t connections = static_cast<std::size_t>(4 * rounds + 8);
        if (!ownProcess) {
            local_ = std::make_unique<sonvex::testing::LoopbackHttpServer>(connections);
            local_->serveFile("/file.bin", fileBytes(size));
            port_ = local_->port();
            return;
        }
        int toParent[2];
        int toChild[2];
        if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) std::abort();
        child_ = ::fork();
        if (child_ < 0) std::abort();
        if (child_ == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            {
                sonvex::testing::LoopbackHttpServer server(connections);
                server.serveFile("/file.bin", fileBytes(size));
                const std::uint16_t port = server.port();
                if (::write(toParent[1], &port, sizeof port) != sizeof port) ::_exit(1);
                char byte;
                while (::read(toChild[0], &byte, 1) > 0) {}
            }
            ::_exit(0);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        keepAlive_ = toChild[1];
        if (::read(toParent[0], &port_, sizeof port_) != sizeof port_) {
            std::fprintf(stderr, "the server process did not start\n");
            std::exit(1);
        }
        ::close(toParent[0]);
    }
    ~Server() {
        if (child_ > 0) {
            ::close(keepAlive_);
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file.bin"; }

private:
    std::unique_ptr<sonvex::testing::LoopbackHttpServer> local_;
    pid_t child_ = -1;
    int keepAlive_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = (argc > 1 ? std::stoull(argv[1]) : 512) * 1024 * 1024;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    const std::string mode = argc > 3 ? argv[3] : "process";
    if (mode != "process" && mode != "thread") {
        std::fprintf(stderr, "usage: DownloadBenchmark [MB] [rounds] [thread|process]\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("korvane-bench-download-" + std::to_string(::getpid()));
    fs::create_directories(folder);

    // Started before anything else, so that the child forks a process with
    // no other threads.
    const Server server(size, rounds, mode == "process");
    const std::string url = server.url();

    const std::string expected = fileBytes(size);
    std::string digest;
    {
        const fs::path reference = folder / "reference.bin";
        std::ofstream(reference, std::ios::binary) << expected;
        digest = *sonvex::DownloadUtils::sha256Hex(reference);
        fs::remove(reference);
    }
    bool identical = true;
    std::vector<double> curlAloneTimes;
    std::vector<double> digestPassTimes;
    std::vector<double> libraryPassTimes;
    const auto runCurl = [&] {
        const fs::path curlOut = folder / "curl.bin";
        const std::string command = "curl -s --noproxy '*' -o '" + curlOut.string() + "' '" + url + "'";
        const std::string check = "openssl dgst -sha256 -r '" + curlOut.string() + "' | grep -q '^" + digest + " '";
        double alone = 0;
        const double time = seconds([&] {
            alone = seconds([&] {
                if (std::system(command.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
            });
            if (std::system(check.c_str()) != 0) std::fprintf(stderr, "openssl dgst: digest differs\n");
        });
        curlAloneTimes.push_back(alone);
        fs::remove(curlOut);
        return time;
    };
    const auto runOurs = [&](bool withDigest) {
        const fs::path partial = folder / "ours.bin.partial";
        sonvex::HttpRequest request;
        request.url = url;
        sonvex::DownloadConfig config;
        std::optional<sonvex::RemoteFile::ContentID> listed;
        if (withDigest) listed = sonvex::RemoteFile::LfsSHA256{digest};
        const double time = seconds([&] {
            sonvex::DownloadUtils::resumableDownload(request, partial, folder / "ours.bin.partial.etag",
                                                     static_cast<std::int64_t>(size), "file.bin", 1, config,
                                                     sonvex::SessionConfiguration{}, {}, {}, listed);
        });
        if (!withDigest) {
            // One SHA-256 pass over the finished file alone, both ways.
            const std::string check = "openssl dgst -sha256 -r '" + partial.string() + "' | grep -q '^" + digest + " '";
            digestPassTimes.push_back(seconds([&] {
                if (std::system(check.c_str()) != 0) std::fprintf(stderr, "openssl dgst: digest differs\n");
            }));
            libraryPassTimes.push_back(seconds([&] {
                if (sonvex::DownloadUtils::sha256Hex(partial) != digest) std::fprintf(stderr, "digest differs\n");
            }));
        }
        // Outside the timing: the file must hold the served bytes exactly.
        std::ifstream in(partial, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (written != expected) identical = false;
        fs::remove(partial);
        return time;
    };

    const double mb = static_cast<double>(size) / (1024.0 * 1024.0);
    std::printf("%.0f MB from a server in %s, %d rounds\n", mb,
                mode == "process" ? "its own process" : "a thread of this process", rounds);
    std::vector<double> curlTimes;
    std::vector<double> oursTimes;
    std::vector<double> plainTimes;
    const std::function<void()> sides[] = {
        [&] { curlTimes.push_back(runCurl()); },
        [&] { oursTimes.push_back(runOurs(true)); },
        [&] { plainTimes.push_back(runOurs(false)); },
    };
    for (int round = 0; round < rounds; ++round) {
        // Each side goes first in turn, so that none always meets another's
        // freshly removed file still being written back.
        for (std::size_t i = 0; i < std::size(sides); ++i)
            sides[(static_cast<std::size_t>(round) + i) % std::size(sides)]();
        std::printf(
            "round %d: curl -o + openssl dgst %.0f MB/s (curl -o alone %.0f MB/s, one SHA-256 pass alone %.0f MB/s, "
            "in process %.0f MB/s), hub with digest %.0f MB/s, hub without digest %.0f MB/s\n",
            round + 1, mb / curlTimes.back(), mb / curlAloneTimes.back(), mb / digestPassTimes.back(),
            mb / libraryPassTimes.back(), mb / oursTimes.back(), mb / plainTimes.back());
    }
    const double curlMedian = median(curlTimes);
    const double oursMedian = median(oursTimes);
    const double plainMedian = median(plainTimes);
    const double passMedian = median(digestPassTimes);
    const double libraryMedian = median(libraryPassTimes);
    std::printf(
        "median: curl -o + openssl dgst %.0f MB/s (%.2f s), hub with digest %.0f MB/s (%.2f s), hub without digest "
        "%.0f MB/s (%.2f s); curl -o alone %.0f MB/s; one SHA-256 pass alone: openssl dgst %.0f MB/s (%.2f s), in "
        "process %.0f MB/s (%.2f s)\n",
        mb / curlMedian, curlMedian, mb / oursMedian, oursMedian, mb / plainMedian, plainMedian,
        mb / median(curlAloneTimes), mb / passMedian, passMedian, mb / libraryMedian, libraryMedian);
    std::printf(
        "time of the hub with digest: %.2fx curl -o + openssl dgst, %.2fx the hub without digest; %.2fx the larger "
        "of the hub without digest and one openssl dgst pass, %.2fx the larger of it and one pass in process\n",
        oursMedian / curlMedian, oursMedian / plainMedian, oursMedian / std::max(plainMedian, passMedian),
        oursMedian / std::max(plainMedian, libraryMedian));
    std::printf("hub downloads byte-identical to the served file: %s\n", identical ? "yes" : "NO");
    fs::remove_all(folder);
    return identical ? 0 : 1;
}
