/*
 * Offline transcription over the unified transducer models: appended audio is only buffered, and
 * finish() transcribes the whole buffer at once. A load builds one Models set (encoder, decoder,
 * mel front end, token vocabulary) and publishes it under mutex_, and a transcription holds its
 * own shared pointer to that set. decode() cuts the samples into layout_'s windows, decodes each
 * from a blank decoder state, merges each window's tokens into the gathered ones at the seam
 * through ChunkProcessor, then orders them by time and removes repeated words. mutex_ guards the
 * buffer, transcript and callback; processingMutex_ keeps decodeWindows and reset from running at
 * once over the set's per-run decoder, extractor and block.
 */
#include "SonvexAudio/StreamingRecognition/UnifiedAsrManager.hpp"

#include <algorithm>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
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
#include "SonvexAudio/Transducer/AsrModels.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

namespace sonvex {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;

// Everything a load installs at once. The decoder and the extractor keep
// per-run state: only the transcription holding the processing lock uses them.
struct UnifiedAsrManager::Models : UnifiedModelSet {
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder;
    std::unique_ptr<UnifiedMelExtractor> swiftMel;
    // A window's samples, zero-padded to the encoder's block; kept from
    // window to window.
    std::vector<float> block;
    // What the seam merge needs of the vocabulary, worked out at load.
    TokenVocabulary vocabulary;
    std::optional<ChunkProcessor::TokenIdSet> wordStarts;
    std::optional<ChunkProcessor::CaseGroups> caseGroups;
};

// Without a configuration, the models get AsrModels' default configuration.
UnifiedAsrManager::UnifiedAsrManager(std::optional<MLModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision encoderPrecision)
    : config_(std::move(config)),
      encoderPrecision_(encoderPrecision),
      layout_{config_},
      mlConfiguration_(configuration ? *configuration : AsrModels::defaultConfiguration()) {}

UnifiedAsrManager::~UnifiedAsrManager() = default;

MLModelConfiguration UnifiedAsrManager::mlConfiguration() const {
    const std::lock_guard guard(mutex_);
    return mlConfiguration_;
}

void UnifiedAsrManager::setMlConfiguration(const MLModelConfiguration& configuration) {
    const std::lock_guard guard(mutex_);
    mlConfiguration_ = configuration;
}

std::shared_ptr<UnifiedAsrManager::Models> UnifiedAsrManager::heldModels() const {
    const std::lock_guard guard(mutex_);
    return models_;
}

std::shared_ptr<const VocabularyBoostingSession> UnifiedAsrManager::heldBoosting() const {
    const std::lock_guard guard(mutex_);
    return vocabularyBoosting_;
}

// --- Loading -----------------------------------------------------------------

void UnifiedAsrManager::loadModels(const fs::path& folder) {
    config_.validate();
    const UnifiedModelFamily& family = config_.family;
    logger_.info("Loading " + family.displayName() + " offline CoreML models from " + folder.string() + "...");
    const MLModelConfiguration configuration = mlConfiguration();
    // The int8 encoder stays off the GPU.
    MLModelConfiguration encoderConfiguration = configuration;
    // The replacement configuration starts from defaults, so no other setting of the chosen
    // configuration reaches the int8 encoder.
    if (encoderPrecision_ == UnifiedEncoderPrecision::int8 && configuration.computeUnits() == MLComputeUnits::all) {
        encoderConfiguration = MLModelConfiguration{};
        encoderConfiguration.setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    }

    // Everything is built on a fresh set before it is published, so a failed step throws with
    // models_ unchanged and the previous set still in use.
    auto models = std::make_shared<Models>();
    loadUnifiedModelSet(*models, folder, family, family.offlineEncoderFile(encoderPrecision_), encoderConfiguration,
                        encoderPrecision_, logger_);
    models->rnntDecoder = std::make_unique<UnifiedRnntDecoder>(models->decoder, models->jointDecision, config_);
    // validate() above held the band count to what the front end can use.
    models->swiftMel =
        std::make_unique<UnifiedMelExtractor>(static_cast<int>(config_.melFeatures), layout_.blockSamples());
    // Token ids become the int keys that the seam merge and the duplicate removal look up.
    for (const auto& [id, piece] : models->tokenizer->vocabulary())
        models->vocabulary.emplace(static_cast<int>(id), piece);
    models->wordStarts = ChunkProcessor::wordStartTokenIds(models->vocabulary);
    models->caseGroups = ChunkProcessor::caseInsensitiveTokenGroups(models->vocabulary);
    {
        const std::lock_guard guard(mutex_);
        models_ = std::move(models);
    }
    logger_.info(family.displayName() + " offline models loaded (15 s window, 2 s overlap).");
}

void UnifiedAsrManager::loadModels(const std::optional<fs::path>& to,
                                   const std::optional<MLModelConfiguration>& configuration,
                                   const ProgressHandler& progressHandler, std::stop_token stopToken) {
    // Refused before the hub: a load step that fails on the configuration
    // would have the hub delete the downloaded models and fetch them again.
    config_.validate();
    // The configuration is stored before the hub runs and stays stored even if the load fails.
    if (configuration) setMlConfiguration(*configuration);
    const fs::path base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const UnifiedModelFamily& family = config_.family;
    const fs::path folder = base / folderName(family.repo());
    const ModelFileSet required = makeFileSet({family.offlineEncoderFile(encoderPrecision_), family.decoderFile(),
                                               family.jointDecisionFile(), family.vocab()});
    // The precision picks which variant of the offline files the hub fetches.
    const std::string variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
    ModelHub::loadWithRecovery(
        family.repo(), base, required, variant, DownloadConfig{}, progressHandler, [&] { loadModels(folder); },
        std::move(stopToken));
}

void UnifiedAsrManager::loadModels(std::stop_token stopToken) {
    loadModels(std::nullopt, std::nullopt, {}, std::move(stopToken));
}

// --- Windows -----------------------------------------------------------------

std::vector<WindowToken> UnifiedAsrManager::decodeWindow(Models& models, std::span<const float> samples,
                                                         std::int64_t startSample, std::int64_t endSample) {
    // The block belongs to the Models set and is reused, so decodeWindow runs for only one
    // transcription at a time.
    std::vector<float>& block = models.block;
    block.resize(static_cast<std::size_t>(layout_.blockSamples()));
    // Samples start to end go first and the rest of the block is zeroed, while the extractor is
    // told only end minus start are real. This needs end to be at most the sample count and end
    // minus start to fit in the block.
    const auto end = std::copy(samples.begin() + startSample, samples.begin() + endSample, block.begin());
    std::fill(end, block.end(), 0.0f);
    auto [mel, melLength] = models.swiftMel->extract(block, endSample - startSample);
    const UnifiedEncoderFeatureProvider input(mel, melLength, models.promptIdArray);
    const auto output = models.encoder->prediction(input);
    const auto encoded = StreamingModelArrays::outputArray(*output, "encoder");
    const auto encodedLength = StreamingModelArrays::outputArray(*output, "encoder_length");
    if (!encoded || !encodedLength) throw ASRError::processingFailed("Unified encoder failed to produce output");
    StreamingModelArrays::requireFrames(*encoded, "encoder");

    // Every window is decoded from a blank state.
    models.rnntDecoder->reset();
    const std::int64_t available = encoded->shape()[2];
    // The length the encoder reports is clamped to the frames it actually produced, so a negative
    // or oversized length cannot index past them.
    const std::int64_t frames = std::clamp<std::int64_t>(
        StreamingModelArrays::firstWholeNumber(*encodedLength, "encoder_length"), 0, available);
    // The window's first frame is its start sample divided by frameSamples, using integer
    // division.
    const auto emissions = models.rnntDecoder->decode(*encoded, 0, frames, startSample / config_.frameSamples);
    std::vector<WindowToken> tokens;
    tokens.reserve(emissions.size());
    for (const auto& emission : emissions) {
        tokens.push_back({static_cast<int>(emission.token), emission.frame, emission.prob, 0});
    }
    return tokens;
}

std::vector<WindowToken> UnifiedAsrManager::decodeWindows(std::span<const float> samples, std::stop_token stopToken) {
    // The set's decoder, extractor and block serve one caller at a time, so the whole decode runs
    // under the processing lock.
    const std::lock_guard processing(processingMutex_);
    return decode(samples, stopToken).tokens;
}

UnifiedAsrManager::Decoded UnifiedAsrManager::decode(std::span<const float> samples, const std::stop_token& stopToken) {
    config_.validate();
    // The held pointer keeps the set alive even if cleanup() drops models_ during the decode.
    const std::shared_ptr<Models> held = heldModels();
    if (!held) throw ASRError::notInitialized();
    if (!allSamplesUsable(samples)) throw ASRError::unusableAudioData();
    Models& models = *held;
    Decoded decoded{models.tokenizer, {}};

    const auto total = static_cast<std::int64_t>(samples.size());
    // The merge reads the caller's samples in place: they outlive it.
    ChunkProcessor processor(std::make_shared<SpanAudioSampleSource>(samples));
    processor.totalSamples = total;
    processor.overlapSeconds = 2.0;
    processor.melContextSamples = 1280;
    processor.noMelWarmupPrefixFrames = 0;
    const TokenVocabulary& vocabulary = models.vocabulary;
    const auto& wordStarts = models.wordStarts;
    const auto& caseGroups = models.caseGroups;

    const std::int64_t frame = config_.frameSamples;
    std::vector<WindowToken>& gathered = decoded.tokens;
    std::optional<ChunkProcessor::WindowFrames> previous;
    // Cancellation is checked before each window, so a request takes effect after at most the
    // window being decoded.
    for (const std::int64_t start : layout_.windowStarts(total)) {
        if (stopToken.stop_requested()) throw platform::CancellationError();
        const std::int64_t end = std::min(start + layout_.windowSamples(), total);
        const ChunkProcessor::WindowFrames frames{start / frame, end / frame};
        auto tokens = decodeWindow(models, samples, start, end);
        // Tokens of the first window that yields any are taken as they are; later windows are
        // merged in.
        if (gathered.empty()) {
            gathered = std::move(tokens);
        } else if (!tokens.empty()) {
            std::optional<ChunkProcessor::SeamFrames> seam;
            // Seam realignment needs the frames of both windows, so it is off for the first window
            // and when the configuration disables it.
            if (config_.seamTimingRealignment && previous) seam = ChunkProcessor::SeamFrames{*previous, frames};
            gathered = processor.mergeWindowTokens(gathered, tokens, wordStarts, caseGroups, std::nullopt, seam);
        }
        // previous moves on even when a window yields no tokens, so a seam always pairs a window
        // with the one just before it.
        previous = frames;
    }
    // The sort is stable, so tokens with equal timestamps keep their merged order before
    // duplicates are removed.
    std::stable_sort(gathered.begin(), gathered.end(),
                     [](const WindowToken& a, const WindowToken& b) { return a.timestamp < b.timestamp; });
    gathered = processor.removeDuplicateWords(gathered, vocabulary);
    return decoded;
}

// --- The live interface --------------------------------------------------------

std::string UnifiedAsrManager::displayName() const { return config_.family.displayName() + " (offline 15s batch)"; }

void UnifiedAsrManager::appendAudio(const platform::PCMBuffer& buffer) {
    std::vector<float> samples;
    // Conversion runs before the lock is taken, so readers and other calls are not held up while
    // it runs.
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, samples);
    const std::lock_guard guard(mutex_);
    bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

void UnifiedAsrManager::processBufferedAudio(std::stop_token) {}

std::string UnifiedAsrManager::finish(std::stop_token stopToken) {
    std::vector<float> samples;
    std::uint64_t generation = 0;
    std::uint64_t firstSample = 0;
    {
        const std::lock_guard guard(mutex_);
        // The buffer is copied and transcribed without the lock, so appendAudio can run while this
        // finish() is at work.
        samples = bufferedSamples_;
        generation = bufferGeneration_;
        firstSample = bufferStart_;
    }
    std::string text = transcribe(samples, stopToken);
    TranscriptCallback callback;
    {
        const std::lock_guard guard(mutex_);
        // Only the samples transcribed go: audio appended meanwhile stays
        // for the next finish(). A reset() meanwhile has emptied it all,
        // and a finish() that ran alongside may have removed some already.
        if (generation != bufferGeneration_) return text;
        // drop is the part of the transcribed range still buffered. With firstSample 0 and 48000
        // samples, after another finish() moved bufferStart_ to 16000, drop is 32000, and samples
        // appended later stay buffered.
        const std::uint64_t transcribedEnd = firstSample + samples.size();
        const auto drop = static_cast<std::size_t>(
            std::min<std::uint64_t>(transcribedEnd - std::min(transcribedEnd, bufferStart_), bufferedSamples_.size()));
        bufferedSamples_.erase(bufferedSamples_.begin(), bufferedSamples_.begin() + static_cast<std::ptrdiff_t>(drop));
        bufferStart_ += drop;
        lastTranscript_ = text;
        callback = partialCallback_;
    }
    // The callback runs without the lock, so it may call back into this object.
    if (callback) callback(text);
    return text;
}

void UnifiedAsrManager::reset() {
    // Waiting for the processing lock means a decodeWindows call finishes before the state is
    // cleared.
    const std::lock_guard processing(processingMutex_);
    std::shared_ptr<Models> models;
    {
        const std::lock_guard guard(mutex_);
        bufferedSamples_.clear();
        bufferStart_ = 0;
        lastTranscript_.clear();
        // Raising the generation makes any finish() in flight leave the buffer alone.
        ++bufferGeneration_;
        models = models_;
    }
    // The decoder is reset outside mutex_ but under the processing lock, which guards the
    // decoder's use.
    if (models) models->rnntDecoder->reset();
}

void UnifiedAsrManager::cleanup() noexcept {
    try {
        // An error in reset() is swallowed, so the models are released in every case.
        reset();
    } catch (...) {
        // The models go in any case.
    }
    {
        const std::lock_guard guard(mutex_);
        // A transcription that still holds the set keeps it alive until it returns.
        models_.reset();
    }
    logger_.info("UnifiedAsrManager resources cleaned up");
}

void UnifiedAsrManager::setPartialTranscriptCallback(TranscriptCallback callback) {
    const std::lock_guard guard(mutex_);
    partialCallback_ = std::move(callback);
}

std::string UnifiedAsrManager::getPartialTranscript() const {
    const std::lock_guard guard(mutex_);
    return lastTranscript_;
}

std::size_t UnifiedAsrManager::bufferedSampleCount() const {
    const std::lock_guard guard(mutex_);
    return bufferedSamples_.size();
}

}  // namespace sonvex
