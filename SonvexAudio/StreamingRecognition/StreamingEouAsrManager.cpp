/*
 * Runs live recognition over buffered 16 kHz samples. appendAudio converts audio onto
 * audioBuffer_, and each drain takes full windows from it, runs them through mel features, the
 * cache-aware encoder and the RNN-T decoder, then consumes one shift. processChunk releases the
 * lock only around the encoder's prediction and writes tokens, timestamps, caches and
 * end-of-utterance state after it. deliver then calls the callbacks unlocked. While a candidate is
 * open, consumed shifts go to replayTail_, which performRearm puts back in front of the buffer.
 * generation_, chunkInFlight_ and isDraining_ coordinate a window running outside the lock with
 * reset, rearm and other drains.
 */
#include "SonvexAudio/StreamingRecognition/StreamingEouAsrManager.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/EncoderCacheManager.hpp"
#include "SonvexAudio/StreamingRecognition/RnntDecoder.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingAsrUtils.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace sonvex {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Shapes of the zero caches the encoder starts from; resetEncoderCaches passes them with a length
// cache of shape {1}.
const std::vector<std::int64_t> channelShape{17, 1, 70, 512};
const std::vector<std::int64_t> timeShape{17, 1, 512, 8};

}  // namespace

// The callbacks and texts are captured under the lock, so deliver can call them after releasing
// it; an empty text means that callback is skipped.
struct StreamingEouAsrManager::Notifications {
    TranscriptCallback partial;
    std::optional<std::string> partialText;
    TranscriptCallback eou;
    std::optional<std::string> eouText;
};

// Sets only the fixed settings; processChunk throws notInitialized until the models and caches
// exist.
StreamingEouAsrManager::StreamingEouAsrManager(platform::ml::MLModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, std::int64_t eouDebounceMs,
                                               bool debugFeatures)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      configuration_(std::move(configuration)),
      eouDebounceMs_(eouDebounceMs) {
    logger_.info("Initialized with chunk size: " + std::to_string(geometry(chunkSize_).durationMs) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(geometry(chunkSize_).durationMs) + "ms)";
}

platform::ml::MLModelConfiguration StreamingEouAsrManager::configuration() const {
    const std::lock_guard guard(mutex_);
    return configuration_;
}

bool StreamingEouAsrManager::eouDetected() const {
    const std::lock_guard guard(mutex_);
    return eouDetected_;
}

std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
    const std::lock_guard guard(mutex_);
    return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(std::int64_t milliseconds) {
    const std::lock_guard guard(mutex_);
    eouDebounceMs_ = milliseconds;
}

// All new arrays are built before any is assigned, so a failure while making them leaves every old
// cache in place.
void StreamingEouAsrManager::resetEncoderCaches() {
    auto preCache = EncoderCacheManager::createZeroArray({1, 128, geometry(chunkSize_).preCacheSize},
                                                         MLMultiArrayDataType::float32);
    auto caches = EncoderCacheManager::createInitialCaches({channelShape, timeShape, {1}});
    preCache_ = std::move(preCache);
    cacheLastChannel_ = std::move(caches.channel);
    cacheLastTime_ = std::move(caches.time);
    cacheLastChannelLen_ = std::move(caches.len);
}

void StreamingEouAsrManager::resetDecoderState() {
    // Without a decoder (before a load or after cleanup) there is nothing to reset.
    if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::appendAudio(const platform::PCMBuffer& buffer) {
    // Converted straight onto the buffer; a chunk being decoded works on a
    // copy of its samples, so the buffer may grow meanwhile.
    const std::lock_guard guard(mutex_);
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
}

std::string StreamingEouAsrManager::process(const platform::PCMBuffer& buffer, std::stop_token stopToken) {
    appendAudio(buffer);
    processBufferedAudio(std::move(stopToken));
    return "";
}

void StreamingEouAsrManager::processBufferedAudio(std::stop_token stopToken) {
    // The lock stays held through the drain; only prediction and callbacks run without it.
    Lock lock(mutex_);
    drainBufferedAudio(lock, stopToken);
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    // An hour of silence at a time is more than any caller pads with.
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds > 3600.0)
        throw std::invalid_argument("injectSilence takes 0 to 3600 seconds");
    // Example: 0.5 s gives 8000 zeros; 0.00005 s floors to none.
    const auto count = static_cast<std::size_t>(std::floor(seconds * 16000.0));
    const std::lock_guard guard(mutex_);
    audioBuffer_.appendZeros(count);
}

void StreamingEouAsrManager::waitForRunningDrain(Lock& lock) {
    // The wait releases the lock, so buffer and state may change before it returns.
    drainDone_.wait(lock, [this] { return !isDraining_; });
}

// One drain at a time: waits for the running one, then marks this one
// running until it ends, whichever way.
class StreamingEouAsrManager::DrainScope {
public:
    DrainScope(StreamingEouAsrManager& manager, Lock& lock) : manager_(manager) {
        manager_.waitForRunningDrain(lock);
        manager_.isDraining_ = true;
    }
    // Runs on an exception too, so a failed drain still wakes the callers waiting in
    // waitForRunningDrain.
    ~DrainScope() {
        manager_.isDraining_ = false;
        manager_.drainDone_.notify_all();
    }
    DrainScope(const DrainScope&) = delete;
    DrainScope& operator=(const DrainScope&) = delete;

private:
    StreamingEouAsrManager& manager_;
};

void StreamingEouAsrManager::drainBufferedAudio(Lock& lock, const std::stop_token& stopToken) {
    const DrainScope drain(*this, lock);
    drainWindows(lock, stopToken);
}

void StreamingEouAsrManager::drainWindows(Lock& lock, const std::stop_token& stopToken) {
    const auto& size = geometry(chunkSize_);
    const auto chunk = static_cast<std::size_t>(size.chunkSamples);
    std::vector<float> window;
    // Only full windows are decoded here; a shorter remainder waits for more audio or for finish.
    while (audioBuffer_.size() >= chunk) {
        // Checked before each window; a window already begun runs to its end.
        if (stopToken.stop_requested()) throw platform::CancellationError();
        const auto unread = audioBuffer_.samples();
        // A copy, because the lock is released during prediction and appendAudio may grow the
        // buffer.
        window.assign(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(chunk));
        const auto notifications = processChunk(window, lock);
        // A reset emptied the buffer, so the loop ends unless audio arrived again after it.
        if (!notifications) continue;  // a reset voided the window
        const auto consumed = std::min(audioBuffer_.size(), static_cast<std::size_t>(size.shiftSamples));
        // The check comes after processChunk, so the window that opened a candidate already saves
        // its shift. A window that brought a token has closed the candidate, and the tail is
        // dropped.
        if (eouFirstDetectedAt_) {
            replayTail_.append(audioBuffer_.samples().first(consumed));
        } else {
            replayTail_.clear();
        }
        audioBuffer_.consume(consumed);
        // A re-arm requested during the window is applied only after its shift was consumed and
        // saved, so the replayed audio includes it.
        if (pendingRearmKeepsTranscript_) {
            const bool keep = *pendingRearmKeepsTranscript_;
            pendingRearmKeepsTranscript_.reset();
            performRearm(keep);
        }
        deliver(*notifications, lock);
    }
}

void StreamingEouAsrManager::deliver(const Notifications& notifications, Lock& lock) {
    // With nothing to tell, the lock is not released at all.
    if (!notifications.partialText && !notifications.eouText) return;
    lock.unlock();
    // A callback's failure reaches the caller with the lock held again, as
    // the drain's clean-up and the caller's own expect.
    try {
        if (notifications.partialText) notifications.partial(*notifications.partialText);
        if (notifications.eouText) notifications.eou(*notifications.eouText);
    } catch (...) {
        lock.lock();
        throw;
    }
    lock.lock();
}

std::optional<StreamingEouAsrManager::Notifications> StreamingEouAsrManager::processChunk(std::span<const float> window,
                                                                                          Lock& lock) {
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
        !rnntDecoder_)
        throw ASRError::notInitialized();
    const auto& size = geometry(chunkSize_);
    // Tells rearm to defer while the lock is released; the guard clears the flag on every exit,
    // including a throw.
    chunkInFlight_ = true;
    struct ClearInFlight {
        bool& flag;
        ~ClearInFlight() { flag = false; }
    } clearInFlight{chunkInFlight_};

    const auto mel = melProcessor_.computeFlat(window, 0.0f);
    auto audioSignal = MLMultiArray::make({1, 128, mel.numFrames}, MLMultiArrayDataType::float32);
    std::copy(mel.mel.begin(), mel.mel.end(), audioSignal->data<float>());
    auto audioLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    audioLength->data<std::int32_t>()[0] = mel.melLength;
    const MLDictionaryFeatureProvider inputs({{"audio_signal", audioSignal},
                                              {"audio_length", audioLength},
                                              {"pre_cache", preCache_},
                                              {"cache_last_channel", cacheLastChannel_},
                                              {"cache_last_time", cacheLastTime_},
                                              {"cache_last_channel_len", cacheLastChannelLen_}});
    // The models and the decoder stay alive through the call even when a
    // clean-up lets go of them meanwhile.
    const auto encoder = streamingEncoder_;
    const auto decoder = rnntDecoder_;
    const auto tokenizer = tokenizer_;
    // reset() bumps generation_; a changed number after prediction means this window must write
    // nothing.
    const std::uint64_t generation = generation_;
    // While unlocked, appendAudio, reset, cleanup and a deferred rearm may run.
    lock.unlock();
    std::shared_ptr<platform::ml::MLFeatureProvider> output;
    try {
        output = encoder->prediction(inputs);
    } catch (...) {
        lock.lock();
        // A window voided meanwhile ends quietly, even when its call failed.
        if (generation != generation_) return std::nullopt;
        throw;
    }
    lock.lock();
    // Checked before any state is written, so a voided window leaves caches, tokens and counters
    // untouched.
    if (generation != generation_) return std::nullopt;

    // A missing output throws before any cache changes; the window's samples stay buffered for a
    // later try.
    const auto encoded = StreamingModelArrays::outputArray(*output, "encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");
    // Decoding commits the decoder's state only when the whole window
    // decoded; the caches below land only after it.
    const RnntDecoder::DecodeResult result = decoder->decodeWithEOU(*encoded, 0, 0, size.validOutputLen);

    // An output the model did not return keeps the previous cache instead of failing the window.
    const auto replaceWith = [&](std::shared_ptr<MLMultiArray>& cache, const char* name) {
        if (auto next = StreamingModelArrays::outputArray(*output, name)) cache = std::move(next);
    };
    replaceWith(preCache_, "new_pre_cache");
    replaceWith(cacheLastChannel_, "new_cache_last_channel");
    replaceWith(cacheLastTime_, "new_cache_last_time");
    replaceWith(cacheLastChannelLen_, "new_cache_last_channel_len");
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());

    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
    if (tokenizer) {
        for (const std::int64_t id : result.tokenIds) {
            const auto piece = tokenizer->rawToken(id);
            // Ids the tokenizer has no piece for are kept as "<id:N>", so each token id in the
            // window has one raw string.
            accumulatedRawTokenStrings_.push_back(piece ? *piece : "<id:" + std::to_string(id) + ">");
        }
    }
    // Example for the 160 ms geometry: frameDurationMs() gives 40, so frame 1 of window 3 is
    // stamped (3 x 2 + 1) x 40 = 280 ms.
    for (const std::int64_t frame : result.tokenFrames)
        accumulatedTokenTimestampsMs_.push_back((processedChunks_ * size.validOutputLen + frame) *
                                                size.frameDurationMs());
    Notifications notifications;
    // Only windows that produced tokens report, and the text covers the whole accumulated
    // transcript.
    if (partialCallback_ && tokenizer && !result.tokenIds.empty()) {
        notifications.partial = partialCallback_;
        notifications.partialText = tokenizer->decode(accumulatedTokenIds_);
    }

    // The position moves on by the shift, not the window, since windows overlap.
    totalSamplesProcessed_ += size.shiftSamples;
    const std::int64_t now = totalSamplesProcessed_;
    const std::int64_t start = eouFirstDetectedAt_.value_or(now);
    // A token closes any candidate. With no candidate and no end-of-utterance, nothing changes.
    // Once confirmed, the candidate's start is only kept. Otherwise the candidate opens or
    // continues until the debounce has passed.
    if (!result.tokenIds.empty()) {
        eouFirstDetectedAt_.reset();
    } else if (!eouFirstDetectedAt_ && !result.eouDetected) {
        // Listening, and the model said nothing.
    } else if (eouDetected_) {
        eouFirstDetectedAt_ = start;
    } else {
        eouFirstDetectedAt_ = start;
        // Example with a 1280-sample shift (80 ms) and 1280 ms debounce: the opening window counts
        // 0 ms, and confirmation comes 16 silent windows later. A debounce of 0 confirms at once.
        if ((now - start) * 1000 / 16000 >= eouDebounceMs_) {
            eouDetected_ = true;
            const std::int64_t ms = now * 1000 / 16000;
            logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " (" + std::to_string(ms) +
                         "ms)");
            accumulatedEouTimestampsMs_.push_back(ms);
            if (eouCallback_ && tokenizer) {
                notifications.eou = eouCallback_;
                notifications.eouText = tokenizer->decode(accumulatedTokenIds_);
            }
        }
    }
    // Voided or failed windows return before this, so only landed windows are counted.
    ++processedChunks_;
    return notifications;
}

std::string StreamingEouAsrManager::finish(std::stop_token stopToken) {
    if (stopToken.stop_requested()) throw platform::CancellationError();
    Lock lock(mutex_);
    std::vector<Notifications> pending;
    {
        // The rest decodes as a drain of its own, so that other callers wait.
        const DrainScope drain(*this, lock);
        // A re-arm requested before this drain is dropped; one requested during the whole-window
        // loop is still applied by drainWindows.
        pendingRearmKeepsTranscript_.reset();
        drainWindows(lock, stopToken);
        const auto& size = geometry(chunkSize_);
        try {
            // The padded windows run through processChunk as well. Their notifications are
            // collected and delivered in order once the drain flag is cleared.
            StreamingAsrUtils::processRemainingAudio(
                audioBuffer_, size.chunkSamples,
                [&](std::span<const float> window) {
                    if (stopToken.stop_requested()) throw platform::CancellationError();
                    auto notifications = processChunk(window, lock);
                    if (!notifications) return false;
                    pending.push_back(std::move(*notifications));
                    return true;
                },
                size.shiftSamples);
        } catch (...) {
            // The windows that landed before the failure still tell their callers.
            for (const Notifications& notifications : pending) deliver(notifications, lock);
            throw;
        }
    }
    for (const Notifications& notifications : pending) deliver(notifications, lock);
    // Without a tokenizer, the accumulated lists are kept.
    if (!tokenizer_) return "";
    std::string text = tokenizer_->decode(accumulatedTokenIds_);
    // Only the transcript lists are cleared; audio, caches and counters carry on.
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return text;
}

void StreamingEouAsrManager::reset() {
    const std::lock_guard guard(mutex_);
    // Bumped first so that a window predicting outside the lock lands nothing.
    ++generation_;
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    processedChunks_ = 0;
    totalSamplesProcessed_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    pendingRearmKeepsTranscript_.reset();
    replayTail_.clear();
    // A failure while making the caches is swallowed; the decoder state is still reset below.
    try {
        resetEncoderCaches();
    } catch (...) {
        // The caches not yet made again keep their values.
    }
    resetDecoderState();
}

// Order matters: the tail goes back before it is cleared. The counters roll back by its shifts and
// samples, so replayed windows get the same timestamps again. Example: three shifts of 1280 take
// processedChunks_ down by 3 and totalSamplesProcessed_ by 3840, floored at 0.
void StreamingEouAsrManager::performRearm(bool keepTranscript) {
    resetEncoderCaches();
    resetDecoderState();
    const std::int64_t shifts = static_cast<std::int64_t>(replayTail_.shiftLengths.size());
    const std::int64_t samples = static_cast<std::int64_t>(replayTail_.samples.size());
    audioBuffer_.prepend(replayTail_.samples);
    replayTail_.clear();
    processedChunks_ = std::max<std::int64_t>(0, processedChunks_ - shifts);
    totalSamplesProcessed_ = std::max<std::int64_t>(0, totalSamplesProcessed_ - samples);
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    if (!keepTranscript) {
        accumulatedTokenIds_.clear();
        accumulatedTokenTimestampsMs_.clear();
        accumulatedRawTokenStrings_.clear();
        accumulatedEouTimestampsMs_.clear();
    }
}

void StreamingEouAsrManager::rearm(bool keepTranscript, std::stop_token stopToken) {
    Lock lock(mutex_);
    // While a window or drain runs, the request is only recorded; drainWindows applies it after
    // its current window.
    if (chunkInFlight_ || isDraining_) {
        pendingRearmKeepsTranscript_ = keepTranscript;
        return;
    }
    performRearm(keepTranscript);
    // The replayed audio is drained at once.
    drainBufferedAudio(lock, stopToken);
}

void StreamingEouAsrManager::cleanup() noexcept {
    // reset() bumps the generation first, so a window in flight lands nothing before the models
    // are dropped.
    reset();
    const std::lock_guard guard(mutex_);
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    preCache_.reset();
    cacheLastChannel_.reset();
    cacheLastTime_.reset();
    cacheLastChannelLen_.reset();
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

void StreamingEouAsrManager::setPartialTranscriptCallback(TranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

void StreamingEouAsrManager::setPartialCallback(TranscriptCallback callback) {
    const std::lock_guard guard(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setEouCallback(TranscriptCallback callback) {
    const std::lock_guard guard(mutex_);
    eouCallback_ = std::move(callback);
}

std::string StreamingEouAsrManager::getPartialTranscript() const {
    const std::lock_guard guard(mutex_);
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : "";
}

// These getters return copies taken under the lock.
std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    const std::lock_guard guard(mutex_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    const std::lock_guard guard(mutex_);
    return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    const std::lock_guard guard(mutex_);
    return accumulatedEouTimestampsMs_;
}

std::vector<std::int64_t> StreamingEouAsrManager::tokenIds() const {
    const std::lock_guard guard(mutex_);
    return accumulatedTokenIds_;
}

std::int64_t StreamingEouAsrManager::processedChunks() const {
    const std::lock_guard guard(mutex_);
    return processedChunks_;
}

std::int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
    const std::lock_guard guard(mutex_);
    return totalSamplesProcessed_;
}

std::size_t StreamingEouAsrManager::bufferedSampleCount() const {
    const std::lock_guard guard(mutex_);
    return audioBuffer_.size();
}

EouReplayTail StreamingEouAsrManager::replayTail() const {
    const std::lock_guard guard(mutex_);
    return replayTail_;
}

}  // namespace sonvex
