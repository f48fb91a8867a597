/*
 * Merges the byte counts of concurrently running file tasks into one progress value.
 * recordInFlight and recordFinished update shared counters under lock_, and then report recomputes
 * the fraction, scales it by the reporter's weight and calls the handler. maxFraction only ever
 * rises, so a task restarting from fewer bytes never moves the reported value back.
 * reportFileProgress is the lock-free variant for downloads that fetch one file at a time.
 */
#include "SonvexAudio/Hub/ConcurrentProgress.hpp"

#include <algorithm>
#include <mutex>

namespace sonvex {

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

void ConcurrentProgress::recordInFlight(std::int64_t bytes, int file) {
    // With no known size, report counts files rather than bytes, so a byte update would change
    // nothing; returning early also skips taking the lock.
    if (totalBytes_ < 1) return;
    std::lock_guard guard(lock_);
    // Overwrites the file's earlier count instead of adding to it, so a retry that restarts at 0
    // lowers the sum but not the reported value.
    state_.inFlightBytes[file] = bytes;
    report();
}

void ConcurrentProgress::recordFinished(int file, std::int64_t size) {
    std::lock_guard guard(lock_);
    state_.inFlightBytes.erase(file);
    // A negative published size counts as 0.
    state_.completedBytes += std::max<std::int64_t>(size, 0);
    state_.completedFiles += 1;
    report();
}

void ConcurrentProgress::report() {
    std::int64_t inFlight = 0;
    // Example: totalBytes 1000, completedBytes 400 and in-flight counts {1: 200, 2: 100} give 0.7,
    // reported as 0.35 with weight 0.5.
    for (const auto& [key, bytes] : state_.inFlightBytes) inFlight += bytes;
    // With no files at all, the download counts as complete.
    double fraction = 1;
    if (totalFiles_ > 0) {
        if (totalBytes_ < 1) {
            fraction = static_cast<double>(state_.completedFiles) / static_cast<double>(totalFiles_);
        } else {
            fraction = static_cast<double>(state_.completedBytes + inFlight) / static_cast<double>(totalBytes_);
        }
    }
    // Capped at 1 for when the published sizes undercount the bytes received.
    fraction = std::min(fraction, 1.0);
    const double candidate = reporter_.downloadPhaseWeight * fraction;
    if (state_.maxFraction <= candidate) state_.maxFraction = candidate;
    if (reporter_.handler) {
        reporter_.handler(
            DownloadProgress{state_.maxFraction, DownloadPhase::downloading(state_.completedFiles, totalFiles_)});
    }
}

void DownloadUtils::reportFileProgress(std::int64_t bytes, const ProgressHandler& handler, double weight,
                                       std::int64_t completedBytes, std::int64_t totalBytes, int completedFiles,
                                       int totalFiles) {
    if (totalBytes < 1 || !handler) return;
    double fraction = 1;
    // With no files the fraction stays 1; no maximum is kept here, so consecutive calls may report
    // a lower value.
    if (totalFiles >= 1) {
        fraction = std::min(static_cast<double>(completedBytes + bytes) / static_cast<double>(totalBytes), 1.0);
    }
    handler(DownloadProgress{weight * fraction, DownloadPhase::downloading(completedFiles, totalFiles)});
}

}  // namespace sonvex
