// The blank-span rescue: loud stretches of decoded audio that produced no
// word are decoded once more from a fresh decoder state, and what that finds
// is spliced into the transcript at the span's time.
#include <algorithm>
#include <cstdio>

#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLState.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualEncoderRun.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"

namespace sonvex {

namespace {

// One window maps to one frame of the rescue cursor; the pre-roll keeps at most three quiet
// windows from before a span.
constexpr auto windowSamples = static_cast<std::size_t>(multilingualencoder::samplesPerWindow);
constexpr std::size_t preRollSamples = 3 * windowSamples;
// At the 16000 samples per second that spanSeconds assumes, this caps a span's audio at 15
// seconds.
constexpr std::size_t spanAudioLimit = 240000;
constexpr double windowSeconds = multilingualencoder::secondsPerWindow;

// Formats a sample count as seconds with two decimals: 24000 samples gives "1.50".
std::string spanSeconds(std::size_t samples) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(samples) / 16000.0);
    return text;
}

}  // namespace

// A threshold of zero or below turns the rescue off even when it is enabled.
bool StreamingNemotronMultilingualAsrManager::blankRescueActive() {
    return blankRescueEnabled() && blankRescueRmsThreshold() > 0;
}

StreamingNemotronMultilingualAsrManager::ChunkOutcome
StreamingNemotronMultilingualAsrManager::processChunkWithBlankRescueLocked(std::span<const float> chunk,
                                                                           const std::vector<float>* nextChunk,
                                                                           Lock& lock, bool& consumed) {
    // Inside a rescue, processChunkLocked is called directly, so chunks decoded by the rescue
    // itself are never scanned again.
    if (!blankRescueActive() || inBlankRescue_) {
        const ChunkOutcome outcome = processChunkLocked(chunk, nextChunk, lock);
        consumed = outcome != ChunkOutcome::voided;
        return outcome;
    }
    // Taken before the cursor moves, so window w of this chunk is frame firstFrame + w.
    const std::int64_t firstFrame = rescueFrameCursor_;
    // The chunk's own publication waits until its windows are scanned.
    ++partialPublicationSuppressionDepth_;
    ChunkOutcome outcome;
    bool live = false;
    try {
        outcome = processChunkLocked(chunk, nextChunk, lock);
        if (outcome != ChunkOutcome::voided) {
            consumed = true;
            // Integer division: samples past the last whole window do not advance the cursor.
            rescueFrameCursor_ += static_cast<std::int64_t>(chunk.size() / windowSamples);
            live = scanRescueWindowsLocked(chunk, firstFrame, lock);
        }
    } catch (...) {
        // The depth is dropped on every path, the throwing one too, so a failed chunk does not
        // leave publication suppressed.
        --partialPublicationSuppressionDepth_;
        throw;
    }
    --partialPublicationSuppressionDepth_;
    // A false scan means a rescue was voided by a reset. The outcome is voided with nothing
    // published, although consumed is already true.
    if (!live) return ChunkOutcome::voided;
    // One publication after the scan, so tokens spliced in by a rescue go out together with the
    // chunk's own.
    publishPartialTranscriptLocked(partialCallback_, false);
    return outcome;
}

bool StreamingNemotronMultilingualAsrManager::scanRescueWindowsLocked(std::span<const float> chunk,
                                                                      std::int64_t firstFrame, Lock& lock) {
    const float threshold = blankRescueRmsThreshold();
    const std::vector<float> levels = multilingualencoder::windowLevels(chunk, windowSamples);
    for (std::size_t w = 0; w < levels.size(); ++w) {
        const std::span<const float> window = chunk.subspan(w * windowSamples, windowSamples);
        const std::int64_t frame = firstFrame + static_cast<std::int64_t>(w);
        // Not below: a level that is not a number is loud.
        const bool loud = !(levels[w] < threshold);
        if (!rescueSpanOpen_) {
            if (!loud) {
                // Quiet windows outside a span form a rolling pre-roll: after five quiet windows
                // only the last three remain.
                rescuePreRollTail_.insert(rescuePreRollTail_.end(), window.begin(), window.end());
                if (rescuePreRollTail_.size() > preRollSamples)
                    rescuePreRollTail_.erase(rescuePreRollTail_.begin(),
                                             rescuePreRollTail_.end() - static_cast<std::ptrdiff_t>(preRollSamples));
                continue;
            }
            rescueSpanOpen_ = true;
            rescueSpanStartFrame_ = frame;
            rescueSpanLastSpeechFrame_ = frame;
            rescueSpanSpeechWindows_ = 1;
            rescueSilentWindowRun_ = 0;
            // A new span starts with the pre-roll as its audio, and that audio's length in whole
            // windows is recorded so the rescue can start that many frames early.
            rescueSpanAudio_ = rescuePreRollTail_;
            rescueSpanPreRollFrames_ = static_cast<std::int64_t>(rescuePreRollTail_.size() / windowSamples);
            rescueSpanOverflowed_ = false;
        } else if (loud) {
            rescueSilentWindowRun_ = 0;
            rescueSpanLastSpeechFrame_ = frame;
            ++rescueSpanSpeechWindows_;
        } else {
            // Quiet windows inside a span are still appended below, so the span's audio ends with
            // its closing silence.
            ++rescueSilentWindowRun_;
        }
        if (!rescueSpanOverflowed_) {
            rescueSpanAudio_.insert(rescueSpanAudio_.end(), window.begin(), window.end());
            // Past the limit the audio is thrown away and no more is collected. The span stays
            // open until it closes, and then no rescue is attempted.
            if (rescueSpanAudio_.size() > spanAudioLimit) {
                rescueSpanOverflowed_ = true;
                rescueSpanAudio_ = {};
            }
        }
        // Two quiet windows in a row close the span. A false close means the stream was reset, so
        // the rest of this chunk's windows are not scanned.
        if (rescueSpanOpen_ && rescueSilentWindowRun_ >= 2 && !closeBlankRescueSpanLocked(lock)) return false;
    }
    return true;
}

bool StreamingNemotronMultilingualAsrManager::closeBlankRescueSpanLocked(Lock& lock) {
    // All span state is taken and reset before any decision, so every return below leaves the
    // scanner ready for a new span with an empty pre-roll.
    const std::vector<float> audio = std::move(rescueSpanAudio_);
    const std::int64_t start = rescueSpanStartFrame_;
    const std::int64_t lastSpeech = rescueSpanLastSpeechFrame_;
    const std::int64_t speechWindows = rescueSpanSpeechWindows_;
    const std::int64_t preRoll = rescueSpanPreRollFrames_;
    const bool overflowed = rescueSpanOverflowed_;
    rescueSpanOpen_ = false;
    rescueSpanAudio_ = {};
    rescueSpanSpeechWindows_ = 0;
    rescueSilentWindowRun_ = 0;
    rescueSpanOverflowed_ = false;
    rescuePreRollTail_.clear();
    // A span with only one loud window, or one whose audio overflowed, is dropped without a
    // rescue.
    if (overflowed || speechWindows < 2) return true;
    // If the live decode already has a lexical token between the span's first and last loud
    // frames, the span is not blank.
    if (hasLexicalToken(accumulatedTokenTimings_, start, lastSpeech)) return true;
    ++detectedBlankSpanCount_;
    // The end is exclusive. With start 40, pre-roll 3 and last speech 52, the rescue covers frames
    // 37 up to 53.
    return rescueBlankSpanLocked(audio, start - preRoll, lastSpeech + 1, lock);
}

void StreamingNemotronMultilingualAsrManager::prepareFreshDecodeStateLocked() {
    applyDecodeStates(makeStreamStates(config_, encoder_));
}

bool StreamingNemotronMultilingualAsrManager::rescueBlankSpanLocked(const std::vector<float>& audio,
                                                                    std::int64_t startFrame, std::int64_t endFrame,
                                                                    Lock& lock) {
    const std::int64_t chunkSamples = config_.chunkSamples();
    // Without an encoder, tokenizer or positive chunk size nothing is rescued, and true lets the
    // live scan carry on.
    if (!encoder_ || chunkSamples < 1 || !tokenizer_) return true;
    // Lets a throw tell whether a reset replaced the stream during the rescue.
    const std::uint64_t generation = streamGeneration_;

    // Everything the live stream carries on with, put back afterwards.
    struct Snapshot {
        std::shared_ptr<platform::ml::MLMultiArray> cacheChannel, cacheTime, cacheLen, melCache, hState, cState;
        std::shared_ptr<platform::ml::MLState> encoderState;
        std::int32_t lastToken;
        std::shared_ptr<platform::ml::MLMultiArray> prefetchedMel, prefetchedEncoded, prefetchedEncoderProj,
            prefetchedCacheChannel, prefetchedCacheTime, prefetchedCacheLen;
        std::int64_t absoluteFrameBase, chunkCount, processedChunks, vadConsecutiveLowChunks;
    };
    // The token lists are not part of the snapshot. Rescue tokens are cut from them by count, and
    // any that are kept stay after restore.
    const Snapshot saved{cacheChannel_,
                         cacheTime_,
                         cacheLen_,
                         melCache_,
                         hState_,
                         cState_,
                         encoderState_,
                         lastToken_,
                         prefetchedMel_,
                         prefetchedEncoded_,
                         prefetchedEncoderProj_,
                         prefetchedCacheChannel_,
                         prefetchedCacheTime_,
                         prefetchedCacheLen_,
                         absoluteFrameBase_,
                         chunkCount_,
                         processedChunks_,
                         vadConsecutiveLowChunks_};
    // Restore also undoes the depth increment and the rescue flag, so it pairs with the two lines
    // after it.
    const auto restore = [&] {
        cacheChannel_ = saved.cacheChannel;
        cacheTime_ = saved.cacheTime;
        cacheLen_ = saved.cacheLen;
        melCache_ = saved.melCache;
        hState_ = saved.hState;
        cState_ = saved.cState;
        encoderState_ = saved.encoderState;
        lastToken_ = saved.lastToken;
        prefetchedMel_ = saved.prefetchedMel;
        prefetchedEncoded_ = saved.prefetchedEncoded;
        prefetchedEncoderProj_ = saved.prefetchedEncoderProj;
        prefetchedCacheChannel_ = saved.prefetchedCacheChannel;
        prefetchedCacheTime_ = saved.prefetchedCacheTime;
        prefetchedCacheLen_ = saved.prefetchedCacheLen;
        absoluteFrameBase_ = saved.absoluteFrameBase;
        chunkCount_ = saved.chunkCount;
        processedChunks_ = saved.processedChunks;
        vadConsecutiveLowChunks_ = saved.vadConsecutiveLowChunks;
        --partialPublicationSuppressionDepth_;
        inBlankRescue_ = false;
    };
    ++partialPublicationSuppressionDepth_;
    inBlankRescue_ = true;
    // Tokens past these counts were produced by the rescue decode.
    const std::size_t idCount = accumulatedTokenIds_.size();
    const std::size_t timingCount = accumulatedTokenTimings_.size();

    try {
        prepareFreshDecodeStateLocked();
        seedForcedPrefixLocked();
        // Pre-roll can push the start below zero, so the base is clamped to frame 0.
        absoluteFrameBase_ = std::max<std::int64_t>(startFrame, 0);
        std::vector<float> padded = audio;
        const auto chunk = static_cast<std::size_t>(chunkSamples);
        // Rounds up to whole chunks and adds one chunk of zeros: with chunks of 8000 samples,
        // 20000 samples become 32000, and empty audio becomes one chunk.
        padded.resize((padded.size() + chunk - 1) / chunk * chunk + chunk, 0.0f);
        for (std::size_t at = 0; at < padded.size(); at += chunk) {
            // A null next chunk means no prefetch is made during the rescue.
            if (processChunkLocked(std::span<const float>(padded).subspan(at, chunk), nullptr, lock) ==
                ChunkOutcome::voided) {
                // A reset took the stream: what is there now is the new one's.
                --partialPublicationSuppressionDepth_;
                return false;
            }
        }
    } catch (...) {
        // Only a stream with the same generation gets its tokens trimmed and its state restored;
        // after a reset only the depth is undone.
        if (generation == streamGeneration_) {
            accumulatedTokenIds_.resize(idCount);
            accumulatedTokenTimings_.resize(timingCount);
            restore();
        } else {
            --partialPublicationSuppressionDepth_;
        }
        throw;
    }

    const auto& tags = config_.langTagTokenIds;
    std::vector<std::int64_t> candidates;
    for (std::size_t index = idCount; index < accumulatedTokenIds_.size(); ++index)
        if (!tags.contains(accumulatedTokenIds_[index])) candidates.push_back(accumulatedTokenIds_[index]);
    const double endTime = static_cast<double>(endFrame) * windowSeconds;
    std::vector<TokenTiming> timings(accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(timingCount),
                                     accumulatedTokenTimings_.end());
    // A token timed after the span's end is pulled back to that end and given one window's length.
    // With end frame 53 it starts at 53 window lengths.
    for (TokenTiming& timing : timings) {
        if (timing.startTime > endTime) {
            timing.startTime = endTime;
            timing.endTime = endTime + windowSeconds;
        }
    }
    // The rescue tokens are cut from the live lists before deciding, so they leave again unless
    // the splice below puts them back.
    accumulatedTokenIds_.resize(idCount);
    accumulatedTokenTimings_.resize(timingCount);

    // All candidates are discarded unless at least one has lexical content.
    const bool lexical = std::any_of(candidates.begin(), candidates.end(), [&](std::int64_t id) {
        return hasLexicalContent(tokenizer_->rawToken(id).value_or(""));
    });
    const std::string span = spanSeconds(audio.size()) + "s span at frame " + std::to_string(startFrame);
    if (!lexical) {
        logger_.log("Blank-span rescue found no lexical content in a " + span, AppLogger::Level::info);
    } else {
        // Without rescue timings, the anchor is the span's start, clamped to zero.
        const double anchor = timings.empty()
                                  ? static_cast<double>(std::max<std::int64_t>(startFrame, 0)) * windowSeconds
                                  : timings.front().startTime;
        std::size_t before = 0;
        // Counts the live timings that start at or before the anchor; on a tie, the existing token
        // stays ahead of the rescued ones.
        while (before < accumulatedTokenTimings_.size() && accumulatedTokenTimings_[before].startTime <= anchor)
            ++before;
        // The insertion point: the (before + 1)-th id that is no tag, after
        // any tags right in front of it.
        std::size_t at = accumulatedTokenIds_.size();
        std::size_t counted = 0;
        for (std::size_t index = 0; index < accumulatedTokenIds_.size(); ++index) {
            if (tags.contains(accumulatedTokenIds_[index])) continue;
            // With before 0 this finds the first non-tag id. If there are fewer non-tag ids than
            // before, at stays at the end.
            if (counted++ == before) {
                at = index;
                break;
            }
        }
        accumulatedTokenIds_.insert(accumulatedTokenIds_.begin() + static_cast<std::ptrdiff_t>(at), candidates.begin(),
                                    candidates.end());
        // Timings are inserted at before and ids at at, treating the timings as parallel to the
        // non-tag ids only.
        accumulatedTokenTimings_.insert(accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(before),
                                        timings.begin(), timings.end());
        ++blankRescueCount_;
        logger_.log("Blank-span rescue recovered " + std::to_string(candidates.size()) + " token(s) from a " + span,
                    AppLogger::Level::info);
    }
    // Restore runs after the splice; the tokens spliced in survive it because the snapshot does
    // not cover the token lists.
    restore();
    return true;
}

}  // namespace sonvex
