// The dual-decode window run: three window plans are probed on the first
// seams, one is kept, and its windows are decoded one after another on one
// recogniser, each from a fresh decoder state.
#include <cmath>
#include <limits>

#include "Platform/Json/FloatFormat.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

namespace sonvex {

namespace {

// Transcribes a recording by choosing one of three window plans on its first seams, then decoding
// every window one after another on a single recogniser. Plan A puts starts at pauses, plan B does
// the same but reads a warm-up prefix before later windows, and plan C is a fixed grid one stride
// apart. The first window is decoded once. Up to maxProbeSeams further windows are then decoded
// under each plan, and judgeWindowPlans picks one from token counts, mean confidence and how well
// C agrees with A. decodeWindowBounds derives all window geometry, so planning, decoding, seam
// frames and notifications agree on what each window reads.
constexpr std::int64_t frame = ChunkProcessor::frameSamples;
using Thresholds = ChunkProcessor::DualDecodeThresholds;
// The warm-up prefix in samples is a fixed number of frames times the samples per frame.
constexpr std::int64_t warmupPrefixSamples = Thresholds::warmupPrefixFrames * frame;

// Checked before each probe and each remaining window, so a stop ends the run between decodes by
// throwing CancellationError.
void throwIfCancelled(const std::stop_token& stopToken) {
    if (stopToken.stop_requested()) throw platform::CancellationError();
}

// A plan's warm-up prefix for window `index`.
std::int64_t planContext(const std::vector<ChunkProcessor::ChunkStartDecision>& plan, std::size_t index,
                         bool allowsWarmupPrefix) {
    const auto& decision = plan[index];
    // Window 0 never gets a prefix, nor does a window of a plan without warm-up or one whose
    // decision did not ask for it; the prefix is capped by the start, so a window starting 2000
    // samples in reads at most 2000 samples before it.
    if (index < 1 || !allowsWarmupPrefix || !decision.useWarmupPrefix) return 0;
    return std::min(warmupPrefixSamples, decision.start);
}

struct PlanFigures {
    std::int64_t count = 0;
    float sum = 0;
};

PlanFigures figuresOf(const ChunkProcessor::ProbeLists& lists) {
    PlanFigures figures;
    for (const auto& list : lists) {
        for (const WindowToken& token : list) {
            ++figures.count;
            figures.sum += token.confidence;
        }
    }
    return figures;
}

float meanConfidence(const PlanFigures& figures) {
    // An empty plan scores negative infinity, below any real mean confidence.
    if (figures.count < 1) return -std::numeric_limits<float>::infinity();
    return figures.sum / static_cast<float>(figures.count);
}

}  // namespace

char ChunkProcessor::windowPlanLetter(WindowPlanChoice choice) {
    switch (choice) {
        case WindowPlanChoice::pauseAware:
            return 'A';
        case WindowPlanChoice::pauseAwareWithWarmup:
            return 'B';
        case WindowPlanChoice::uniform:
            return 'C';
    }
    return 'A';
}

// Returns the read start, read end, nominal end, warm-up used and whether the window is last. The
// warm-up is clamped to between 0 and start, and the span after it is the window minus the
// warm-up, but never less than one frame.
ChunkProcessor::DecodeWindowBounds ChunkProcessor::decodeWindowBounds(std::int64_t start, std::int64_t windowSamples,
                                                                      std::int64_t contextSamples,
                                                                      std::int64_t audioEnd) const {
    // Never read before the recording's first sample.
    std::int64_t warmup = std::clamp<std::int64_t>(contextSamples, 0, std::max<std::int64_t>(start, 0));
    std::int64_t span = std::max(windowSamples - warmup, frame);
    // Reads never go past the trimmed speech end nor past the recording.
    const std::int64_t limit = std::min(totalSamples, audioEnd);
    bool reachedBack = false;
    // A window whose span reaches the recording end reaches back if it does not start at 0 and
    // audio remains before the limit. Extra is the unused window length in whole frames, and the
    // warm-up grows to it, capped by the start rounded down to frames. In frames, a 100-frame
    // window at 950 of 1000 gets extra 50 and reads frames 900 to 1000.
    if (start + span >= totalSamples && start >= 1 && limit - start > 0) {
        reachedBack = true;
        const std::int64_t extra = (windowSamples - (limit - start)) / frame * frame;
        if (extra >= 1) warmup = std::max(warmup, std::min(extra, start / frame * frame));
    }
    // Recomputed because the warm-up may have grown; in that example the span drops to 50 frames
    // and the end lands on frame 1000.
    span = std::max(windowSamples - warmup, frame);
    const std::int64_t end = start + span;
    // A window that reached back stays the last one although its shorter
    // span may stop short of trailing silence: it holds the speech end, and
    // a last word whose duration reaches that end is only emitted by the
    // tail flush.
    const bool isLast = end >= totalSamples || reachedBack;
    // Only the last window is cut at the limit; earlier windows read to their nominal end.
    const std::int64_t upper = isLast ? limit : end;
    return {start - warmup, upper, end, warmup, isLast};
}

std::vector<WindowToken> ChunkProcessor::decodeWindow(std::int64_t start, std::int64_t windowSamples,
                                                      std::int64_t contextSamples, std::int64_t audioEnd,
                                                      AsrManager& asrManager, int decoderLayers,
                                                      std::int64_t paddedLength, std::optional<Language> language,
                                                      std::stop_token stopToken) const {
    const DecodeWindowBounds bounds = decodeWindowBounds(start, windowSamples, contextSamples, audioEnd);
    // A start at or past the read end, such as a start beyond the trimmed speech end, yields no
    // tokens and no decode.
    if (start >= bounds.upper) return {};
    std::vector<float> samples = readSamples(bounds.readStart, bounds.upper - bounds.readStart, paddedLength);
    // A state that cannot be allocated fails the window, and the run.
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    const auto realCount = static_cast<std::int64_t>(samples.size());
    // The input is zero-padded to paddedLength, while realCount keeps the true length; the frame
    // count passed on is realCount rounded up to whole frames, so 2.5 frames of samples give 3.
    if (realCount < paddedLength) samples.resize(static_cast<std::size_t>(paddedLength), 0.0f);

    TdtDecodeOptions options;
    options.isLastChunk = bounds.isLast;
    // The read start in frames places the window's timestamps on the recording's frame axis.
    options.globalFrameOffset = bounds.readStart / frame;
    options.language = language;
    // Only a window read with a warm-up passes its nominal start frame as acceptanceBound and
    // overrides the start frame to 0; other windows keep the default options.
    if (bounds.warmup >= 1) {
        options.acceptanceBound = start / frame;
        options.startFrameOverride = 0;
    }
    options.stopToken = std::move(stopToken);
    const WindowDecodeResult decoded =
        asrManager.decodeWindowWithRecovery(samples, realCount, (realCount + frame - 1) / frame, state, options);
    return windowTokens(decoded.hypothesis, decoded.encoderSequenceLength);
}

// Appends starts one step apart, with the step being the stride but at least one frame. It stops
// when decodeWindowBounds marks the latest window last or when the next start would reach the
// recording end. Appended starts ask for no warm-up, and an empty plan comes back unchanged.
std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::completedPlan(std::vector<ChunkStartDecision> plan,
                                                                              std::int64_t stride,
                                                                              bool allowsWarmupPrefix,
                                                                              std::int64_t audioEnd) const {
    // The pause search stops once its nominal grid passes the end of the
    // audio; a last start it moved back into a pause leaves the audio after
    // that window unread. Further starts a stride apart follow until a
    // window is the last, as planned windows do.
    const std::int64_t step = std::max<std::int64_t>(stride, frame);
    while (!plan.empty()) {
        const std::size_t last = plan.size() - 1;
        const std::int64_t start = plan[last].start;
        if (decodeWindowBounds(start, dualDecodeWindowSamples, planContext(plan, last, allowsWarmupPrefix), audioEnd)
                .isLast)
            break;
        if (start + step >= totalSamples) break;
        plan.push_back({start + step, false, false});
    }
    return plan;
}

// One debug line with each plan's token count and mean confidence, the B and C token counts
// relative to A, C's agreement with A, and the chosen letter.
std::string ChunkProcessor::WindowPlanJudgement::description() const {
    using platform::formatFloat;
    return "[dual-decode probe] A=(n=" + std::to_string(countA) + ", conf=" + formatFloat(confidenceA) +
           ") B=(n=" + std::to_string(countB) + ", conf=" + formatFloat(confidenceB) +
           ") C=(n=" + std::to_string(countC) + ", conf=" + formatFloat(confidenceC) + ") B/A=" + formatFloat(ratioB) +
           " C/A=" + formatFloat(ratioC) + " C-agree=" + formatFloat(agreement) + " -> " + windowPlanLetter(choice);
}

// Ratios and agreement are set only when plan A produced tokens. Agreement is the share of A's
// tokens that have a token with the same id in the same window of C, within half the overlap in
// encoder frames; an overlap of 25 frames gives a tolerance of 12.
ChunkProcessor::WindowPlanJudgement ChunkProcessor::judgeWindowPlans(const ProbeLists& planA, const ProbeLists& planB,
                                                                     const ProbeLists& planC) const {
    const PlanFigures a = figuresOf(planA);
    const PlanFigures b = figuresOf(planB);
    const PlanFigures c = figuresOf(planC);
    WindowPlanJudgement judgement;
    judgement.countA = a.count;
    judgement.countB = b.count;
    judgement.countC = c.count;
    judgement.confidenceA = meanConfidence(a);
    judgement.confidenceB = meanConfidence(b);
    judgement.confidenceC = meanConfidence(c);
    if (a.count >= 1) {
        judgement.ratioB = static_cast<float>(b.count) / static_cast<float>(a.count);
        judgement.ratioC = static_cast<float>(c.count) / static_cast<float>(a.count);
        const auto half = static_cast<std::int64_t>(overlapSeconds / ASRConstants::secondsPerEncoderFrame) / 2;
        std::int64_t agreeing = 0;
        for (std::size_t window = 0; window < planA.size(); ++window) {
            const std::vector<WindowToken> none;
            // A window that C did not probe is compared against an empty list, so none of A's
            // tokens there agree.
            const auto& others = window < planC.size() ? planC[window] : none;
            for (const WindowToken& token : planA[window]) {
                const bool agrees = std::any_of(others.begin(), others.end(), [&](const WindowToken& other) {
                    return other.token == token.token && std::llabs(other.timestamp - token.timestamp) <= half;
                });
                if (agrees) ++agreeing;
            }
        }
        judgement.agreement = static_cast<float>(agreeing) / static_cast<float>(a.count);
    }

    const float confA = judgement.confidenceA;
    const float tolerance = Thresholds::uniformConfidenceTolerance;
    const float lowest = confA - tolerance;
    const float highest = confA + tolerance;
    const float warmupBar = confA + Thresholds::warmupConfidenceMargin;
    // C wins only when it keeps enough of A's tokens, agrees with enough of them and has a mean
    // confidence within the tolerance of A's. Otherwise B wins when its token ratio lies in its
    // band and its confidence beats A's by the margin. Otherwise A stays.
    if (a.count >= 1 && judgement.ratioC >= Thresholds::uniformMinTokenRatio &&
        judgement.agreement >= Thresholds::uniformMinAgreement && lowest <= judgement.confidenceC &&
        judgement.confidenceC <= highest) {
        judgement.choice = WindowPlanChoice::uniform;
    } else if (Thresholds::warmupMinTokenRatio <= judgement.ratioB &&
               judgement.ratioB <= Thresholds::warmupMaxTokenRatio && judgement.confidenceB > warmupBar) {
        judgement.choice = WindowPlanChoice::pauseAwareWithWarmup;
    } else {
        judgement.choice = WindowPlanChoice::pauseAware;
    }
    return judgement;
}

// Decodes probe windows 1 to probeCount under each plan; the caller decodes window 0. B reuses A's
// tokens when its start matches and it reads no warm-up, and C reuses them when its start matches.
// A plan with no window at that index takes A's tokens, so each probe costs one to three decodes.
// planA must hold more than probeCount starts.
std::pair<ChunkProcessor::WindowPlanChoice, ChunkProcessor::ProbeLists> ChunkProcessor::arbitrateWindowPlans(
    const std::vector<ChunkStartDecision>& planA, const std::vector<ChunkStartDecision>& planB,
    const std::vector<ChunkStartDecision>& planC, std::int64_t probeCount, const RunWindowDecode& decode,
    const std::stop_token& stopToken) const {
    ProbeLists listsA;
    ProbeLists listsB;
    ProbeLists listsC;
    for (std::int64_t probe = 1; probe <= probeCount; ++probe) {
        throwIfCancelled(stopToken);
        const auto i = static_cast<std::size_t>(probe);
        const std::int64_t startA = planA[i].start;
        listsA.push_back(decode(startA, 0));
        if (i < planB.size()) {
            const std::int64_t startB = planB[i].start;
            const std::int64_t warmup = planContext(planB, i, true);
            listsB.push_back(startB == startA && warmup == 0 ? listsA.back() : decode(startB, warmup));
        } else {
            listsB.push_back(listsA.back());
        }
        if (i < planC.size() && planC[i].start != startA) {
            listsC.push_back(decode(planC[i].start, 0));
        } else {
            listsC.push_back(listsA.back());
        }
    }
    WindowPlanJudgement judgement = judgeWindowPlans(listsA, listsB, listsC);
    // A forced plan overrides the choice, while the logged figures still come from the probes.
    if (forcedWindowPlan) judgement.choice = *forcedWindowPlan;
    logger.debug(judgement.description());
    switch (judgement.choice) {
        case WindowPlanChoice::uniform:
            return {judgement.choice, std::move(listsC)};
        case WindowPlanChoice::pauseAwareWithWarmup:
            return {judgement.choice, std::move(listsB)};
        case WindowPlanChoice::pauseAware:
            break;
    }
    return {judgement.choice, std::move(listsA)};
}

// Gives a window's read start, read end and nominal start in frames, or nothing for an index
// outside the plan, using the same bounds as decoding.
std::optional<ChunkProcessor::WindowFrames> ChunkProcessor::plannedWindowFrames(
    std::int64_t index, const std::vector<ChunkStartDecision>& plan, bool allowsWarmupPrefix,
    std::int64_t audioEnd) const {
    if (index < 0 || static_cast<std::size_t>(index) >= plan.size()) return std::nullopt;
    const auto i = static_cast<std::size_t>(index);
    const DecodeWindowBounds bounds =
        decodeWindowBounds(plan[i].start, dualDecodeWindowSamples, planContext(plan, i, allowsWarmupPrefix), audioEnd);
    return WindowFrames{bounds.readStart / frame, bounds.upper / frame, plan[i].start / frame};
}

ASRResult ChunkProcessor::transcribeWithDualDecodeArbitration(
    AsrManager& asrManager, const std::vector<AsrManager*>& workers, int decoderLayers, std::int64_t paddedLength,
    std::chrono::steady_clock::time_point startTime, const ProgressCallback& progressHandler,
    std::optional<Language> language, std::stop_token stopToken) const {
    constexpr std::int64_t window = dualDecodeWindowSamples;
    // The stride is the window minus its overlap, at least one frame, rounded down to whole
    // frames: a 100-frame window with a 20-frame overlap steps 80 frames.
    const std::int64_t stride = std::max(window - overlapSamples(window), frame) / frame * frame;
    const std::int64_t audioEnd = trimmedSpeechEnd();
    const auto planA = completedPlan(pauseAwareChunkStarts(window, stride, false, false), stride, false, audioEnd);
    const auto planB =
        completedPlan(pauseAwareChunkStarts(window, stride, true, false, warmupPrefixSamples), stride, true, audioEnd);
    const auto planC = fixedChunkStarts(stride);

    // Every decode runs on the first worker, or on the caller's manager when there is none.
    AsrManager& worker = workers.empty() || workers.front() == nullptr ? asrManager : *workers.front();
    const RunWindowDecode decode = [&](std::int64_t start, std::int64_t contextSamples) {
        return decodeWindow(start, window, contextSamples, audioEnd, worker, decoderLayers, paddedLength, language,
                            stopToken);
    };
    const auto countA = static_cast<double>(planA.size());
    // Progress counts windows against plan A's length and is capped at 1, since the chosen plan
    // may hold more windows than A; with 10 A windows, the first decode reports 0.1.
    const auto report = [&](double done) {
        if (progressHandler) progressHandler(std::min(done / countA, 1.0));
    };

    ProbeLists results;
    results.reserve(planA.size());
    results.push_back(decode(planA.front().start, 0));
    report(1);

    // At most maxProbeSeams seams are probed, and none for a one-window plan.
    const auto probeCount =
        std::min<std::int64_t>(static_cast<std::int64_t>(planA.size()) - 1, Thresholds::maxProbeSeams);
    auto [choice, probed] = arbitrateWindowPlans(planA, planB, planC, probeCount, decode, stopToken);
    // The probed lists become results 1 to probeCount, so each result's index matches its window
    // index.
    for (auto& list : probed) results.push_back(std::move(list));
    if (probeCount >= 1) report(static_cast<double>(probeCount + 1));

    const bool allowsWarmup = choice == WindowPlanChoice::pauseAwareWithWarmup;
    const auto& plan = choice == WindowPlanChoice::uniform ? planC : allowsWarmup ? planB : planA;
    // windowCount is never below the number of results already held, since the probes can
    // outnumber the windows of a short chosen plan.
    const auto windowCount =
        static_cast<int>(std::max<std::int64_t>(static_cast<std::int64_t>(plan.size()), probeCount + 1));
    const auto notify = [&](std::size_t k) {
        const AsrManager::WindowHandler handler = asrManager.windowHandler();
        if (!handler) return;
        const bool inPlan = k < plan.size();
        // A result beyond the chosen plan, which the probes filled with A's tokens, is reported
        // with plan A's window at that index, clamped to A's last window and without warm-up.
        const auto& source = inPlan ? plan : planA;
        const std::size_t index = inPlan ? k : std::min(k, planA.size() - 1);
        const DecodeWindowBounds bounds = decodeWindowBounds(
            source[index].start, window, planContext(source, index, inPlan && allowsWarmup), audioEnd);
        std::vector<std::int64_t> ids;
        for (const WindowToken& token : results[k]) ids.push_back(token.token);
        const double seconds = ASRConstants::secondsPerEncoderFrame;
        handler({static_cast<int>(k), windowCount, static_cast<double>(bounds.readStart / frame) * seconds,
                 static_cast<double>(bounds.upper / frame) * seconds, asrManager.convertTokensToText(ids)});
    };
    // Window 0 and the probed windows are announced together once the plan is known; later windows
    // are announced as each one finishes.
    for (std::size_t k = 0; k < results.size(); ++k) notify(k);

    for (auto i = static_cast<std::size_t>(probeCount + 1); i < plan.size(); ++i) {
        throwIfCancelled(stopToken);
        results.push_back(decode(plan[i].start, planContext(plan, i, allowsWarmup)));
        report(static_cast<double>(i + 1));
        notify(i);
    }

    const auto vocabulary = asrManager.vocabulary();
    const auto wordStarts = wordStartTokenIds(*vocabulary);
    const auto caseGroups = caseInsensitiveTokenGroups(*vocabulary);
    const bool realign = asrManager.config().seamTimingRealignment();
    std::vector<WindowToken> merged = results.front();
    // Folds the windows left to right. Seam frames are given only when realignment is configured
    // and both windows lie in the chosen plan, and no punctuation set is passed.
    for (std::size_t j = 0; j + 1 < results.size(); ++j) {
        std::optional<SeamFrames> spans;
        const auto left = plannedWindowFrames(static_cast<std::int64_t>(j), plan, allowsWarmup, audioEnd);
        const auto right = plannedWindowFrames(static_cast<std::int64_t>(j + 1), plan, allowsWarmup, audioEnd);
        if (realign && left && right) spans = SeamFrames{*left, *right};
        merged = mergeWindowTokens(merged, results[j + 1], wordStarts, caseGroups, std::nullopt, spans);
    }
    // A stable sort puts the merged tokens in timestamp order while keeping the merge order among
    // equal timestamps.
    if (merged.size() >= 2) {
        std::stable_sort(merged.begin(), merged.end(),
                         [](const WindowToken& a, const WindowToken& b) { return a.timestamp < b.timestamp; });
    }
    merged = removeDuplicateWords(merged, *vocabulary);

    return assembleResult(asrManager, merged, startTime);
}

}  // namespace sonvex
