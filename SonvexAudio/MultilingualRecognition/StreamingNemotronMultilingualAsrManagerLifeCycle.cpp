// The stream side of the recogniser: audio in, chunks out to the chunk
// decoder, utterances ended with their text and timings.
#include <algorithm>

#include "Platform/System/PlatformError.hpp"
#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronVocabularyBias.hpp"

namespace sonvex {

namespace {

// Decoded samples are dropped in blocks of more than this many chunks.
constexpr std::int64_t compactionChunks = 16;

// Matches the listed scalars plus the range 0x2000 through 0x200A. It is used to trim both ends
// before the text is capitalised.
bool isWhiteSpaceOrLineBreak(char32_t scalar) {
    static constexpr char32_t others[] = {U'\t', U'\n',  0x0B,   0x0C,   U'\r',  U' ',   0x85,
                                          0xA0,  0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    return (scalar >= 0x2000 && scalar <= 0x200A) ||
           std::find(std::begin(others), std::end(others), scalar) != std::end(others);
}

// Compares a whole grapheme cluster, so a mark with a combining character attached does not count
// as terminal.
bool isTerminalMark(const std::string& character) {
    static const char* const marks[] = {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"};
    return std::any_of(std::begin(marks), std::end(marks), [&](const char* mark) { return character == mark; });
}

}  // namespace

// Repairs the UTF-8, trims white space and line breaks at both ends, splits the rest into grapheme
// clusters, uppercases the first cluster, and appends a stop unless the last cluster already is
// one. For example, "  hello world " with "en" becomes "Hello world.", and with "ja" it ends in
// the ideographic full stop instead.
std::string StreamingNemotronMultilingualAsrManager::appendingTerminalPunctuation(
    std::string_view text, const std::optional<std::string>& languageCode) {
    const std::u32string scalars = platform::unicode::scalars(platform::unicode::repairingUtf8(text));
    std::size_t first = 0;
    std::size_t last = scalars.size();
    while (first < last && isWhiteSpaceOrLineBreak(scalars[first])) ++first;
    while (last > first && isWhiteSpaceOrLineBreak(scalars[last - 1])) --last;
    // Empty or all-blank input comes back exactly as given, untrimmed.
    if (first == last) return std::string(text);
    const std::vector<std::string> characters =
        platform::unicode::graphemeClusters(platform::unicode::utf8(scalars.substr(first, last - first)));
    std::string result = platform::unicode::uppercased(characters.front());
    for (std::size_t index = 1; index < characters.size(); ++index) result += characters[index];
    if (isTerminalMark(characters.back())) return result;
    // Only codes starting with "zh" or "ja" get the ideographic stop; an absent language gets the
    // ASCII period.
    const bool cjk = languageCode && (languageCode->starts_with("zh") || languageCode->starts_with("ja"));
    return result + (cjk ? "\u3002" : ".");
}

// Requires at least one of the models that chooseDecodePath can pick from. The tokenizer is
// checked separately by finishLocked and the step decoder.
bool StreamingNemotronMultilingualAsrManager::decodeReadyLocked() const {
    return melExtractor_ && encoder_ &&
           (decoderJoint_ || decoderJointNoEncProj_ || decoderJointArgmax_ || (decoder_ && joint_));
}

// Resamples outside the lock and refuses the whole buffer if any sample is unusable. Samples are
// only queued here; they are decoded by the next process or finish.
void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::PCMBuffer& buffer) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    if (!allSamplesUsable(samples)) throw ASRError::unusableAudioData();
    const std::lock_guard guard(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::PCMBuffer& buffer,
                                                             std::stop_token stopToken) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return process(samples, std::move(stopToken));
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples,
                                                             std::stop_token stopToken) {
    // streamMutex_ keeps process and finish from overlapping. The state lock is handed down so
    // chunk processing can release it while a model runs, which is when appendAudio can add
    // samples.
    const std::lock_guard stream(streamMutex_);
    Lock lock(mutex_);
    if (!decodeReadyLocked()) throw ASRError::notInitialized();
    // A NaN, an infinity or a runaway sample would spread through the mel
    // front end into the encoder caches and lose words silently, in this
    // chunk and the ones after it; refused whole, the stream goes on as if
    // the call had never come.
    if (!allSamplesUsable(samples)) throw ASRError::unusableAudioData();
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    drainChunksLocked(lock, stopToken);
    // Always empty: text reaches callers through the partial callbacks and finish.
    return {};
}

// Decodes every whole chunk in the buffer. It returns true when less than one chunk is left or the
// chunk size is below one. It returns false when a chunk is voided or the generation changed while
// the lock was released.
bool StreamingNemotronMultilingualAsrManager::drainChunksLocked(Lock& lock, const std::stop_token& stopToken) {
    // A different generation after a chunk means another call changed the stream, so its offset
    // must not be advanced for this one.
    const std::uint64_t generation = streamGeneration_;
    std::vector<float> chunk;
    std::vector<float> next;
    // The chunk is already in `chunk`: the previous round's next chunk.
    bool chunkCopied = false;
    for (;;) {
        const std::int64_t chunkSamples = config_.chunkSamples();
        if (chunkSamples < 1) return true;
        const auto available = static_cast<std::int64_t>(audioBuffer_.size()) - audioBufferOffset_;
        // A shorter remainder waits for more audio, or for finish, which pads it.
        if (available < chunkSamples) return true;
        // Cancellation is checked only between chunks, never inside one.
        if (stopToken.stop_requested()) throw platform::CancellationError();
        // Copies: the buffer may grow (appendAudio) while a model runs.
        const auto begin = audioBuffer_.begin() + audioBufferOffset_;
        if (!chunkCopied || std::ssize(chunk) != chunkSamples) chunk.assign(begin, begin + chunkSamples);
        // With a chunk of 1000 samples, 2500 available gives a prefetched next chunk, while 1500
        // does not.
        const bool hasNext = available - chunkSamples >= chunkSamples;
        if (hasNext) next.assign(begin + chunkSamples, begin + 2 * chunkSamples);
        chunkCopied = false;
        bool consumed = false;
        const auto advance = [&] {
            audioBufferOffset_ += chunkSamples;
            // Consumed samples are erased only once the offset passes 16 chunks, so the erase cost
            // is spread out. With 1000-sample chunks the 17th advance reaches 17000 > 16000 and
            // resets the offset to 0.
            if (audioBufferOffset_ > compactionChunks * chunkSamples) {
                audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + audioBufferOffset_);
                audioBufferOffset_ = 0;
            }
        };
        ChunkOutcome outcome;
        try {
            outcome = processChunkWithBlankRescueLocked(chunk, hasNext ? &next : nullptr, lock, consumed);
        } catch (...) {
            // A rescue that failed after the chunk committed: the chunk is
            // decoded, only the rescue is lost.
            if (consumed && generation == streamGeneration_) advance();
            throw;
        }
        // A voided chunk is not advanced past, and the false return makes finishLocked give up
        // with an empty result.
        if (outcome == ChunkOutcome::voided) return false;
        advance();
        // The buffer only grows at its end and drops decoded samples, so
        // the next chunk copied for the prefetch is still the next chunk.
        if (hasNext) {
            // The prefetched copy becomes the next round's chunk without copying again.
            chunk.swap(next);
            chunkCopied = true;
        }
        deliverPartials(lock);
        // Delivering partials can release the lock too, so the generation is checked again.
        if (generation != streamGeneration_) return false;
    }
}

std::string StreamingNemotronMultilingualAsrManager::finish(std::stop_token stopToken) {
    return finishWithTokenTimings(std::move(stopToken)).first;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronMultilingualAsrManager::finishWithTokenTimings(
    std::stop_token stopToken) {
    // Cancellation is checked before any lock is taken.
    if (stopToken.stop_requested()) throw platform::CancellationError();
    const std::lock_guard stream(streamMutex_);
    Lock lock(mutex_);
    auto result = finishLocked(lock, stopToken);
    deliverPartials(lock);
    return result;
}

// Ends the utterance. It decodes whole chunks, pads what is left with zeros to one chunk and
// decodes it with no next chunk, and closes an open rescue span. It then decodes all tokens and
// moves the results into the lastFinish fields. With 1000-sample chunks and 2300 left, two chunks
// run as usual and 300 samples get 700 zeros.
std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronMultilingualAsrManager::finishLocked(
    Lock& lock, const std::stop_token& stopToken) {
    if (!decodeReadyLocked() || !tokenizer_) throw ASRError::notInitialized();
    const std::uint64_t generation = streamGeneration_;
    const std::int64_t chunkSamples = config_.chunkSamples();
    if (chunkSamples >= 1 && static_cast<std::int64_t>(audioBuffer_.size()) > audioBufferOffset_) {
        // Every whole chunk first, then the rest padded to one chunk.
        if (!drainChunksLocked(lock, stopToken)) return {};
        const auto remaining = static_cast<std::int64_t>(audioBuffer_.size()) - audioBufferOffset_;
        if (remaining > 0) {
            audioBuffer_.resize(static_cast<std::size_t>(audioBufferOffset_ + chunkSamples), 0.0f);
            const std::vector<float> chunk(audioBuffer_.begin() + audioBufferOffset_, audioBuffer_.end());
            bool consumed = false;
            ChunkOutcome outcome;
            try {
                outcome = processChunkWithBlankRescueLocked(chunk, nullptr, lock, consumed);
            } catch (...) {
                // Once the padded chunk committed, the buffer is cleared so its tail is never
                // decoded twice.
                if (consumed && generation == streamGeneration_) {
                    audioBuffer_.clear();
                    audioBufferOffset_ = 0;
                }
                throw;
            }
            if (outcome == ChunkOutcome::voided) return {};
        }
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
    }
    if (blankRescueActive()) {
        // A span that fails to close ends the finish with an empty result.
        if (rescueSpanOpen_ && !closeBlankRescueSpanLocked(lock)) return {};
        publishPartialTranscriptLocked(partialCallback_, true);
    }
    // A changed generation means this utterance's state no longer belongs to this call.
    if (generation != streamGeneration_ || !tokenizer_) return {};

    // Decodes every accumulated id, language tags included. The tokenizer's detected language is
    // used only if no chunk recorded one.
    NemotronMultilingualDecoded decoded = tokenizer_->decode(accumulatedTokenIds_);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    lastFinishTokenCount_ = static_cast<std::int64_t>(accumulatedTokenIds_.size());
    lastFinishDetectedLanguage_ = firstDetectedLanguage_;
    lastFinishProcessedChunks_ = processedChunks_;
    lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
    // Cleared after the move as well, since a moved-from vector is valid but not guaranteed empty.
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastDeliveredPartialText_.reset();
    // Clears the bias tail so the next utterance's matching does not continue from this one's last
    // tokens.
    resetVocabularyBiasTail();
    std::string text = appendTerminalPunctuation_
                           ? appendingTerminalPunctuation(decoded.text, lastFinishDetectedLanguage_)
                           : std::move(decoded.text);
    return {std::move(text), lastFinishTokenTimings_};
}

// Holds only timings since the last finish, so it is empty right after one.
std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    const std::lock_guard guard(mutex_);
    return accumulatedTokenTimings_;
}

// Not const: it can set firstDetectedLanguage_ from the decode when no chunk has set it yet.
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    const std::lock_guard guard(mutex_);
    if (!tokenizer_) return {};
    NemotronMultilingualDecoded decoded = tokenizer_->decode(accumulatedTokenIds_);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    return std::move(decoded.text);
}

// A copy of the internal counters and buffers, taken under one lock so the values agree with each
// other.
StreamingNemotronMultilingualAsrManager::StreamInspection StreamingNemotronMultilingualAsrManager::inspectStream()
    const {
    const std::lock_guard guard(mutex_);
    StreamInspection view;
    view.absoluteFrameBase = absoluteFrameBase_;
    view.processedChunks = processedChunks_;
    view.vadConsecutiveLowChunks = vadConsecutiveLowChunks_;
    view.audioBufferOffset = audioBufferOffset_;
    view.bufferedSamples = static_cast<std::int64_t>(audioBuffer_.size());
    view.rescueFrameCursor = rescueFrameCursor_;
    view.rescueSpanOpen = rescueSpanOpen_;
    view.prefetchedEncoded = prefetchedEncoded_;
    view.prefetchedEncoderProj = prefetchedEncoderProj_;
    view.melCache = melCache_;
    view.accumulatedTokenIds = accumulatedTokenIds_;
    return view;
}

}  // namespace sonvex
