// Partial transcripts: what a non-final partial may show while a loud span
// might still be rescued, and their hand-out to the caller's callback.
#include <algorithm>

#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualEncoderRun.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"

namespace sonvex {

using multilingualencoder::samplesPerWindow;
using multilingualencoder::secondsPerWindow;

bool StreamingNemotronMultilingualAsrManager::hasLexicalContent(std::string_view text) {
    return vocabularytext::containsAlphanumeric(text);
}

// The window runs from one frame before the span's start to five frames after its last speech
// frame, in seconds. For example, start 100 and last speech 120 cover tokens starting from frame
// 99 through frame 125.
bool StreamingNemotronMultilingualAsrManager::hasLexicalToken(const std::vector<TokenTiming>& timings,
                                                              std::int64_t startFrame, std::int64_t lastSpeechFrame) {
    const double from = static_cast<double>(startFrame - 1) * secondsPerWindow;
    const double to = static_cast<double>(lastSpeechFrame + 5) * secondsPerWindow;
    return std::any_of(timings.begin(), timings.end(), [&](const TokenTiming& timing) {
        return timing.startTime >= from && timing.startTime <= to && hasLexicalContent(timing.token);
    });
}

// An open span that overflowed, or already shows a word, publishes every id. Otherwise tokens
// starting after the cut are held back.
std::vector<std::int64_t> StreamingNemotronMultilingualAsrManager::publishableTokenIds(
    const std::vector<std::int64_t>& ids, const std::vector<TokenTiming>& timings) const {
    if (rescueSpanOpen_ &&
        (rescueSpanOverflowed_ || hasLexicalToken(timings, rescueSpanStartFrame_, rescueSpanLastSpeechFrame_)))
        return ids;
    // Held back: everything from the region a span open now (or the open
    // one) takes as its start, pre-roll included.
    const std::int64_t cut =
        rescueSpanOpen_ ? rescueSpanStartFrame_ - rescueSpanPreRollFrames_
                        : rescueFrameCursor_ - static_cast<std::int64_t>(rescuePreRollTail_.size()) / samplesPerWindow;
    // With a span open, the cut is its start less its pre-roll. With none, it is the cursor less
    // the pre-roll tail in whole windows: cursor 50 with three windows of tail gives 47. Negative
    // cuts clamp to 0.
    const double cutTime = static_cast<double>(std::max<std::int64_t>(cut, 0)) * secondsPerWindow;
    std::size_t shown = 0;
    while (shown < timings.size() && timings[shown].startTime <= cutTime) ++shown;

    const auto& tags = config_.langTagTokenIds;
    std::size_t counted = 0;
    // Language tags are not counted against the timings. The result stops just before the first
    // untagged id beyond the shown count, and keeps any tags before it.
    for (std::size_t index = 0; index < ids.size(); ++index) {
        if (tags.contains(ids[index])) continue;
        if (counted == shown) return {ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(index)};
        ++counted;
    }
    return ids;
}

void StreamingNemotronMultilingualAsrManager::publishPartialTranscriptLocked(const PartialCallback& callback,
                                                                             bool final) {
    // Nothing is queued while publication is suppressed, during a blank rescue, or without a
    // callback or tokenizer. Without an active rescue, every call queues the full text, even a
    // repeat.
    if (partialPublicationSuppressionDepth_ != 0 || inBlankRescue_ || !callback || !tokenizer_) return;
    if (!blankRescueActive()) {
        pendingPartials_.push_back({callback, tokenizer_->decode(accumulatedTokenIds_).text});
        return;
    }
    const std::vector<std::int64_t> ids =
        final ? accumulatedTokenIds_ : publishableTokenIds(accumulatedTokenIds_, accumulatedTokenTimings_);
    std::string text = tokenizer_->decode(ids).text;
    if (lastDeliveredPartialText_ == text) return;
    lastDeliveredPartialText_ = text;
    pendingPartials_.push_back({callback, std::move(text)});
}

// Takes the queue before unlocking, so partials queued during callbacks wait for a later call. A
// callback's exception relocks before rethrowing, so the caller's lock stays held, and the
// remaining taken partials are dropped.
void StreamingNemotronMultilingualAsrManager::deliverPartials(Lock& lock) {
    if (pendingPartials_.empty()) return;
    std::vector<PartialDelivery> taken = std::move(pendingPartials_);
    pendingPartials_.clear();
    // Unlocked: a callback may read the recogniser.
    lock.unlock();
    try {
        for (const PartialDelivery& delivery : taken) delivery.callback(delivery.text);
    } catch (...) {
        lock.lock();
        throw;
    }
    lock.lock();
}

}  // namespace sonvex
