/*
 * Runs the Nemotron streaming recogniser. Audio is appended to a shared buffer; drain cuts it into
 * fixed-size chunks that processChunk decodes with NemotronChunkDecoding, accumulating token ids
 * and timings and advancing the decoder states. processingMutex_ lets one drain or finish run at a
 * time, while mutex_ guards the state and is released during model calls and callbacks. Every load
 * and reset advances generation_, and a chunk whose saved generation no longer matches is
 * discarded. The partial-text and encoder-output callbacks are queued as Notifications, and
 * deliver fires them with mutex_ released.
 */
#include "SonvexAudio/StreamingRecognition/StreamingNemotronAsrManager.hpp"

#include <algorithm>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesRecognition.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Hub/DownloadConfig.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/StreamingRecognition/EncoderCacheManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronChunkDecoding.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingAsrUtils.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// Only the constructor uses this; a configuration later passed to loadModels replaces it whole.
platform::ml::MLModelConfiguration defaultConfiguration() {
    platform::ml::MLModelConfiguration configuration;
    configuration.setComputeUnits(platform::ml::MLComputeUnits::cpuAndNeuralEngine);
    configuration.setAllowLowPrecisionAccumulationOnGPU(true);
    return configuration;
}

// For example, {1, 128, 9} gives "[1, 128, 9]" and an empty shape gives "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t index = 0; index < shape.size(); ++index)
        text += (index ? ", " : "") + std::to_string(shape[index]);
    return text + "]";
}

// The metadata's sizes against the arrays the models take, before any
// array of those sizes is made: a size the models cannot hold is refused
// naming its keys, not allocated (a bad one may ask for terabytes).
void requireFitsModels(const NemotronChunkDecoding::Models& models, const NemotronStreamingConfig& config) {
    // An absent model, an absent input, or an input without an array constraint passes unchecked;
    // only a constraint that rejects the shape throws.
    const auto check = [](const platform::ml::MLModel* model, std::string_view input,
                          const std::vector<std::int64_t>& shape, std::string_view keys) {
        if (!model) return;
        const auto& inputs = model->modelDescription().inputDescriptionsByName;
        const auto found = inputs.find(input);
        if (found == inputs.end() || !found->second.multiArrayConstraint) return;
        if (found->second.multiArrayConstraint->allowsShape(shape)) return;
        throw ASRError::processingFailed("Invalid metadata.json format: " + std::string(keys) + " give " +
                                         shapeText(shape) + ", which the model's \"" + std::string(input) +
                                         "\" input " + shapeText(found->second.multiArrayConstraint->shape) +
                                         " cannot take");
    };
    check(models.encoder.get(), "mel", {1, config.melFeatures, config.totalMelFrames},
          "\"mel_features\" and \"total_mel_frames\"");
    check(models.encoder.get(), "cache_channel", config.cacheChannelShape, "\"cache_channel_shape\"");
    check(models.encoder.get(), "cache_time", config.cacheTimeShape, "\"cache_time_shape\"");
    // The same [layers, 1, hidden] shape is checked for h_in and c_in on the decoder and, when it
    // is loaded, on the fused decoder-joint.
    const std::vector<std::int64_t> state{config.decoderLayers, 1, config.decoderHidden};
    for (const auto* model : {models.decoder.get(), models.decoderJoint.get()}) {
        check(model, "h_in", state, "\"decoder_layers\" and \"decoder_hidden\"");
        check(model, "c_in", state, "\"decoder_layers\" and \"decoder_hidden\"");
    }
}

}  // namespace

// One chunk's callbacks and the values they need, captured under the lock so that deliver can run
// them after releasing it. A null tap or an empty partialText means that callback is skipped.
struct StreamingNemotronAsrManager::Notifications {
    TranscriptCallback partial;
    std::optional<std::string> partialText;
    EncoderOutputCallback tap;
    std::map<std::string, std::shared_ptr<MLMultiArray>> tapOutputs;
    // frames is the chunk's frame count and frameBase the running total before the chunk; the tap
    // receives the range {0, frames} and the base.
    std::int64_t frames = 0;
    std::int64_t frameBase = 0;
};

StreamingNemotronAsrManager::StreamingNemotronAsrManager(
    std::optional<platform::ml::MLModelConfiguration> configuration,
    std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration ? *configuration : defaultConfiguration()) {}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

std::string StreamingNemotronAsrManager::displayName() const {
    const std::lock_guard guard(mutex_);
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    const std::lock_guard guard(mutex_);
    return config_;
}

platform::ml::MLModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    const std::lock_guard guard(mutex_);
    return mlConfiguration_;
}

// reset calls this with mutex_ held; config_ sets the shapes of the fresh states.
void StreamingNemotronAsrManager::resetStates() {
    states_ = std::make_shared<NemotronChunkDecoding::States>(NemotronChunkDecoding::freshStates(config_));
}

void StreamingNemotronAsrManager::loadModels(const fs::path& folder) {
    logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
    // Both getters lock mutex_, so this method must not be called with mutex_ held.
    NemotronStreamingConfig config = this->config();
    const platform::ml::MLModelConfiguration configuration = mlConfiguration();
    const fs::path metadata = folder / ModelNames::NemotronStreaming::metadata;
    // Without a metadata file, the config already held is used.
    if (fs::exists(metadata)) {
        config = NemotronStreamingConfig::from(metadata);
        logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                     std::to_string(config.chunkMelFrames) + " mel frames");
    }
    // Everything is loaded and probed aside and lands together, so a failed
    // reload leaves the models held before.
    auto models = std::make_shared<NemotronChunkDecoding::Models>();
    models->melExtractor = NemotronMelExtractor::make(config.melFeatures);
    models->encoder =
        platform::ml::MLModel::load(folder / ModelNames::NemotronStreaming::encoderInt8File, configuration);
    models->decoder = platform::ml::MLModel::load(folder / ModelNames::NemotronStreaming::decoderFile, configuration);
    models->joint = platform::ml::MLModel::load(folder / ModelNames::NemotronStreaming::jointFile, configuration);
    const fs::path fused = folder / ModelNames::NemotronStreaming::decoderJointFile;
    if (fs::exists(fused)) {
        models->decoderJoint = platform::ml::MLModel::load(fused, configuration);
        logger_.info("Loaded fused decoder_joint (B1) — merged inner-loop path enabled");
    }
    models->tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::NemotronStreaming::tokenizer);
    // The config is checked against the tokenizer, its sizes against the models' inputs, and the
    // encoder is probed, all before anything is installed, so a failure here throws with the old
    // models still in place.
    config.requireBlank(*models->tokenizer);
    requireFitsModels(*models, config);
    if (!NemotronChunkDecoding::probeEncoder(*models, config))
        throw ASRError::encoderInstantiationFailed(std::string(probeFailureText));
    auto states = std::make_shared<NemotronChunkDecoding::States>(NemotronChunkDecoding::freshStates(config));

    const std::lock_guard guard(mutex_);
    // Advancing generation_ voids any chunk still decoding against the old models once it takes
    // the lock again.
    ++generation_;
    config_ = config;
    models_ = std::move(models);
    states_ = std::move(states);
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
}

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& to,
                                             const std::optional<platform::ml::MLModelConfiguration>& configuration,
                                             const ProgressHandler& progressHandler, std::stop_token stopToken) {
    if (configuration) {
        const std::lock_guard guard(mutex_);
        mlConfiguration_ = *configuration;
    }
    // Unlike the EOU manager, no subfolder is added to the default directory. The repository
    // follows the requested chunk size, or 2240 ms when none was requested.
    const fs::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const Repo repository = repo(requestedChunkSize_.value_or(NemotronChunkSize::ms2240));
    const fs::path folder = base / folderName(repository);
    // loadWithRecovery runs the lambda as its load step; folder is captured by reference and
    // outlives the call.
    ModelHub::loadWithRecovery(
        repository, base, ModelNames::NemotronStreaming::requiredModels(), std::nullopt, DownloadConfig{},
        progressHandler, [&] { loadModels(folder); }, std::move(stopToken));
}

void StreamingNemotronAsrManager::loadModels(std::stop_token stopToken) {
    loadModels(std::nullopt, std::nullopt, {}, std::move(stopToken));
}

void StreamingNemotronAsrManager::appendAudio(const platform::PCMBuffer& buffer) {
    // Converted straight onto the buffer; a chunk being decoded works on a
    // copy of its samples, so the buffer may grow meanwhile.
    const std::lock_guard guard(mutex_);
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
}

// Callers hold mutex_.
void StreamingNemotronAsrManager::requireLoaded() const {
    if (!models_) throw ASRError::notInitialized();
}

// The loaded check comes before appending, so an unloaded manager buffers nothing. Text arrives
// through the partial callback and finish, so this always returns an empty string.
std::string StreamingNemotronAsrManager::process(const platform::PCMBuffer& buffer, std::stop_token stopToken) {
    {
        const std::lock_guard guard(mutex_);
        requireLoaded();
    }
    appendAudio(buffer);
    processBufferedAudio(std::move(stopToken));
    return "";
}

void StreamingNemotronAsrManager::processBufferedAudio(std::stop_token stopToken) {
    // processingMutex_ is taken before mutex_, in the same order as finishWithTokenTimings, so
    // chunks are decoded by one caller at a time and in order.
    const std::lock_guard processing(processingMutex_);
    Lock lock(mutex_);
    requireLoaded();
    std::vector<Notifications> pending;
    drain(lock, stopToken, pending);
}

void StreamingNemotronAsrManager::drain(Lock& lock, const std::stop_token& stopToken,
                                        std::vector<Notifications>& pending) {
    std::vector<float> chunk;
    for (;;) {
        // Read again on every pass, since a reload while processChunk was unlocked may have
        // changed config_.
        const auto chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
        if (audioBuffer_.size() < chunkSamples) return;
        // Cancellation is checked only when a full chunk is waiting.
        if (stopToken.stop_requested()) throw platform::CancellationError();
        // The samples are copied so the decode works on its own data while the lock is released.
        const auto unread = audioBuffer_.samples();
        chunk.assign(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
        auto notifications = processChunk(chunk, lock);
        // Nothing is consumed here. A reset also clears the buffer, so the loop then rechecks
        // whatever is buffered now.
        if (!notifications) continue;  // a reset voided the chunk
        // Consumed only after a successful decode, so a chunk that throws leaves its samples in
        // the buffer.
        audioBuffer_.consume(chunkSamples);
        pending.push_back(std::move(*notifications));
        // Delivered after each chunk, so callbacks fire as chunks complete rather than at the end
        // of the drain.
        deliver(pending, lock);
    }
}

void StreamingNemotronAsrManager::deliver(std::vector<Notifications>& pending, Lock& lock) {
    if (pending.empty()) return;
    // Moved out before unlocking, so the caller's vector is empty whether or not a callback
    // throws.
    std::vector<Notifications> taken = std::move(pending);
    pending.clear();
    // Callbacks run unlocked, so they can call the manager's locking getters without deadlocking.
    lock.unlock();
    // A callback's failure reaches the caller with the lock held again, as
    // the caller's own failure handling expects.
    try {
        for (const Notifications& notifications : taken) {
            if (notifications.tap)
                notifications.tap(notifications.tapOutputs, {0, notifications.frames}, notifications.frameBase);
            if (notifications.partialText) notifications.partial(*notifications.partialText);
        }
    } catch (...) {
        lock.lock();
        throw;
    }
    lock.lock();
}

std::optional<StreamingNemotronAsrManager::Notifications> StreamingNemotronAsrManager::processChunk(
    std::span<const float> samples, Lock& lock) {
    requireLoaded();
    // states_ must be present and complete; cleanup leaves it null.
    if (!states_ || !states_->complete()) throw ASRError::notInitialized();
    // The chunk works on the models and states it starts with; they stay
    // alive through the call even when a reset or clean-up replaces them.
    const auto models = models_;
    const NemotronStreamingConfig config = config_;
    const NemotronChunkDecoding::States start = *states_;
    const std::int64_t frameBase = absoluteFrameBase_;
    const bool wantsTap = static_cast<bool>(onEncoderOutput_);
    // Saved so that a reset, reload or cleanup made while unlocked can be detected afterwards.
    const std::uint64_t generation = generation_;
    lock.unlock();
    NemotronChunkDecoding::ChunkResult result;
    try {
        result = NemotronChunkDecoding::decodeChunk(*models, config, start, samples, wantsTap);
    } catch (...) {
        lock.lock();
        // A chunk voided meanwhile ends quietly, even when its call failed.
        if (generation != generation_) return std::nullopt;
        throw;
    }
    lock.lock();
    if (generation != generation_) return std::nullopt;

    *states_ = std::move(result.states);
    Notifications notifications;
    notifications.frames = result.frames;
    notifications.frameBase = frameBase;
    if (onEncoderOutput_) {
        notifications.tap = onEncoderOutput_;
        notifications.tapOutputs = std::move(result.tapOutputs);
    }
    // frameBase, captured before decoding, anchors this chunk's timings; the running base moves on
    // for the next chunk.
    absoluteFrameBase_ += result.frames;
    for (std::size_t index = 0; index < result.tokenIds.size(); ++index) {
        const std::int64_t id = result.tokenIds[index];
        accumulatedTokenIds_.push_back(id);
        TokenTiming timing;
        // An id that has no raw token gets an empty string.
        timing.token = models->tokenizer ? models->tokenizer->rawToken(id).value_or("") : "";
        timing.tokenId = static_cast<int>(id);
        // Token frames are chunk-relative, so they are shifted by frameBase and scaled by 0.08.
        // For example, a token at frame 3 with base 100 starts at 103 × 0.08 = 8.24 and ends 0.08
        // later.
        timing.startTime = static_cast<double>(result.tokenFrames[index] + frameBase) * 0.08;
        timing.endTime = timing.startTime + 0.08;
        // Confidence is fixed at 1.
        timing.confidence = 1.0f;
        accumulatedTokenTimings_.push_back(std::move(timing));
    }
    // Sent only when this chunk added tokens, and it decodes every id so far, not just the new
    // ones.
    if (!result.tokenIds.empty() && partialCallback_ && models->tokenizer) {
        notifications.partial = partialCallback_;
        notifications.partialText = models->tokenizer->decode(accumulatedTokenIds_);
    }
    ++processedChunks_;
    return notifications;
}

std::string StreamingNemotronAsrManager::finish(std::stop_token stopToken) {
    return finishWithTokenTimings(std::move(stopToken)).first;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronAsrManager::finishWithTokenTimings(
    std::stop_token stopToken) {
    // Checked before taking either lock.
    if (stopToken.stop_requested()) throw platform::CancellationError();
    const std::lock_guard processing(processingMutex_);
    Lock lock(mutex_);
    if (!models_ || !models_->tokenizer) throw ASRError::notInitialized();
    std::vector<Notifications> pending;
    try {
        drain(lock, stopToken, pending);
        // The audio drain left behind, less than one chunk, goes to processRemainingAudio with the
        // chunk size. The lambda returns false when a reset voided the chunk.
        StreamingAsrUtils::processRemainingAudio(audioBuffer_, config_.chunkSamples(),
                                                 [&](std::span<const float> chunk) {
                                                     if (stopToken.stop_requested())
                                                         throw platform::CancellationError();
                                                     auto notifications = processChunk(chunk, lock);
                                                     if (!notifications) return false;
                                                     pending.push_back(std::move(*notifications));
                                                     return true;
                                                 });
    } catch (...) {
        // Notifications already collected still fire before the failure propagates.
        deliver(pending, lock);
        throw;
    }
    deliver(pending, lock);
    // A clean-up while the callbacks ran leaves no vocabulary.
    std::string text = models_ && models_->tokenizer ? models_->tokenizer->decode(accumulatedTokenIds_) : "";
    // The timings move into lastFinishTokenTimings_ and a copy is returned; the clears leave both
    // accumulators empty. States and absoluteFrameBase_ are not reset here.
    lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
    accumulatedTokenTimings_.clear();
    accumulatedTokenIds_.clear();
    return {std::move(text), lastFinishTokenTimings_};
}

void StreamingNemotronAsrManager::reset() {
    const std::lock_guard guard(mutex_);
    // Advanced first, so any chunk decoding unlocked is discarded when it takes the lock again.
    ++generation_;
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
    // A failure to build fresh states is logged rather than thrown, and states_ keeps its old
    // value.
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

// reset takes and releases mutex_ itself, so the lock below is taken separately afterwards.
void StreamingNemotronAsrManager::cleanup() noexcept {
    reset();
    const std::lock_guard guard(mutex_);
    // A chunk still decoding holds its own copy of the models pointer, so the models stay alive
    // until it finishes.
    models_.reset();
    states_.reset();
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

// Both setters store into the same member.
void StreamingNemotronAsrManager::setPartialTranscriptCallback(TranscriptCallback callback) {
    setPartialCallback(std::move(callback));
}

void StreamingNemotronAsrManager::setPartialCallback(TranscriptCallback callback) {
    const std::lock_guard guard(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingNemotronAsrManager::setEncoderOutputCallback(EncoderOutputCallback callback) {
    const std::lock_guard guard(mutex_);
    // Read when a chunk starts, to decide whether to collect tap outputs, and again when it ends.
    onEncoderOutput_ = std::move(callback);
}

// Decodes every accumulated id on each call; returns an empty string before loading and after
// cleanup.
std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    const std::lock_guard guard(mutex_);
    return models_ && models_->tokenizer ? models_->tokenizer->decode(accumulatedTokenIds_) : "";
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    const std::lock_guard guard(mutex_);
    return accumulatedTokenTimings_;
}

std::vector<std::int64_t> StreamingNemotronAsrManager::tokenIds() const {
    const std::lock_guard guard(mutex_);
    return accumulatedTokenIds_;
}

std::int64_t StreamingNemotronAsrManager::processedChunks() const {
    const std::lock_guard guard(mutex_);
    return processedChunks_;
}

std::size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
    const std::lock_guard guard(mutex_);
    return audioBuffer_.size();
}

}  // namespace sonvex
