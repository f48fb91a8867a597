#pragma once

#include "KorvaneAudioKit/Session/Finalizer.hpp"
#include "KorvaneAudioKit/Session/Wav.hpp"
#include "Platform/Media/AacFileWriter.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <vector>

namespace korvane::test {

// A lane file as a session leaves it: header for 0 samples, then the samples.
inline void writeLane(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto header = Wav::header(0);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    for (const auto sample : samples) {
        const auto value = static_cast<std::uint16_t>(sample);
        const char bytes[2] = {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
        out.write(bytes, 2);
    }
}

inline std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The samples after a lane file's header.
inline std::vector<std::int16_t> lanePayload(const std::filesystem::path& path) {
    const auto bytes = fileBytes(path);
    std::vector<std::int16_t> samples;
    for (std::size_t i = Wav::headerSize; i + 1 < bytes.size(); i += 2) {
        samples.push_back(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8));
    }
    return samples;
}

// Makes writes beyond `bytes` fail with EFBIG for as long as it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

// While it lives, the finaliser cuts its encodings as a long recording's
// would be cut, and with `full` the first write of an encoded file beyond
// its first 8 KiB fails with ENOSPC, as where the pieces' packet files took
// the output's room. One at a time.
class PiecesWithoutRoom {
public:
    explicit PiecesWithoutRoom(bool full = true) {
        cut_.workers = 4;
        cut_.pieceFrames = 16 * 1024;
        cut_.leadInFrames = 8 * 1024;
        refused() = 0;
        finalizer_detail::setPiecesForTesting(&cut_);
        platform::media_detail::setWriteFaultHookForTesting(full ? refuseOneOutputWrite : nullptr);
    }
    ~PiecesWithoutRoom() {
        finalizer_detail::setPiecesForTesting(nullptr);
        platform::media_detail::setWriteFaultHookForTesting(nullptr);
    }
    PiecesWithoutRoom(const PiecesWithoutRoom&) = delete;
    PiecesWithoutRoom& operator=(const PiecesWithoutRoom&) = delete;

    // How many writes were refused.
    int refusedWrites() const { return refused().load(); }

private:
    static std::atomic<int>& refused() {
        static std::atomic<int> count{0};
        return count;
    }
    static int refuseOneOutputWrite(bool output, std::uint64_t offset, std::size_t size) {
        if (!output || offset + size <= 8 * 1024 || refused() > 0) {
            return 0;
        }
        ++refused();
        return ENOSPC;
    }

    platform::AacPieces cut_;
};

}  // namespace korvane::test
