// The long-audio transcription: plan, decode on the pool, join at the
// seams, repair holes at the seams, assemble one result.
#include <algorithm>

#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

namespace sonvex {

// Turns the whole recording into one ASRResult along one of two paths. When dual-decode
// arbitration is configured, the model is of the v3 family and no mel chunk context is used, the
// work goes to transcribeWithDualDecodeArbitration on a single worker. Otherwise window starts are
// planned, a pool sized by the window count decodes them in parallel into per-window slots, and
// joinWindowTokens folds the decoded windows together seam by seam. Holes at the seams may then be
// repaired with the same workers, and assembleResult splits the tokens into parallel lists for the
// manager. The shared totalSamples member sets both the planning range and the reported duration.
ASRResult ChunkProcessor::process(AsrManager& asrManager, std::chrono::steady_clock::time_point startTime,
                                  const std::function<void(double)>& progress, std::optional<Language> language,
                                  std::stop_token stopToken) const {
    const ASRConfig& config = asrManager.config();
    // No more workers than there are windows to give them: a worker
    // nobody can use still costs its recogniser and its model storage.
    const auto workersFor = [&](std::size_t windows) {
        // The pool size is the configured concurrency (raised to at least 1) capped by the window
        // count (raised to at least 1): concurrency 4 with 2 windows gives 2 workers, and
        // concurrency 0 with 0 windows gives 1.
        const auto size =
            std::min<std::size_t>(static_cast<std::size_t>(std::max(config.parallelChunkConcurrency(), 1)),
                                  std::max<std::size_t>(windows, 1));
        std::optional<WorkerPool> pool = makeWorkerPool(asrManager, static_cast<int>(size));
        // If no pool can be made, the caller's own manager becomes the only worker, so decoding
        // still runs, just without parallelism.
        if (!pool) pool = WorkerPool{{&asrManager}, {}};
        return *pool;
    };

    const std::shared_ptr<const AsrModels> models = asrManager.models();
    const std::optional<AsrModelVersion> version =
        models ? std::optional<AsrModelVersion>(models->version) : std::nullopt;
    const bool v3Family = version && AsrModelVersions::isV3Family(*version);
    const bool usesMelChunkContext = asrManager.usesMelChunkContext();
    // Only tdtCtc110m decodes with one decoder layer; every other version, and a missing model,
    // uses two.
    const int decoderLayers = version == AsrModelVersion::tdtCtc110m ? 1 : 2;
    constexpr std::int64_t modelWindow = ASRConstants::maxModelSamples;

    if (config.dualDecodeArbitration() && !usesMelChunkContext && v3Family) {
        // The arbitration decodes on one recogniser.
        const WorkerPool pool = workersFor(1);
        return transcribeWithDualDecodeArbitration(asrManager, pool.workers, decoderLayers, modelWindow, startTime,
                                                   progress, language, std::move(stopToken));
    }

    const WindowGeometry geometry = windowGeometry(usesMelChunkContext, version);
    const bool useEncoderLadder = models && !models->encoderLadder.empty();
    // Pause-aware starts are used for v3 models without mel context and for any geometry with a
    // warm-up prefix; the rest get a plain grid one stride apart.
    const std::vector<ChunkStartDecision> starts =
        (v3Family && !usesMelChunkContext) || geometry.warmupPrefix > 0
            ? pauseAwareChunkStarts(geometry.window, geometry.stride, geometry.warmupPrefix > 0, useEncoderLadder,
                                    geometry.warmupPrefix)
            : fixedChunkStarts(geometry.stride);
    // Only v3 models and tdtJa stop planning at the trimmed end of speech and get an RMS
    // threshold; other models plan up to the last sample with no threshold.
    const bool trimmedEndPolicy = v3Family || version == AsrModelVersion::tdtJa;
    std::int64_t speechEnd = totalSamples;
    std::optional<float> threshold;
    if (trimmedEndPolicy) {
        speechEnd = trimmedSpeechEnd();
        threshold = speechRmsThreshold();
    }
    const WindowPlan plan = planWindows(starts, geometry, speechEnd, trimmedEndPolicy, useEncoderLadder);

    const WorkerPool pool = workersFor(plan.windows.size());
    const std::vector<AsrManager*>& workers = pool.workers;
    // One slot per planned window; the number of slots that end up holding a value decides below
    // whether there are seams to repair.
    WindowResults results(plan.windows.size());
    decodeWindowsInParallel(workers, plan, decoderLayers, version, threshold, language, progress, results, stopToken);

    std::vector<WindowToken> tokens =
        joinWindowTokens(asrManager, plan, results, version, config.seamTimingRealignment());
    const auto decodedWindows =
        std::count_if(results.begin(), results.end(), [](const auto& result) { return result.has_value(); });
    // Seam repair needs at least two decoded windows, more than one joined token and the
    // configured switch.
    if (decodedWindows >= 2) {
        if (tokens.size() > 1 && config.seamGapRepair()) {
            const auto repairVocabulary = asrManager.vocabulary();
            auto repairWordStarts =
                version == AsrModelVersion::tdtJa ? std::nullopt : wordStartTokenIds(*repairVocabulary);
            // The threshold from the trimmed-end policy is reused; models outside that policy
            // compute one only here.
            const float repairThreshold = threshold ? *threshold : speechRmsThreshold();
            const SeamGapSettings settings =
                seamGapSettings(config.seamGapRepairMinGapSeconds(), asrManager.encoderLadderSeconds(), v3Family,
                                repairThreshold, std::move(repairWordStarts), *repairVocabulary);
            tokens =
                repairSeamGaps(std::move(tokens), workers, decoderLayers, modelWindow, settings, language, stopToken);
        }
    }

    return assembleResult(asrManager, tokens, startTime);
}

// Drops undecoded slots first: with none it returns nothing, with one it only enforces monotonic
// timestamps and skips duplicate-word removal, and with more it folds each decoded window into the
// running result from left to right.
std::vector<WindowToken> ChunkProcessor::joinWindowTokens(const AsrManager& asrManager, const WindowPlan& plan,
                                                          const WindowResults& results,
                                                          std::optional<AsrModelVersion> version,
                                                          bool seamTimingRealignment) const {
    std::vector<const std::vector<WindowToken>*> decoded;
    for (const auto& result : results) {
        if (result) decoded.push_back(&*result);
    }
    if (decoded.empty()) return {};
    if (decoded.size() == 1) return enforceMonotonicTimestamps(*decoded.front());
    const auto vocabulary = asrManager.vocabulary();
    const auto wordStarts = version == AsrModelVersion::tdtJa ? std::nullopt : wordStartTokenIds(*vocabulary);
    const auto caseGroups = caseInsensitiveTokenGroups(*vocabulary);
    const auto punctuation = punctuationOnlyTokenIds(*vocabulary);
    std::vector<WindowToken> tokens = *decoded.front();
    for (std::size_t i = 1; i < decoded.size(); ++i) {
        // The windows' frames realign the seam's timing only when asked,
        // but always tell which audio both windows read.
        const SeamFrames frames{plan.frames[i - 1], plan.frames[i]};
        std::optional<SeamFrames> seam;
        if (seamTimingRealignment) seam = frames;
        tokens = mergeWindowTokens(tokens, *decoded[i], wordStarts, caseGroups, punctuation, seam, frames);
    }
    // Timestamps are made monotonic across all seams before duplicate words are looked for.
    return removeDuplicateWords(enforceMonotonicTimestamps(std::move(tokens)), *vocabulary);
}

ASRResult ChunkProcessor::assembleResult(const AsrManager& asrManager, const std::vector<WindowToken>& tokens,
                                         std::chrono::steady_clock::time_point startTime) const {
    // The four lists stay parallel: entry k of each belongs to token k, in joined order.
    TokenLists lists;
    for (const WindowToken& token : tokens) {
        lists.tokenIds.push_back(token.token);
        lists.timestamps.push_back(token.timestamp);
        lists.confidences.push_back(token.confidence);
        lists.durations.push_back(token.duration);
    }
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    // Duration is the full recording length in seconds, e.g. 480000 samples at 16000 Hz gives
    // 30.0, regardless of any trimmed speech end.
    const double duration = static_cast<double>(totalSamples) / static_cast<double>(asrManager.config().sampleRate());
    return asrManager.assembleResult(std::move(lists), duration, processingTime);
}

}  // namespace sonvex
