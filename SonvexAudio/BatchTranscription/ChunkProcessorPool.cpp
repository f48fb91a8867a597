#include <algorithm>
#include <deque>

#include "Platform/Dispatch/TaskGroup.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"

namespace sonvex {

void ChunkProcessor::scheduleWindows(const WindowPlan& plan, std::size_t workerCount, const WindowDecode& decode,
                                     const ProgressCallback& progress, const WindowFinished& finished,
                                     WindowResults& results, std::stop_token stopToken) const {
    if (results.size() < plan.windows.size()) results.resize(plan.windows.size());
    // Leaving this scope on an error cancels the windows in flight and
    // waits for them.
    platform::TaskGroup<TaskResult> group(stopToken);
    std::deque<std::size_t> idle;
    for (std::size_t worker = 0; worker < std::max<std::size_t>(workerCount, 1); ++worker) idle.push_back(worker);

    const auto collectOne = [&] {
        TaskResult result = *group.next();
        const auto index = static_cast<std::size_t>(result.index);
        if (index < results.size()) results[index] = result.tokens;
        idle.push_back(result.workerIndex);
        if (finished) {
            try {
                finished(result);
            } catch (...) {
                // A window handler cannot fail the transcription.
            }
        }
    };
    const auto throwIfCancelled = [&stopToken] {
        if (stopToken.stop_requested()) throw platform::CancellationError();
    };

    for (const PlannedWindow& window : plan.windows) {
        throwIfCancelled();
        std::vector<float> samples = readSamples(window.readStart(), window.audioEnd - window.readStart());
        if (idle.empty() && group.inFlight() > 0) collectOne();
        if (idle.empty()) idle.push_back(0);
        const std::size_t worker = idle.front();
        idle.pop_front();
        group.addTask([&decode, window, worker, samples = std::move(samples)](std::stop_token token) mutable {
            return decode(window, std::move(samples), worker, token);
        });
        if (progress && !window.isLastChunk && totalSamples > 0) {
            const double fraction = static_cast<double>(window.chunkEnd) / static_cast<double>(totalSamples);
            try {
                progress(std::min(std::max(fraction, 0.0), 1.0));
            } catch (...) {
                // Progress reports cannot fail the transcription.
            }
        }
        // The next window's audio is read only once a worker is free.
        if (idle.empty() && group.inFlight() > 0) collectOne();
    }
    while (group.inFlight() >= 1) {
        throwIfCancelled();
        collectOne();
    }
}

}  // namespace sonvex
