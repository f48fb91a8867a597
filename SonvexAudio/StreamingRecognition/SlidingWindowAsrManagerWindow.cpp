// One window of the sliding-window recogniser: decode with the carried
// decoder state, withdraw the tail tokens the window decodes again, append
// its tokens, rescore, glue a word begun in the previous window, apply the
// confirmed/volatile rule, and publish the window's update and token
// revision.
#include <algorithm>

#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrManager.hpp"

namespace sonvex {

namespace {

using Clock = std::chrono::steady_clock;

// Integer division by this constant turns a window's first sample into its first absolute encoder
// frame, truncating; windows that start anywhere from sample 3 × frameSamples up to one sample
// before 4 × frameSamples all get frame 3.
constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;

// Wrapped as an exception_ptr so the same error can go straight to failTokenStream, or be rethrown
// inside publishTokenRevision and reach handleWindowFailure through processWindow's catch.
std::exception_ptr invalidNativeUpdate() {
    return std::make_exception_ptr(
        SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Kind::invalidNativeUpdate));
}

}  // namespace

// Entered with `lock` held and left with it held on every return, although it is released twice:
// around the batch decode and around rescoring. Any return after those gaps may find the job
// reset, and then nothing of the window is merged.
void SlidingWindowAsrManager::processWindow(std::span<const float> samples, std::int64_t windowStartSample,
                                            bool isLastChunk, std::unique_lock<std::mutex>& lock,
                                            const std::stop_token& stop) {
    const auto started = Clock::now();
    // Taken before the withdrawal below, so the token revision learns how many tokens the job had
    // before this window touched them.
    const auto previousTokenCount = static_cast<std::int64_t>(accumulatedTokens_.size());
    // Runs first, so a subscriber that has left is gone before tokenContinuation_ decides the
    // stable hint and whether a revision is published.
    releaseLeftTokenSubscriber();
    // Without models the token stream is failed and the window is dropped uncounted: neither
    // processedChunks_ nor the failure count moves.
    if (!asrManager_) {
        failTokenStream(invalidNativeUpdate());
        return;
    }
    // A state that could not be made at a reset or a recovery is made now;
    // a window without one fails and is counted.
    if (!decoderState_) {
        try {
            decoderState_ = makeFreshDecoderState();
        } catch (...) {
            handleWindowFailure(std::current_exception(), stop);
            return;
        }
    }
    // Only a live token subscriber gets the published stable count as a hint; otherwise the
    // decoder is told 0.
    const std::int64_t stableHint = tokenContinuation_ ? publishedStableTokenCount_ : 0;
    const std::int64_t firstFrame = windowStartSample / frameSamples;

    // The decode runs without the lock, on copies of what it reads.
    const std::shared_ptr<AsrManager> asr = asrManager_;
    // The decode works on a copy, so a failed or voided window leaves the carried state as it was;
    // decoderState_ takes the copy only after success.
    TdtDecoderState state = *decoderState_;
    const std::vector<std::int64_t> previousTokens = accumulatedTokens_;
    const std::vector<std::int64_t> previousFrames = accumulatedTokenTimestamps_;
    const std::int64_t lastWindowTokenStart = lastWindowTokenStart_;
    // Compared after each relock: reset() increments jobGeneration_, so a mismatch means the
    // window belongs to a job that no longer exists.
    const std::uint64_t generation = jobGeneration_;
    WindowTranscription decoded;
    std::exception_ptr failure;
    const auto decodeStarted = threadCpuTime();
    lock.unlock();
    try {
        decoded = asr->transcribeWindow(samples, state, previousTokens, std::span<const std::int64_t>(previousFrames),
                                        firstFrame, isLastChunk, config_.language, stableHint, lastWindowTokenStart);
    } catch (...) {
        failure = std::current_exception();
    }
    lock.lock();
    // The decode's CPU time is counted even when the window then fails or is voided.
    costs_.decode += threadCpuTime() - decodeStarted;
    // A reset meanwhile voids the window.
    if (generation != jobGeneration_) return;
    // Checked after the generation test, so a failure in a voided window is neither counted nor
    // recovered from.
    if (failure) {
        handleWindowFailure(failure, stop);
        return;
    }
    decoderState_ = std::move(state);
    const std::string separator = this->separator();

    // Withdraw the tail tokens the window decoded again, and their text.
    const std::int64_t k = decoded.droppedPreviousCount;
    // A count larger than the tokens held is ignored entirely rather than clamped. With 5 tokens
    // and k = 3, tokens 2–4 go; the timestamps shrink by at most their own length.
    if (k > 0 && k <= static_cast<std::int64_t>(accumulatedTokens_.size())) {
        const std::vector<std::int64_t> removed(accumulatedTokens_.end() - k, accumulatedTokens_.end());
        accumulatedTokens_.resize(accumulatedTokens_.size() - static_cast<std::size_t>(k));
        accumulatedTokenTimestamps_.resize(accumulatedTokenTimestamps_.size() -
                                           std::min(static_cast<std::size_t>(k), accumulatedTokenTimestamps_.size()));
        // The candidates also draw on the previous window's applied replacements and rendered last
        // word, so text that rescoring rewrote can still be withdrawn. If the removed tokens
        // render to no text, the transcript is untouched.
        const std::string removedText = asr->convertTokensToText(removed);
        if (!removedText.empty()) {
            transcript_.retract(SlidingWindowTranscript::retractionCandidates(removedText, lastWindowReplacements_,
                                                                              lastWindowRenderedLastWord_, separator),
                                separator);
        }
    }

    // Absolute frames, one per token: cut when longer, -1 where missing.
    std::vector<std::int64_t> frames = decoded.timestamps;
    // With 4 tokens and 3 timestamps, frames becomes [t0, t1, t2, -1]. The loop offsets only the
    // first three by firstFrame, so the padding stays -1. With 5 timestamps and 4 tokens, the
    // fifth is cut.
    frames.resize(decoded.tokens.size(), -1);
    for (std::size_t index = 0; index < std::min(frames.size(), decoded.timestamps.size()); ++index)
        frames[index] += firstFrame;
    // Wall time from entry, including the decode and the withdrawal; it only feeds the debug line.
    const double processingTime = std::chrono::duration<double>(Clock::now() - started).count();

    // The window's result without the unknown tokens.
    const TokenLists known = asr->removeUnknownTokens({decoded.tokens, frames, decoded.confidences, {}});
    const std::string text = asr->convertTokensToText(known.tokenIds);
    const std::vector<TokenTiming> tokenTimings =
        asr->createTokenTimings(known.tokenIds, known.timestamps, known.confidences, {});
    const float confidence =
        asr->calculateConfidence(static_cast<std::int64_t>(known.tokenIds.size()),
                                 platform::unicode::trimmingWhitespaceAndNewlines(text).empty(), known.confidences);

    // Token bookkeeping.
    const auto retainedTokenCount = static_cast<std::int64_t>(accumulatedTokens_.size());
    accumulatedTokens_.insert(accumulatedTokens_.end(), decoded.tokens.begin(), decoded.tokens.end());
    // Moves only for a window that produced tokens; an empty window leaves the next decode pointed
    // at the last non-empty window.
    if (!decoded.tokens.empty()) lastWindowTokenStart_ = retainedTokenCount;
    accumulatedTokenTimestamps_.insert(accumulatedTokenTimestamps_.end(), frames.begin(), frames.end());
    ++processedChunks_;
    {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", processingTime);
        logger_.debug("Processed window " + std::to_string(processedChunks_) + ": '" + text + "' in " + seconds + "s");
    }

    const double received = receivedSeconds();
    // Both conditions must hold. For example, with minContextForConfirmation at 10 s, a window
    // decoded after 8 s of received audio stays volatile whatever its confidence.
    const bool isConfirmed =
        received >= config_.minContextForConfirmation && confidence >= config_.confirmationThreshold;

    // Vocabulary rescoring, without the lock.
    std::string renderedText = text;
    std::vector<RescoringResult> applied;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;
    std::optional<std::vector<RescoringResult>> ctcReplacements;
    // The local shared_ptr keeps the session alive through the unlocked rescore even if
    // configureVocabularyBoosting swaps it meanwhile.
    if (const auto session = vocabularyBoosting_) {
        // The timings from the window's first sample.
        std::vector<TokenTiming> relative = tokenTimings;
        // Timings are absolute because firstFrame was added, so they are shifted to the window's
        // start and clamped at 0. A token at 2.5 s in a window starting at 2.0 s becomes 0.5 s.
        const double offset = static_cast<double>(windowStartSample) / SlidingWindowAsrConfig::sampleRate;
        for (auto& timing : relative) {
            timing.startTime = std::max(0.0, timing.startTime - offset);
            timing.endTime = std::max(0.0, timing.endTime - offset);
        }
        const auto rescoreStarted = threadCpuTime();
        lock.unlock();
        const auto output = session->rescore(text, relative, samples);
        lock.lock();
        costs_.rescoring += threadCpuTime() - rescoreStarted;
        // The tokens and decoder state merged above belong to the voided job, which the reset
        // already cleared, so returning here publishes nothing.
        if (generation != jobGeneration_) return;
        // With a session configured, the detected terms are always present, possibly empty.
        // Applied terms and replacements stay absent unless some replacement has shouldReplace
        // set.
        ctcDetectedTerms.emplace();
        if (output) {
            renderedText = output->text;
            for (const auto& replacement : output->replacements) {
                if (replacement.shouldReplace) applied.push_back(replacement);
            }
            *ctcDetectedTerms = output->detectedTerms;
        }
        std::vector<std::string> appliedTerms;
        for (const auto& replacement : applied) {
            if (replacement.replacementWord) appliedTerms.push_back(*replacement.replacementWord);
        }
        if (!appliedTerms.empty()) ctcAppliedTerms = std::move(appliedTerms);
        if (!applied.empty()) ctcReplacements = applied;
    }

    // A window that begins inside the last word glues its first piece on.
    std::string mergeText = renderedText;
    // Only when earlier tokens survive and the window's first token continues a word. The trailing
    // word of the retained tokens lets the transcript rejoin the rendered and raw text onto it.
    if (retainedTokenCount > 0 && asr->beginsMidWord(decoded.tokens)) {
        const std::vector<std::int64_t> retained(accumulatedTokens_.begin(),
                                                 accumulatedTokens_.begin() + retainedTokenCount);
        mergeText = transcript_.mergeMidWordStart(renderedText, text, asr->trailingWordText(retained));
    }
    transcript_.update(mergeText, isConfirmed, separator, confidence, received, config_.minContextForConfirmation,
                       logger_);
    // Saved for the next window, whose withdrawal builds its retraction candidates from these.
    lastWindowRenderedLastWord_ = SlidingWindowTranscript::renderedLastWord(text, renderedText, applied);
    lastWindowReplacements_ = applied;

    SlidingWindowTranscriptionUpdate update{.text = renderedText,
                                            .isConfirmed = isConfirmed,
                                            .confidence = confidence,
                                            .timestamp = std::chrono::system_clock::now(),
                                            .tokenIds = decoded.tokens,
                                            .tokenTimings = tokenTimings,
                                            .ctcDetectedTerms = std::move(ctcDetectedTerms),
                                            .ctcAppliedTerms = std::move(ctcAppliedTerms),
                                            .ctcReplacements = std::move(ctcReplacements),
                                            .confirmedTranscript = transcript_.confirmed,
                                            .volatileTranscript = transcript_.volatileText};

    // Published before the update is offered. If the revision throws, the window counts as failed,
    // the update stream gets nothing for it and the costs skip it, though the transcript has
    // already changed.
    if (tokenContinuation_) {
        try {
            publishTokenRevision(decoded.tokens, frames, decoded.confidences, windowStartSample,
                                 static_cast<std::int64_t>(samples.size()), previousTokenCount, retainedTokenCount,
                                 isConfirmed);
        } catch (...) {
            handleWindowFailure(std::current_exception(), stop);
            return;
        }
    }
    if (updateContinuation_) updateContinuation_->offer(std::move(update));

    // Costs count only windows that reach the end of processing.
    costs_.windows += 1;
    costs_.samples += static_cast<std::int64_t>(samples.size());
}

// Revisions require timings that match the tokens one for one and in order; any mismatch throws
// invalidNativeUpdate.
void SlidingWindowAsrManager::publishTokenRevision(const std::vector<std::int64_t>& tokenIds,
                                                   const std::vector<std::int64_t>& frames,
                                                   const std::vector<float>& confidences,
                                                   std::int64_t windowStartSample, std::int64_t windowSampleCount,
                                                   std::int64_t previous, std::int64_t retained, bool isConfirmed) {
    std::vector<TokenTiming> nativeTimings = asrManager_->createTokenTimings(tokenIds, frames, confidences, {});
    if (nativeTimings.size() != tokenIds.size()) std::rethrow_exception(invalidNativeUpdate());
    for (std::size_t index = 0; index < tokenIds.size(); ++index) {
        if (nativeTimings[index].tokenId != tokenIds[index]) std::rethrow_exception(invalidNativeUpdate());
    }
    const auto trailingStart =
        static_cast<std::int64_t>(asrManager_->trailingWordStartIndex(accumulatedTokens_, accumulatedTokenTimestamps_));
    // The max keeps the published stable count from ever going back. If 7 were published and the
    // trailing word now starts at 5, 7 is kept.
    const std::int64_t stable = std::max(trailingStart, publishedStableTokenCount_);
    const std::int64_t windowEnd = windowStartSample + windowSampleCount;
    const std::int64_t centreStart = nextWindowCenterStart_;
    // nextWindowCenterStart_ still points at this window's centre here. The centre spans one
    // chunk, clamped to the window's end: start 32000, chunk 16000, end 40000 gives a centre end
    // of 40000.
    const std::int64_t centreEnd = std::min(centreStart + config_.chunkSamples(), windowEnd);
    SlidingWindowTokenUpdate update = tokenCursor_.makeWindowUpdate({.previous = previous,
                                                                     .retained = retained,
                                                                     .stable = stable,
                                                                     .windowStartSample = windowStartSample,
                                                                     .windowEnd = windowEnd,
                                                                     .centreStart = centreStart,
                                                                     .centreEnd = centreEnd},
                                                                    std::move(nativeTimings), isConfirmed);
    tokenContinuation_->offer(std::move(update));
    // Stored only after the offer, so a throw above leaves the previous stable count in place.
    publishedStableTokenCount_ = stable;
}

}  // namespace sonvex
