#include <algorithm>
#include <deque>

#include "Platform/Dispatch/TaskGroup.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

namespace sonvex {

std::optional<ChunkProcessor::WorkerPool> ChunkProcessor::makeWorkerPool(AsrManager& primary, int size) const {
    if (size < 1) return std::nullopt;
    WorkerPool pool;
    pool.workers.push_back(&primary);
    if (size == 1) return pool;
    // The primary keeps its extra workers from pool to pool; they share its
    // loaded models: nothing is loaded or compiled again.
    pool.owned = primary.poolWorkers(static_cast<std::size_t>(size - 1));
    if (pool.owned.empty()) return std::nullopt;
    for (const auto& worker : pool.owned) pool.workers.push_back(worker.get());
    logger.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.workers.size()));
    return pool;
}

void ChunkProcessor::decodeWindowsInParallel(const std::vector<AsrManager*>& workers, const WindowPlan& plan,
                                             int decoderLayers, std::optional<AsrModelVersion> modelVersion,
                                             std::optional<float> speechRmsThreshold, std::optional<Language> language,
                                             const ProgressCallback& progress, WindowResults& results,
                                             std::stop_token stopToken) const {
    const WindowDecode decode = [&](const PlannedWindow& window, std::vector<float> samples, std::size_t workerIndex,
                                    std::stop_token token) {
        // The window's models write their outputs over its samples, so an
        // empty-decode retry reads the window again, on the worker's thread
        // and maybe while the next window is read (the sources in use, in
        // memory, mapped or behind a lock, all read safely from several
        // threads at once).
        const WindowReader readAgain = [this, &window] {
            return readSamples(window.readStart(), window.audioEnd - window.readStart(), ASRConstants::maxModelSamples);
        };
        return transcribeChunk(window, std::move(samples), *workers.at(workerIndex), workerIndex, decoderLayers,
                               modelVersion, speechRmsThreshold, language, ASRConstants::maxModelSamples,
                               std::move(token), readAgain);
    };
    AsrManager& primary = *workers.at(0);
    const WindowFinished finished = [&](const TaskResult& result) {
        const AsrManager::WindowHandler handler = primary.windowHandler();
        if (!handler) return;
        const auto index = static_cast<std::size_t>(result.index);
        const WindowFrames frames = index < plan.frames.size() ? plan.frames[index] : WindowFrames{};
        std::vector<std::int64_t> ids;
        ids.reserve(result.tokens.size());
        for (const WindowToken& token : result.tokens) ids.push_back(token.token);
        handler({static_cast<int>(result.index), static_cast<int>(plan.windows.size()),
                 static_cast<double>(frames.decodeStart) * ASRConstants::secondsPerEncoderFrame,
                 static_cast<double>(frames.end) * ASRConstants::secondsPerEncoderFrame,
                 primary.convertTokensToText(ids)});
    };
    scheduleWindows(plan, workers.size(), decode, progress, finished, results, std::move(stopToken));
}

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
        std::vector<float> samples =
            readSamples(window.readStart(), window.audioEnd - window.readStart(), ASRConstants::maxModelSamples);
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
