/*
 * The recogniser's construction, its locked getters and controls, forced-prefix seeding, the
 * building and installing of stream state, the resets, clean-up, inspection and warm-up. Each
 * public call takes `mutex_` and hands over to a ...Locked twin, and the twins call one another
 * without locking again, since `std::mutex` cannot be taken twice. Fresh stream state is first
 * built aside by makeStreamStates(). applyStreamStates() then installs it: it bumps
 * `streamGeneration_` so a chunk in flight writes nothing, swaps in the decode state and clears
 * the rescue state. Seeding feeds the language tag through the bare prediction network and must
 * come after any state reset, because the reset puts the blank back as last token and zeroes h and
 * c.
 */
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"

#include <limits>
#include <string>
#include <string_view>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Platform/ML/MLState.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Core/System/OperatingSystemVersion.hpp"
#include "SonvexAudio/StreamingRecognition/EncoderCacheManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualEncoder.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronVocabularyBias.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLPredictionOptions;
using platform::ml::MLState;

namespace {

// Both bounds are inclusive: 2147483647 fits and 2147483648 does not. setPromptId() checks this
// before it narrows, so an id is refused rather than wrapped.
bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// The metadata reader refuses ids past 32 bits, so this only narrows.
std::int32_t narrow(std::int64_t value) { return static_cast<std::int32_t>(value); }

// The most elements one array of a stream's state may hold: 2^26 (256 MB of
// float32), some forty times the largest cache of a real model. The runtime
// takes far larger shapes and would try to reserve terabytes for a shape
// from a hand-built set or damaged metadata; such a shape is refused by name
// before anything is allocated.
constexpr std::int64_t stateElementLimit = std::int64_t{1} << 26;

// Checks `count > limit / dimension` before multiplying, so the running product never overflows
// int64. Integer division floors, so for positive numbers the test is the same as `count *
// dimension > limit`. Example [2, 33554432, 2]: 1 ≤ 2^25, count 2; 2 ≤ 2, count 2^26; 2^26 > 2^25,
// so it throws.
void requireStateSize(std::string_view field, const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) {
        // A negative dimension is the runtime's own error to report.
        if (dimension < 1) return;
        if (count > stateElementLimit / dimension) {
            std::string text;
            // Joins the dimensions with ", ", so the message names the whole shape, for example
            // "[2, 33554432, 2]".
            for (const std::int64_t each : shape) text += (text.empty() ? "" : ", ") + std::to_string(each);
            throw ASRError::processingFailed(std::string(field) + " [" + text + "] holds more than " +
                                             std::to_string(stateElementLimit) + " elements");
        }
        count *= dimension;
    }
}

// Writes `value` into every one of the array's count() elements, one element at a time.
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32);
    for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, value);
    return array;
}

// The prediction network's inputs for one token from the given states.
MLDictionaryFeatureProvider::Dictionary decoderInputs(std::shared_ptr<MLMultiArray> token,
                                                      std::shared_ptr<MLMultiArray> tokenLength,
                                                      std::shared_ptr<MLMultiArray> h,
                                                      std::shared_ptr<MLMultiArray> c) {
    // The four inputs shared by the bare prediction network and the fused step models; warm-up
    // adds "encoder" to these for a fused model.
    return {{"token", std::move(token)},
            {"token_length", std::move(tokenLength)},
            {"h_in", std::move(h)},
            {"c_in", std::move(c)}};
}

}  // namespace

// Members are initialised in declaration order, and `config_` is declared before `lastToken_` and
// `currentPromptId_`. Both therefore read the blank index and default prompt of the
// default-constructed configuration.
StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::shared_ptr<MLModelConfiguration> configuration)
    : lastToken_(narrow(config_.blankIdx)),
      currentPromptId_(narrow(config_.defaultPromptId)),
      mlConfiguration_(configuration ? std::move(configuration) : defaultMLConfiguration()) {}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    const std::lock_guard guard(mutex_);
    return config_;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    const std::lock_guard guard(mutex_);
    return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool enabled) {
    const std::lock_guard guard(mutex_);
    appendTerminalPunctuation_ = enabled;
}

// Defines a getter that returns a copy of the member `name_` taken under the lock. For
// mlConfiguration that copy is a shared_ptr to the recogniser's own configuration object.
#define KORVANE_READ(type, name)                                 \
    type StreamingNemotronMultilingualAsrManager::name() const { \
        const std::lock_guard guard(mutex_);                     \
        return name##_;                                          \
    }
KORVANE_READ(std::uint64_t, prepNanos)
KORVANE_READ(std::uint64_t, encNanos)
KORVANE_READ(std::uint64_t, decNanos)
KORVANE_READ(std::int64_t, chunkCount)
KORVANE_READ(std::int64_t, vadSkipCount)
KORVANE_READ(std::int64_t, specWindowsTotal)
KORVANE_READ(std::int64_t, specWindowsAllBlank)
KORVANE_READ(std::int64_t, specWindowsHitNonBlank)
KORVANE_READ(std::int64_t, detectedBlankSpanCount)
KORVANE_READ(std::int64_t, blankRescueCount)
KORVANE_READ(std::shared_ptr<MLModelConfiguration>, mlConfiguration)
#undef KORVANE_READ

void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    // An empty function returns before locking, so the callback already set stays.
    if (!callback) return;
    const std::lock_guard guard(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& code) {
    const std::lock_guard guard(mutex_);
    const int id = config_.promptId(code);
    currentPromptId_ = narrow(id);
    currentLanguageCode_ = code;
    logger_.info("Prompt id set to " + std::to_string(id) + " for language " + code.value_or("auto"));
    // Runs with the lock held; trySeedForcedPrefix() swallows a seeding failure, so the prompt and
    // code set above stay even when it fails.
    if (useForcedPrefix_) trySeedForcedPrefix();
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    const std::lock_guard guard(mutex_);
    useForcedPrefix_ = enabled;
    logger_.info(enabled ? "Forced prefix enabled" : "Forced prefix disabled");
    if (enabled) trySeedForcedPrefix();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    const std::lock_guard guard(mutex_);
    return useForcedPrefix_;
}

void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t id) {
    const std::lock_guard guard(mutex_);
    // The current prompt id is kept and named in the log line.
    if (!fitsInt32(id)) {
        logger_.error("Prompt id " + std::to_string(id) + " does not fit in 32 bits; keeping " +
                      std::to_string(currentPromptId_));
        return;
    }
    currentPromptId_ = static_cast<std::int32_t>(id);
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    const std::lock_guard guard(mutex_);
    return currentPromptId_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    const std::lock_guard guard(mutex_);
    return firstDetectedLanguage_;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    const std::lock_guard guard(mutex_);
    // Three fields recorded by the last finish(); before any finish they keep their initial
    // values.
    return {lastFinishTokenCount_, lastFinishDetectedLanguage_, lastFinishProcessedChunks_};
}

void StreamingNemotronMultilingualAsrManager::seedForcedPrefix() {
    const std::lock_guard guard(mutex_);
    seedForcedPrefixLocked();
}

// setLanguage(), setForcedPrefix() and resetLocked() go through this wrapper so they never throw.
// It logs the described exception instead.
void StreamingNemotronMultilingualAsrManager::trySeedForcedPrefix() {
    try {
        seedForcedPrefixLocked();
    } catch (...) {
        logger_.error("Forced prefix seeding failed: " + ASRError::describe(std::current_exception()));
    }
}

void StreamingNemotronMultilingualAsrManager::seedForcedPrefixLocked() {
    // Only the bare prediction network can be stepped on a token alone: the
    // fused models also want an encoder frame.
    if (!useForcedPrefix_ || !currentLanguageCode_ || !tokenizer_ || !decoder_ || !hState_ || !cState_) return;
    const std::string& code = *currentLanguageCode_;
    // A language with no tag token is only logged; the state is left untouched.
    const std::optional<std::int64_t> tag = tokenizer_->langTagTokenId(code);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
        return;
    }
    const std::int32_t tagId = narrow(*tag);
    // Token [1, 1] holding the tag, token length [1] holding 1, and the stream's current h and c.
    const MLDictionaryFeatureProvider input(
        decoderInputs(int32Array({1, 1}, tagId), int32Array({1}, 1), hState_, cState_));
    // Default options, so the outputs come back as new arrays rather than into preallocated ones.
    const auto output = decoder_->prediction(input, MLPredictionOptions{});
    auto h = StreamingModelArrays::outputArray(*output, "h_out");
    auto c = StreamingModelArrays::outputArray(*output, "c_out");
    // Nothing is replaced unless both states came back; a prediction that throws also leaves every
    // field as it was.
    if (!h || !c) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    hState_ = std::move(h);
    cState_ = std::move(c);
    // The next decode step feeds the tag, continuing from the state it produced.
    lastToken_ = tagId;
    // A language the stream has already detected is kept; the seeded code only fills an empty
    // slot.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = code;
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(tagId) + " for " + code);
}

std::shared_ptr<MLModelConfiguration> StreamingNemotronMultilingualAsrManager::defaultMLConfiguration() {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setAllowLowPrecisionAccumulationOnGPU(true);
    configuration->setComputeUnits(platform::ml::MLComputeUnits::cpuAndNeuralEngine);
    return configuration;
}

// False when the encoder has no single model, when the system is older than 15.0.0, or when the
// model declares no states.
bool StreamingNemotronMultilingualAsrManager::encoderKeepsState(const NemotronMultilingualEncoder& encoder) {
    const auto& model = encoder.singleModel();
    return model && OperatingSystemVersion::isAtLeast({15, 0, 0}) &&
           !model->modelDescription().stateDescriptionsByName.empty();
}

StreamingNemotronMultilingualAsrManager::StreamStates StreamingNemotronMultilingualAsrManager::makeStreamStates(
    const NemotronMultilingualStreamingConfig& config,
    const std::shared_ptr<const NemotronMultilingualEncoder>& encoder) {
    // The prediction network's h and c shape: [layers, 1, hidden].
    const std::vector<std::int64_t> recurrent{config.decoderLayers, 1, config.decoderHidden};
    // All three shapes are checked before any allocation, so a refused shape leaves nothing half
    // built.
    requireStateSize("cache_channel_shape", config.cacheChannelShape);
    requireStateSize("cache_time_shape", config.cacheTimeShape);
    requireStateSize("decoder_hidden", recurrent);
    StreamStates states;
    states.caches = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    // Only a stateful single-model encoder gets an MLState; otherwise encoderState stays null.
    if (encoder && encoderKeepsState(*encoder)) states.encoderState = encoder->singleModel()->makeState();
    states.caches.len->setValue(0, 1);
    states.hState = EncoderCacheManager::createZeroArray(recurrent, MLMultiArrayDataType::float32);
    states.cState = EncoderCacheManager::createZeroArray(recurrent, MLMultiArrayDataType::float32);
    return states;
}

void StreamingNemotronMultilingualAsrManager::resetStates() {
    const std::lock_guard guard(mutex_);
    resetStatesLocked();
}

void StreamingNemotronMultilingualAsrManager::resetStatesLocked() {
    lastDeliveredPartialText_.reset();
    // If makeStreamStates() throws, only the forgotten partial text has changed; the old caches
    // and states remain.
    applyStreamStates(makeStreamStates(config_, encoder_));
}

void StreamingNemotronMultilingualAsrManager::applyStreamStates(StreamStates&& states) {
    // A chunk in flight belongs to the stream these states replace.
    ++streamGeneration_;
    lastDeliveredPartialText_.reset();
    applyDecodeStates(std::move(states));
    resetBlankRescueState();
}

// The carried mel and every prefetched output were computed from the caches being replaced, so
// they are dropped along with them.
void StreamingNemotronMultilingualAsrManager::applyDecodeStates(StreamStates&& states) {
    cacheChannel_ = std::move(states.caches.channel);
    cacheTime_ = std::move(states.caches.time);
    cacheLen_ = std::move(states.caches.len);
    encoderState_ = std::move(states.encoderState);
    melCache_.reset();
    prefetchedMel_.reset();
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    prefetchedCacheChannel_.reset();
    prefetchedCacheTime_.reset();
    prefetchedCacheLen_.reset();
    hState_ = std::move(states.hState);
    cState_ = std::move(states.cState);
    lastToken_ = narrow(config_.blankIdx);
}

// Also zeroes the span and rescue counters, so those two restart with each new stream state,
// unlike the never-cleared statistics.
void StreamingNemotronMultilingualAsrManager::resetBlankRescueState() {
    rescueFrameCursor_ = 0;
    rescueSpanOpen_ = false;
    rescueSpanStartFrame_ = 0;
    rescueSpanLastSpeechFrame_ = 0;
    rescueSpanSpeechWindows_ = 0;
    rescueSpanPreRollFrames_ = 0;
    rescueSilentWindowRun_ = 0;
    rescueSpanAudio_.clear();
    rescueSpanOverflowed_ = false;
    rescuePreRollTail_.clear();
    inBlankRescue_ = false;
    detectedBlankSpanCount_ = 0;
    blankRescueCount_ = 0;
}

void StreamingNemotronMultilingualAsrManager::resetVocabularyBiasTail() {
    if (vocabularyBias_) vocabularyBias_->reset();
}

void StreamingNemotronMultilingualAsrManager::reset() {
    const std::lock_guard guard(mutex_);
    resetLocked();
}

// The generation is bumped first, so a chunk in flight drops its results. Queued partials of the
// old stream are discarded before their callbacks run.
void StreamingNemotronMultilingualAsrManager::resetLocked() {
    ++streamGeneration_;
    pendingPartials_.clear();
    lastDeliveredPartialText_.reset();
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    processedChunks_ = 0;
    accumulatedTokenTimings_.clear();
    absoluteFrameBase_ = 0;
    lastFinishTokenTimings_.clear();
    audioBufferOffset_ = 0;
    firstDetectedLanguage_.reset();
    resetVocabularyBiasTail();
    // A state allocation failure is logged and leaves the old caches and states in place, while
    // the buffers and tokens above are already cleared.
    try {
        resetStatesLocked();
    } catch (...) {
        logger_.error("Failed to reset states: " + ASRError::describe(std::current_exception()));
    }
    // Comes last: resetStatesLocked() has just put the blank back and zeroed h and c, which would
    // undo an earlier seed.
    if (useForcedPrefix_) trySeedForcedPrefix();
}

// resetLocked() runs first because building fresh states needs `encoder_`. Afterwards the fused
// models, prediction options and step buffers remain, while seeding and warm-up return early for
// want of a decoder, encoder and states.
void StreamingNemotronMultilingualAsrManager::cleanup() {
    const std::lock_guard guard(mutex_);
    resetLocked();
    melExtractor_.reset();
    prefetchMelExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    tokenizer_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

// Copies pointers under the lock; the arrays and models are shared with the recogniser, not
// copied.
StreamingNemotronMultilingualAsrManager::Inspection StreamingNemotronMultilingualAsrManager::inspect() const {
    const std::lock_guard guard(mutex_);
    Inspection view;
    view.encoder = encoder_;
    view.decoder = decoder_;
    view.joint = joint_;
    view.decoderJoint = decoderJoint_;
    view.decoderJointArgmax = decoderJointArgmax_;
    view.decoderJointNoEncProj = decoderJointNoEncProj_;
    view.jointNoEncProjBatched = jointNoEncProjBatched_;
    view.jointNoEncProjBatchedK = jointNoEncProjBatchedK_;
    view.tokenizer = tokenizer_;
    view.vocabularyBias = vocabularyBias_;
    view.modelDirectory = modelDirectory_;
    // True only when both the live and the prefetch front ends exist.
    view.hasMelExtractors = melExtractor_.has_value() && prefetchMelExtractor_.has_value();
    if (melExtractor_) view.melSpectrogram = melExtractor_->mel;
    if (prefetchMelExtractor_) view.prefetchMelSpectrogram = prefetchMelExtractor_->mel;
    view.cacheChannel = cacheChannel_;
    view.cacheTime = cacheTime_;
    view.cacheLen = cacheLen_;
    view.hState = hState_;
    view.cState = cState_;
    view.encoderState = encoderState_;
    view.lastToken = lastToken_;
    view.encoderPredictionOptions = encoderPredictionOptions_;
    view.decoderPredictionOptions = decoderPredictionOptions_;
    view.jointPredictionOptions = jointPredictionOptions_;
    view.decoderJointPredictionOptions = decoderJointPredictionOptions_;
    view.decoderJointArgmaxPredictionOptions = decoderJointArgmaxPredictionOptions_;
    view.decoderJointNoEncProjPredictionOptions = decoderJointNoEncProjPredictionOptions_;
    view.jointNoEncProjBatchedPredictionOptions = jointNoEncProjBatchedPredictionOptions_;
    view.encoderStepBuf = encoderStepBuf_;
    view.encoderProjStepBuf = encoderProjStepBuf_;
    view.tokenInputBuf = tokenInputBuf_;
    view.tokenLenBuf = tokenLenBuf_;
    view.currentLanguageCode = currentLanguageCode_;
    return view;
}

namespace {

std::shared_ptr<MLMultiArray> zeros(std::vector<std::int64_t> shape) {
    return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
}

// One warm-up prediction; its result and its failure are of no interest.
template <class Predict>
void ignoringFailure(Predict&& predict) {
    try {
        predict();
    } catch (...) {}
}

}  // namespace

void StreamingNemotronMultilingualAsrManager::warmup() {
    const std::lock_guard guard(mutex_);
    warmupLocked();
}

void StreamingNemotronMultilingualAsrManager::warmupLocked() const {
    using platform::ml::MLDictionaryFeatureProvider;
    // Nothing runs without an encoder and a full set of stream caches and states.
    if (!encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_) return;
    ignoringFailure([&] {
        // One whole encoder input: mel [1, melFeatures, totalMelFrames] with its length, the
        // stream's caches, and the current prompt.
        const MLDictionaryFeatureProvider input({
            {"mel", zeros({1, config_.melFeatures, config_.totalMelFrames})},
            {"mel_length", int32Array({1}, config_.totalMelFrames)},
            {"cache_channel", cacheChannel_},
            {"cache_time", cacheTime_},
            {"cache_len", cacheLen_},
            {"prompt_id", int32Array({1}, currentPromptId_)},
        });
        // The stream's own caches go in but the new ones are dropped, and a
        // stateful encoder runs without its state: nothing of the stream moves.
        encoder_->prediction(input);
    });

    std::shared_ptr<MLMultiArray> token, tokenLength, step;
    // When the step inputs cannot be made, warm-up ends here without its closing log line.
    try {
        token = int32Array({1, 1}, static_cast<std::int32_t>(config_.blankIdx));
        tokenLength = int32Array({1}, 1);
        step = zeros({1, config_.encoderDim, 1});
    } catch (...) {
        return;
    }
    // Default options, so the step models write into no preallocated output array of the real
    // decode.
    const MLPredictionOptions fresh;
    // The argmax model is preferred over the plain fused one. The bare pair is warmed only when
    // neither fused model is loaded; "decoder_joint_noencproj" is never warmed here.
    const auto stepModel = decoderJointArgmax_ ? decoderJointArgmax_ : decoderJoint_;
    if (stepModel) {
        ignoringFailure([&] {
            auto inputs = decoderInputs(token, tokenLength, hState_, cState_);
            inputs.emplace("encoder", step);
            stepModel->prediction(MLDictionaryFeatureProvider(std::move(inputs)), fresh);
        });
    } else if (decoder_ && joint_) {
        ignoringFailure([&] {
            decoder_->prediction(MLDictionaryFeatureProvider(decoderInputs(token, tokenLength, hState_, cState_)),
                                 fresh);
        });
        ignoringFailure([&] {
            // The joint gets a zero encoder frame [1, encoderDim, 1] and a zero decoder output [1,
            // 640, 1].
            joint_->prediction(MLDictionaryFeatureProvider({{"encoder", step}, {"decoder", zeros({1, 640, 1})}}),
                               fresh);
        });
    }
    // A window of K zero projected frames [1, K, 640], run with the batched joint's own options
    // when they exist.
    if (jointNoEncProjBatched_) {
        ignoringFailure([&] {
            const MLDictionaryFeatureProvider input(
                {{"encoder_proj", zeros({1, jointNoEncProjBatchedK_, 640})}, {"decoder", zeros({1, 640, 1})}});
            jointNoEncProjBatched_->prediction(
                input, jointNoEncProjBatchedPredictionOptions_ ? *jointNoEncProjBatchedPredictionOptions_ : fresh);
        });
    }
    // Logged even when every prediction above failed, since each failure is swallowed.
    logger_.info("Model warm-up complete");
}

}  // namespace sonvex
