// Vocabulary boosting of the unified streaming recogniser: decoded tokens
// wait with their audio until enough has gathered, then the finished words
// at the front are rescored against that audio.
#include <algorithm>
#include <cmath>

#include "SonvexAudio/StreamingRecognition/StreamingUnifiedAsrManager.hpp"

namespace sonvex {

namespace {

// Timings relative to `offsetSeconds`, or none when an entry starts before it.
std::optional<std::vector<TokenTiming>> rebaseTimings(std::span<const TokenTiming> timings, double offsetSeconds) {
    std::vector<TokenTiming> rebased;
    for (const TokenTiming& timing : timings) {
        if (timing.startTime < offsetSeconds) return std::nullopt;
        TokenTiming moved = timing;
        moved.startTime = timing.startTime - offsetSeconds;
        moved.endTime = std::max(timing.endTime - offsetSeconds, 0.0);
        rebased.push_back(std::move(moved));
    }
    return rebased;
}

}  // namespace

void StreamingUnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                             const CtcModels& ctcModels,
                                                             const std::optional<VocabularyRescorer::Config>& config,
                                                             VocabularyBoostingSession::Thresholds thresholds) {
    // Built without the lock: it loads the CTC models.
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config ? *config : VocabularyBoostingSession::itnDefaultConfig(), thresholds);
    const std::lock_guard guard(mutex_);
    vocabularyBoosting_ = std::move(session);
    vocabAudio_.clear();
    // The kept audio starts empty at the sample after the buffered range, the next one appendAudio
    // adds, so it lines up with what is decoded from then on.
    vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
    // Text decoded before now stays as it was decoded.
    rescoredTranscript_ += transcriptCache_;
    transcriptCache_.clear();
    logger_.info("Vocabulary boosting configured with " + std::to_string(vocabulary.terms.size()) + " terms");
}

std::optional<std::size_t> StreamingUnifiedAsrManager::vocabularyCutIndex(bool isFinal) const {
    // A final flush takes every token, including a word that could otherwise still grow.
    if (isFinal) return vocabTimings_.size();
    // The last word may still grow: cut before it, unless it is all there is.
    for (std::size_t index = vocabTimings_.size(); index-- > 0;) {
        if (vocabTimings_[index].token.starts_with(' ')) {
            if (index >= 1) return index;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void StreamingUnifiedAsrManager::dropVocabAudio(std::int64_t count) {
    // Each caller passes at most the kept size, so the start moves on by exactly what was erased.
    if (count <= 0) return;
    const auto dropped = std::min<std::int64_t>(count, static_cast<std::int64_t>(vocabAudio_.size()));
    vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + dropped);
    vocabAudioGlobalStart_ += count;
}

void StreamingUnifiedAsrManager::flushVocabularySegment(bool isFinal, Lock& lock, Notifications& notifications) {
    if (!vocabularyBoosting_) return;
    const auto window = config_.windowSamples();
    // With nothing decoded yet, only the last window's worth of audio is kept, which bounds the
    // memory while silence streams in.
    if (vocabTimings_.empty()) {
        const auto kept = static_cast<std::int64_t>(vocabAudio_.size());
        if (kept > window) dropVocabAudio(kept - window);
        return;
    }
    // At 16000 Hz this is 240000 samples. A non-final flush waits until that much audio is kept.
    const auto segmentSamples =
        static_cast<std::int64_t>(static_cast<double>(config_.sampleRate) * vocabSegmentSeconds);
    if (!isFinal && static_cast<std::int64_t>(vocabAudio_.size()) < segmentSamples) return;
    const auto cut = vocabularyCutIndex(isFinal);
    if (!cut) return;

    const std::vector<TokenTiming> segment(vocabTimings_.begin(),
                                           vocabTimings_.begin() + static_cast<std::ptrdiff_t>(*cut));
    std::string segmentText;
    for (const TokenTiming& timing : segment) segmentText += timing.token;
    const double offset = static_cast<double>(vocabAudioGlobalStart_) / static_cast<double>(config_.sampleRate);
    // If a token starts before the kept audio, the segment goes in as decoded, without rescoring.
    const auto relative = rebaseTimings(segment, offset);

    std::string newText = segmentText;
    if (relative) {
        // Rescored without the lock: appendAudio meanwhile only lengthens the kept audio.
        const auto session = vocabularyBoosting_;
        // The session and audio are copied so the rescoring reads nothing that changes once the
        // lock is released.
        const std::vector<float> audio = vocabAudio_;
        const std::uint64_t generation = generation_;
        lock.unlock();
        std::optional<VocabularyRescorer::RescoreOutput> output;
        try {
            output = session->rescore(segmentText, *relative, audio);
        } catch (...) {
            lock.lock();
            throw;
        }
        lock.lock();
        // A reset or clean-up during rescoring voids the result: nothing is appended and the
        // tokens and audio stay as that call left them.
        if (generation != generation_) return;
        if (output) {
            if (output->wasModified)
                newText = (segmentText.starts_with(' ') && !output->text.starts_with(' ') ? " " : "") + output->text;
            for (const RescoringResult& replacement : output->replacements)
                if (replacement.shouldReplace) pendingVocabReplacements_.push_back(replacement);
        }
    }
    rescoredTranscript_ += newText;
    vocabTimings_.erase(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(*cut));
    if (vocabTimings_.empty()) {
        dropVocabAudio(static_cast<std::int64_t>(vocabAudio_.size()));
    } else {
        // The audio is kept from one second before the next word. At 16000 Hz, a next token at
        // 20.0 s gives keepFrom 304000, and everything before that sample is dropped, capped at
        // the kept size.
        const auto keepFrom = static_cast<std::int64_t>((vocabTimings_.front().startTime - vocabPreRollSeconds) *
                                                        static_cast<double>(config_.sampleRate));
        if (vocabAudioGlobalStart_ < keepFrom)
            dropVocabAudio(std::min<std::int64_t>(keepFrom - vocabAudioGlobalStart_,
                                                  static_cast<std::int64_t>(vocabAudio_.size())));
    }
    // A listener hears of a flush only when rescoring changed the text.
    if (newText != segmentText) queuePartial(notifications);
}

}  // namespace sonvex
