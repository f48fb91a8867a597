#pragma once

#include "Platform/Dispatch/UnfairLock.hpp"
#include "SonvexAudio/Hub/DownloadProgress.hpp"

#include <cstdint>
#include <map>

namespace sonvex {

// A caller's progress callback and the share of the caller's whole progress
// that a download covers.
struct ProgressReporter {
    ProgressHandler handler;
    double downloadPhaseWeight = 1.0;
};

// One progress for all file tasks of a download that fetches several files
// at once. Any task may record at any time; the reported fraction never goes
// down, even when a retried file starts again from fewer bytes. The handler
// is called with the lock held, so it must return quickly and must not call
// back into the same object.
class ConcurrentProgress {
public:
    // `totalBytes`: the files' published sizes summed, unknown sizes as 0.
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles);

    // Bytes received so far by the unfinished file with this key. Ignored
    // when no file size is known.
    void recordInFlight(std::int64_t bytes, int file);
    // The file with this key has finished; `size` is its published size.
    void recordFinished(int file, std::int64_t size);

    std::int64_t totalBytes() const noexcept { return totalBytes_; }
    int totalFiles() const noexcept { return totalFiles_; }

private:
    struct Counters {
        std::map<int, std::int64_t> inFlightBytes;
        std::int64_t completedBytes = 0;
        int completedFiles = 0;
        double maxFraction = 0;
    };

    void report();  // with the lock held

    platform::UnfairLock lock_;
    Counters state_;
    const ProgressReporter reporter_;
    const std::int64_t totalBytes_;
    const int totalFiles_;
};

namespace DownloadUtils {

// Progress of the current file of a one-file-at-a-time download: `bytes`
// written of this file, after `completedFiles` files with `completedBytes`
// bytes. Nothing when no size is known or there is no handler. Unlike
// ConcurrentProgress it may report a smaller value when a file restarts.
void reportFileProgress(std::int64_t bytes, const ProgressHandler& handler, double weight, std::int64_t completedBytes,
                        std::int64_t totalBytes, int completedFiles, int totalFiles);

}  // namespace DownloadUtils
}  // namespace sonvex
