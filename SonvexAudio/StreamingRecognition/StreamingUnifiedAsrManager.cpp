/*
 * Runs streaming recognition over a unified encoder and RNNT decoder pair in fixed-size windows.
 * Converted audio accumulates in samples_, whose first sample sits at the stream position
 * samplesGlobalStart_. drain asks windower_ for each next window; processWindow turns it into mel
 * features, runs the encoder with mutex_ released, decodes the new frames and adds token timings
 * to the transcript or to the vocabulary-boosting segment. Encoder taps and partial text for a
 * window are gathered in Notifications under the lock and delivered without it. generation_ rises
 * at every load and reset, so a window whose encoder run spans one of them lands nothing.
 */
#include "SonvexAudio/StreamingRecognition/StreamingUnifiedAsrManager.hpp"

#include <algorithm>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelFileSet.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Hub/DownloadConfig.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingAsrUtils.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedFeatureProviders.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedModelSet.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedRnntDecoder.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedText.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;
using platform::ml::MLMultiArray;

// Held through a shared_ptr so that a window running its encoder unlocked keeps the models it
// began with, even if a reload or clean-up swaps models_ meanwhile.
struct StreamingUnifiedAsrManager::Models : UnifiedModelSet {};

// What one window or one final flush has to report: captured under the lock, called after it is
// released. Each callback is copied at queue time, so a setter called during delivery does not
// affect what is already queued.
struct StreamingUnifiedAsrManager::Notifications {
    struct Tap {
        std::map<std::string, std::shared_ptr<MLMultiArray>> outputs;
        std::pair<std::int64_t, std::int64_t> frames;
        std::int64_t windowStartFrame = 0;
    };
    std::vector<Tap> taps;
    EncoderOutputCallback tap;
    std::optional<std::string> partialText;
    TranscriptCallback partial;
};

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<MLModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : config_(std::move(config)),
      encoderPrecision_(encoderPrecision),
      mlConfiguration_(configuration
                           ? *configuration
                           : *MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine)),
      windower_{config_} {}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

MLModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
    const std::lock_guard guard(mutex_);
    return mlConfiguration_;
}

// For example, a family named "X" at 560 ms latency gives "X (560ms)".
std::string StreamingUnifiedAsrManager::displayName() const {
    return config_.family.displayName() + " (" + std::to_string(config_.latencyMs()) + "ms)";
}

// Builds the models, decoder and mel front end outside the lock. Only the swap takes mutex_, and
// the sample buffer, windower and transcript are left as they are.
void StreamingUnifiedAsrManager::loadModels(const fs::path& folder) {
    config_.validate();
    const UnifiedModelFamily& family = config_.family;
    logger_.info("Loading " + family.displayName() + " CoreML models from " + folder.string() + "...");
    MLModelConfiguration encoderConfiguration = mlConfiguration();
    // An int8 encoder asked to run on all compute units is narrowed to CPU and Neural Engine;
    // every other precision and compute-unit pair is kept as given.
    if (encoderPrecision_ == UnifiedEncoderPrecision::int8 &&
        encoderConfiguration.computeUnits() == MLComputeUnits::all)
        encoderConfiguration.setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);

    // Everything is loaded aside and lands together, so a failed reload
    // leaves the models held before.
    auto models = std::make_shared<Models>();
    loadUnifiedModelSet(*models, folder, family,
                        family.streamingEncoderFile(encoderPrecision_, config_.contextSuffix()), encoderConfiguration,
                        encoderPrecision_, logger_);
    auto decoder = std::make_unique<UnifiedRnntDecoder>(models->decoder, models->jointDecision, config_);
    // validate() above held the band count to what the front end can use.
    auto mel = std::make_unique<UnifiedMelExtractor>(static_cast<int>(config_.melFeatures), config_.windowSamples());

    // Raising the generation before the swap makes any window whose encoder is running on the old
    // models discard its result when it relocks.
    const std::lock_guard guard(mutex_);
    ++generation_;
    models_ = std::move(models);
    rnntDecoder_ = std::move(decoder);
    swiftMel_ = std::move(mel);
    logger_.info(family.displayName() + " models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

void StreamingUnifiedAsrManager::loadModels(const std::optional<fs::path>& to,
                                            const std::optional<MLModelConfiguration>& configuration,
                                            const ProgressHandler& progressHandler, std::stop_token stopToken) {
    config_.validate();
    // The configuration is stored before the download and load, so it stays in place even when
    // either of them throws.
    if (configuration) {
        const std::lock_guard guard(mutex_);
        mlConfiguration_ = *configuration;
    }
    const UnifiedModelFamily& family = config_.family;
    const fs::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const Repo repository = family.repo();
    // The folder is the repository's folder name under the base, and it is what the recovery
    // callback loads from.
    const fs::path folder = base / folderName(repository);
    const ModelFileSet required = makeFileSet({family.streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
                                               family.decoderFile(), family.jointDecisionFile(), family.vocab()});
    // Only the fp16 encoder asks the hub for a variant; int8 uses the default files.
    const std::optional<std::string> variant =
        encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt;
    ModelHub::loadWithRecovery(
        repository, base, required, variant, DownloadConfig{}, progressHandler, [&] { loadModels(folder); },
        std::move(stopToken));
}

void StreamingUnifiedAsrManager::loadModels(std::stop_token stopToken) {
    loadModels(std::nullopt, std::nullopt, {}, std::move(stopToken));
}

// Conversion runs before the lock is taken. With vocabulary boosting on, the same samples are also
// kept in vocabAudio_.
void StreamingUnifiedAsrManager::appendAudio(const platform::PCMBuffer& buffer) {
    std::vector<float> converted;
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, converted);
    const std::lock_guard guard(mutex_);
    samples_.append(converted);
    if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), converted.begin(), converted.end());
}

// The tokenizer is not checked here: windows without one decode but add no tokens, and only finish
// insists on it.
void StreamingUnifiedAsrManager::requireRunnable() const {
    config_.validate();
    if (!models_ || !swiftMel_) throw ASRError::notInitialized();
}

void StreamingUnifiedAsrManager::processBufferedAudio(std::stop_token stopToken) {
    const std::lock_guard processing(processingMutex_);
    Lock lock(mutex_);
    requireRunnable();
    drain(lock, stopToken, false);
}

// Runs the final drain, then returns the same text getPartialTranscript would give. The transcript
// is not cleared, so the text covers everything since the last reset.
std::string StreamingUnifiedAsrManager::finish(std::stop_token stopToken) {
    const std::lock_guard processing(processingMutex_);
    Lock lock(mutex_);
    requireRunnable();
    if (!models_->tokenizer) throw ASRError::notInitialized();
    drain(lock, stopToken, true);
    return partialTranscript();
}

// Repeats until the windower has no window to give. Each pass checks for cancellation, runs one
// window, trims the buffer and delivers that window's notifications before the next pass, so
// callbacks arrive in window order.
void StreamingUnifiedAsrManager::drain(Lock& lock, const std::stop_token& stopToken, bool isFinal) {
    for (;;) {
        if (stopToken.stop_requested()) throw platform::CancellationError();
        // A clean-up while a window ran leaves nothing to run.
        if (!models_) return;
        // Stream position just past the last buffered sample: with samplesGlobalStart_ at 32000
        // and 8000 samples buffered, this is 40000.
        const std::int64_t available = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
        Notifications notifications;
        const auto window = windower_.nextWindow(available, isFinal);
        try {
            if (!window) {
                flushVocabularySegment(isFinal, lock, notifications);
                deliver(notifications, lock);
                return;
            }
            processWindow(*window, lock, notifications);
        } catch (...) {
            deliver(notifications, lock);
            throw;
        }
        // Trimming happens only after a window succeeded, so a failed window's audio stays
        // buffered for the next attempt.
        trimSamples();
        deliver(notifications, lock);
    }
}

void StreamingUnifiedAsrManager::processWindow(const UnifiedStreamingWindower::Window& window, Lock& lock,
                                               Notifications& notifications) {
    if (!models_ || !swiftMel_ || !rnntDecoder_) throw ASRError::notInitialized();
    const auto buffered = static_cast<std::int64_t>(samples_.size());
    // Window bounds are stream positions. Both ends must fall inside the buffered range, or audio
    // the window needs was already trimmed.
    if (window.startSample < samplesGlobalStart_ || window.endSample > samplesGlobalStart_ + buffered)
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    // A whole window is read in place; a short one is zero-padded in a
    // block kept from window to window.
    const auto length = window.endSample - window.startSample;
    // For example, a final window with 5000 real samples out of 8000 copies those 5000 into block_
    // and zeroes the last 3000. length still passes 5000 to the extractor.
    const auto windowSamples = static_cast<std::size_t>(config_.windowSamples());
    const auto audio = samples_.samples().subspan(static_cast<std::size_t>(window.startSample - samplesGlobalStart_),
                                                  static_cast<std::size_t>(length));
    std::span<const float> block = audio;
    if (audio.size() != windowSamples) {
        block_.resize(windowSamples);
        std::fill(std::copy(audio.begin(), audio.end(), block_.begin()), block_.end(), 0.0f);
        block = block_;
    }
    auto [mel, melLength] = swiftMel_->extract(block, length, window.startSample);

    // The encoder runs without the lock, on the models the window began with.
    const auto models = models_;
    // Snapshot taken before unlocking; it is compared after relocking to detect a reset, clean-up
    // or load in between.
    const std::uint64_t generation = generation_;
    lock.unlock();
    std::shared_ptr<platform::ml::MLFeatureProvider> output;
    // The lock is taken again before rethrowing, because drain's Lock expects to own mutex_ on
    // every way out.
    try {
        output = models->encoder->prediction(UnifiedEncoderFeatureProvider(mel, melLength, models->promptIdArray));
    } catch (...) {
        lock.lock();
        throw;
    }
    lock.lock();
    // The generation moved on while the encoder ran, so the result is dropped and decodedFrames is
    // left untouched.
    if (generation != generation_) return;

    const auto encoder = StreamingModelArrays::outputArray(*output, "encoder");
    const auto encoderLength = StreamingModelArrays::outputArray(*output, "encoder_length");
    if (!encoder || !encoderLength) throw ASRError::processingFailed("Unified encoder failed to produce output");
    StreamingModelArrays::requireFrames(*encoder, "encoder");
    // The encoder's time axis is dimension 2. The reported length is clamped to [0, frames], so a
    // bad length can neither go negative nor read past the array.
    const std::int64_t frames = encoder->shape()[2];
    const std::int64_t valid =
        std::clamp<std::int64_t>(StreamingModelArrays::firstWholeNumber(*encoderLength, "encoder_length"), 0, frames);
    // The last heldBackFrames valid frames of this window are not decoded here; a later window
    // decodes them.
    const std::int64_t endFrame = valid - window.heldBackFrames;
    // After more failed windows in a row than the left context covers, the
    // frames before this window are gone: decoding resumes at its start.
    const std::int64_t firstNewFrame = std::max<std::int64_t>(windower_.decodedFrames - window.startFrame, 0);
    // Nothing new to decode: no tap, no tokens and no partial are queued.
    if (firstNewFrame >= endFrame) return;

    // The tap keeps every output feature the encoder produced, along with the range of new frames
    // within the window.
    if (onEncoderOutput_) {
        Notifications::Tap tap;
        for (const std::string& name : output->featureNames()) {
            if (auto array = StreamingModelArrays::outputArray(*output, name)) tap.outputs[name] = std::move(array);
        }
        tap.frames = {firstNewFrame, endFrame};
        tap.windowStartFrame = window.startFrame;
        notifications.tap = onEncoderOutput_;
        notifications.taps.push_back(std::move(tap));
    }
    // Tokens emitted only count once decodedFrames advances below; an exception from decode leaves
    // these frames undecoded.
    const auto emissions = rnntDecoder_->decode(*encoder, firstNewFrame, endFrame, window.startFrame);
    // Only now are the frames decoded: a failure above leaves them to the
    // next window.
    windower_.decodedFrames = window.startFrame + endFrame;

    // Frame length in seconds: 1280 samples at 16000 Hz gives 0.08 s, so an emission at frame 25
    // spans 2.0 s to 2.08 s.
    const double frameSeconds = static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
    for (const auto& emission : emissions) {
        // Tokens with no piece, including every token when there is no tokenizer, are skipped,
        // while their frames still count as decoded.
        const auto piece = models->tokenizer ? models->tokenizer->piece(emission.token) : std::nullopt;
        if (!piece) continue;
        TokenTiming timing;
        timing.token = UnifiedText::tokenText(*piece);
        timing.tokenId = static_cast<int>(emission.token);
        timing.startTime = static_cast<double>(emission.frame) * frameSeconds;
        timing.endTime = timing.startTime + frameSeconds;
        timing.confidence = emission.prob;
        UnifiedText::appendClipped(pendingTokenTimings_, timing);
        // With boosting on, text goes to vocabTimings_ rather than transcriptCache_;
        // partialTranscript puts the rescored text and these pieces together.
        if (vocabularyBoosting_) {
            UnifiedText::appendClipped(vocabTimings_, timing);
        } else {
            transcriptCache_ += timing.token;
        }
    }
    // A partial is queued only when this window emitted at least one token.
    if (!emissions.empty()) queuePartial(notifications);
}

// Called with mutex_ held; the text is computed now, so it matches the state this window left.
void StreamingUnifiedAsrManager::queuePartial(Notifications& notifications) const {
    if (!partialCallback_) return;
    notifications.partial = partialCallback_;
    notifications.partialText = partialTranscript();
}

// The caller's notifications are moved out and reset, so a second deliver call on the same object,
// such as the one in drain's catch, calls nothing twice. Callbacks run unlocked, and the lock is
// taken back even when one throws.
void StreamingUnifiedAsrManager::deliver(Notifications& notifications, Lock& lock) {
    if (notifications.taps.empty() && !notifications.partialText) return;
    Notifications taken = std::move(notifications);
    notifications = Notifications{};
    lock.unlock();
    try {
        for (const auto& tap : taken.taps) taken.tap(tap.outputs, tap.frames, tap.windowStartFrame);
        if (taken.partialText) taken.partial(*taken.partialText);
    } catch (...) {
        lock.lock();
        throw;
    }
    lock.lock();
}

// Keeps one window of audio before the consumed point. With consumedSamples 48000, a 16000-sample
// window and samplesGlobalStart_ 16000, keepFrom is 32000 and 16000 samples are dropped. A drop
// below 1 or beyond the buffer changes nothing.
void StreamingUnifiedAsrManager::trimSamples() {
    const std::int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
    const std::int64_t drop = keepFrom - samplesGlobalStart_;
    if (drop >= 1 && drop <= static_cast<std::int64_t>(samples_.size())) {
        samples_.consume(static_cast<std::size_t>(drop));
        samplesGlobalStart_ = keepFrom;
    }
}

// Reads shared state without locking; every caller already holds mutex_.
std::string StreamingUnifiedAsrManager::partialTranscript() const {
    if (!vocabularyBoosting_) return UnifiedText::trimHorizontalSpace(transcriptCache_);
    std::string text = rescoredTranscript_;
    for (const TokenTiming& timing : vocabTimings_) text += timing.token;
    return UnifiedText::trimHorizontalSpace(text);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
    const std::lock_guard guard(mutex_);
    return partialTranscript();
}

// Token and word timings draw from the same pending list, so each timing is handed out by only one
// of these two calls.
std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    const std::lock_guard guard(mutex_);
    return std::exchange(pendingTokenTimings_, {});
}

// Words are built after the lock is released, from the taken timings.
std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
    std::vector<TokenTiming> taken;
    {
        const std::lock_guard guard(mutex_);
        taken = std::exchange(pendingTokenTimings_, {});
    }
    return buildWordTimings(taken);
}

std::vector<RescoringResult> StreamingUnifiedAsrManager::consumeVocabularyReplacements() {
    const std::lock_guard guard(mutex_);
    return std::exchange(pendingVocabReplacements_, {});
}

// Clears the stream but keeps the models, callbacks and configuration. The generation bump voids a
// window whose encoder is running.
void StreamingUnifiedAsrManager::reset() {
    const std::lock_guard guard(mutex_);
    ++generation_;
    samples_.clear();
    samplesGlobalStart_ = 0;
    windower_.reset();
    transcriptCache_.clear();
    pendingTokenTimings_.clear();
    rescoredTranscript_.clear();
    vocabTimings_.clear();
    vocabAudio_.clear();
    vocabAudioGlobalStart_ = 0;
    pendingVocabReplacements_.clear();
    if (rnntDecoder_) rnntDecoder_->reset();
}

// An error from reset is logged and the models are dropped regardless. An empty models_ then makes
// drain return and requireRunnable throw.
void StreamingUnifiedAsrManager::cleanup() noexcept {
    try {
        reset();
    } catch (const std::exception& error) {
        logger_.warning(std::string("Reset before clean-up failed: ") + error.what());
    }
    const std::lock_guard guard(mutex_);
    models_.reset();
    rnntDecoder_.reset();
    swiftMel_.reset();
    logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(TranscriptCallback callback) {
    const std::lock_guard guard(mutex_);
    partialCallback_ = std::move(callback);
}

// The callback is copied into a window's notifications when that window is processed, so one set
// now applies from the next window processed.
void StreamingUnifiedAsrManager::setEncoderOutputCallback(EncoderOutputCallback callback) {
    const std::lock_guard guard(mutex_);
    onEncoderOutput_ = std::move(callback);
}

UnifiedStreamingWindower StreamingUnifiedAsrManager::windower() const {
    const std::lock_guard guard(mutex_);
    return windower_;
}

std::int64_t StreamingUnifiedAsrManager::samplesGlobalStart() const {
    const std::lock_guard guard(mutex_);
    return samplesGlobalStart_;
}

std::size_t StreamingUnifiedAsrManager::bufferedSampleCount() const {
    const std::lock_guard guard(mutex_);
    return samples_.size();
}

}  // namespace sonvex
