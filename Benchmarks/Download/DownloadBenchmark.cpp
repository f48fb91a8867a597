// Fetches one 512 MB file from a 127.0.0.1 server, alternately with
// `curl -o` and with the hub's resumable download, and prints the throughput
// of each and their ratio.
#include "SonvexAudio/Hub/StreamingDownload.hpp"
#include "Tests/Support/Http/LoopbackHttpServer.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

namespace {

double seconds(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = (argc > 1 ? std::stoull(argv[1]) : 512) * 1024 * 1024;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("korvane-bench-download-" + std::to_string(::getpid()));
    fs::create_directories(folder);

    sonvex::testing::LoopbackHttpServer server(64);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 4096) bytes[i] = static_cast<char>(i / 4096);
    server.serveFile("/file.bin", std::move(bytes));
    const std::string url = server.baseURL() + "/file.bin";

    double curlTotal = 0;
    double oursTotal = 0;
    const auto runCurl = [&] {
        const fs::path curlOut = folder / "curl.bin";
        const std::string command = "curl -s --noproxy '*' -o '" + curlOut.string() + "' '" + url + "'";
        const double time = seconds([&] {
            if (std::system(command.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
        });
        fs::remove(curlOut);
        return time;
    };
    const auto runOurs = [&] {
        const fs::path partial = folder / "ours.bin.partial";
        sonvex::HttpRequest request;
        request.url = url;
        sonvex::DownloadConfig config;
        const double time = seconds([&] {
            sonvex::DownloadUtils::resumableDownload(request, partial, folder / "ours.bin.partial.etag",
                                                     static_cast<std::int64_t>(size), "file.bin", 1, config,
                                                     sonvex::SessionConfiguration{}, {});
        });
        fs::remove(partial);
        return time;
    };
    for (int round = 0; round < rounds; ++round) {
        // Each side goes first every other round, so that neither always
        // meets the other's freshly removed file still being written back.
        double curlTime = 0;
        double oursTime = 0;
        if (round % 2 == 0) {
            curlTime = runCurl();
            oursTime = runOurs();
        } else {
            oursTime = runOurs();
            curlTime = runCurl();
        }
        curlTotal += curlTime;
        oursTotal += oursTime;
        const double mb = static_cast<double>(size) / (1024.0 * 1024.0);
        std::printf("round %d: curl -o %.0f MB/s, hub %.0f MB/s\n", round + 1, mb / curlTime, mb / oursTime);
    }
    const double mb = static_cast<double>(size) * rounds / (1024.0 * 1024.0);
    std::printf("total: curl -o %.0f MB/s, hub %.0f MB/s, hub/curl %.0f%%\n", mb / curlTotal, mb / oursTotal,
                100.0 * curlTotal / oursTotal);
    fs::remove_all(folder);
    return 0;
}
