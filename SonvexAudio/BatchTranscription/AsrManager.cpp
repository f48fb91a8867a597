/*
 * Holds one transducer model set and routes finished audio to a decode, keeping the bookkeeping
 * around it. The constructor sets up a 16 kHz mono converter, a progress emitter, a default
 * vocabulary and punctuation set, and a background queue for prewarming and releasing pooled
 * arrays. `takeModels` and `cleanup` swap shared pointers under `mutex_`, so readers that took a
 * `Snapshot` keep the old set. The `transcribe` overloads turn buffers and files into samples and
 * call `transcribeSamples`; long files may go to the disk-backed long-audio path. Audio longer
 * than one model window opens the progress stream first and finishes or fails it afterwards.
 */
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/BatchTranscription/ProgressEmitter.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"
#include "SonvexAudio/Core/Audio/AudioSourceFactory.hpp"
#include "SonvexAudio/Core/Audio/SampleValues.hpp"
#include "SonvexAudio/Core/ML/MLArrayCache.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex {

using platform::ml::MLMultiArrayDataType;

namespace {

// Built once, on first use, from `ASRConstants::punctuationTokens`; it is the punctuation set a
// manager has before any model set is taken.
const std::unordered_set<int>& initialPunctuationTokenIds() {
    static const std::unordered_set<int> ids(ASRConstants::punctuationTokens.begin(),
                                             ASRConstants::punctuationTokens.end());
    return ids;
}

// What reset() and cleanup() give back: the pooled window arrays, and the
// storage model calls keep for later ones.
void releaseIdleArrays() {
    MLArrayCache::shared().clear();
    platform::ml::MLModel::releaseIdleStorage();
}

}  // namespace

// The public constructor always prewarms the shared array pool; only `makeHelper` passes false.
AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : AsrManager(std::move(config), std::move(models), true) {}

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models, bool prewarmArrayPool)
    : config_(std::move(config)),
      // Always 16 kHz mono, whatever the configured rate says.
      audioConverter_(AudioConverter::Format{16000.0, 1}, config_.resamplerQuality()),
      progressEmitter_(std::make_shared<ProgressEmitter>()),
      vocabulary_(std::make_shared<const TokenVocabulary>()),
      punctuationTokenIds_(std::make_shared<const std::unordered_set<int>>(initialPunctuationTokenIds())),
      background_(std::make_unique<platform::DispatchQueue>("AsrManager", platform::QoS::utility)) {
    // Without models the manager keeps the default vocabulary and punctuation set, and
    // `isAvailable()` stays false.
    if (models) takeModels(*models);
    if (prewarmArrayPool) {
        inBackground([] {
            // No window of samples: the front end reads each window where
            // its caller holds it.
            const std::int64_t stateWidth = ASRConstants::decoderHiddenSize;
            // Pools one `[1]` int32 array and one `[2, 1, decoderHiddenSize]` float32 array so the
            // first window decode need not allocate them.
            MLArrayCache::shared().prewarm(
                {{{1}, MLMultiArrayDataType::int32}, {{2, 1, stateWidth}, MLMultiArrayDataType::float32}});
        });
    }
    // The lambda holds its own copy of the emitter pointer, so the stream is opened even if the
    // manager's fields change before the queue runs it.
    inBackground([emitter = progressEmitter_] { emitter->makeStream(); });
}

AsrManager::~AsrManager() {
    // Runs what is queued and joins the worker before the emitter goes.
    background_.reset();
}

void AsrManager::inBackground(std::function<void()> work) {
    // Every exception from `work` is swallowed here, so a failure never reaches the queue or the
    // caller.
    background_->async([work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // Background work is best effort: a failed prewarm only means
            // fresh arrays later.
        }
    });
}

void AsrManager::waitForBackgroundWork() {
    // Queues an empty block and blocks until the queue has run it.
    background_->sync([] {});
}

void AsrManager::takeModels(const AsrModels& models) {
    // The copies and the punctuation lookup are built before the lock is taken, so other callers
    // wait only for the pointer swaps.
    auto held = std::make_shared<const AsrModels>(models);
    auto vocabulary = std::make_shared<const TokenVocabulary>(models.vocabulary);
    auto punctuation =
        std::make_shared<const std::unordered_set<int>>(ASRConstants::punctuationTokenIds(models.vocabulary));
    // The old long-audio recogniser and pool workers are moved into these locals. They are
    // destroyed when the function returns, after the lock is released, so their destructors (which
    // join their own queues) never run under `mutex_`.
    std::shared_ptr<AsrManager> longAudioRecogniser;
    std::vector<std::shared_ptr<AsrManager>> poolWorkers;
    {
        std::lock_guard lock(mutex_);
        asrModels_ = std::move(held);
        vocabulary_ = std::move(vocabulary);
        punctuationTokenIds_ = std::move(punctuation);
        // Recognisers of the previous set are made again for the next long
        // transcription; running ones keep theirs.
        longAudioRecogniser = std::move(longAudioRecogniser_);
        poolWorkers = std::move(poolWorkers_);
    }
}

void AsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading AsrManager with provided models");
    takeModels(models);
    logger_.info("AsrManager loaded successfully with provided models");
}

AsrManager::Snapshot AsrManager::snapshot() const {
    std::lock_guard lock(mutex_);
    return {asrModels_, vocabulary_, punctuationTokenIds_};
}

// Called with `mutex_` already held; `isAvailable()` is the locking wrapper.
bool AsrManager::isAvailableLocked() const {
    if (!asrModels_) return false;
    if (!asrModels_->decoder || !asrModels_->joint || !asrModels_->preprocessor) return false;
    // Only the tdtCtc110m set may lack a separate encoder.
    return asrModels_->encoder || asrModels_->version == AsrModelVersion::tdtCtc110m;
}

bool AsrManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isAvailableLocked();
}

int AsrManager::decoderLayerCount() const {
    std::lock_guard lock(mutex_);
    // No model set counts as 2 layers, the same as any version other than tdtCtc110m.
    return asrModels_ && asrModels_->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::vector<double> AsrManager::encoderLadderSeconds() const {
    std::lock_guard lock(mutex_);
    std::vector<double> seconds;
    if (!asrModels_) return seconds;
    for (const auto& function : asrModels_->encoderLadder) seconds.push_back(function.seconds);
    return seconds;
}

bool AsrManager::usesMelChunkContext() const {
    // `config_` is const, so the override is read without the lock. An override of false wins even
    // when a v2 set is held.
    if (const auto override = config_.melChunkContextOverride()) return *override;
    std::lock_guard lock(mutex_);
    return !asrModels_ || asrModels_->version == AsrModelVersion::v2 ||
           asrModels_->version == AsrModelVersion::tdtCtc110m;
}

std::shared_ptr<const AsrModels> AsrManager::models() const {
    std::lock_guard lock(mutex_);
    return asrModels_;
}

std::shared_ptr<const TokenVocabulary> AsrManager::vocabulary() const {
    std::lock_guard lock(mutex_);
    return vocabulary_;
}

std::shared_ptr<const std::unordered_set<int>> AsrManager::punctuationTokenIds() const {
    std::lock_guard lock(mutex_);
    return punctuationTokenIds_;
}

// --- Transcription entry points ----------------------------------------------

void AsrManager::requireFiniteSamples(std::span<const float> samples) {
    // Throws before any model runs; an empty span passes unless `allSamplesUsable` says otherwise.
    if (!allSamplesUsable(samples)) throw ASRError::unusableAudioData();
}

void AsrManager::requireFiniteSamples(const AudioSampleSource& source) {
    // Reads the source in blocks of 65536 samples through one reused buffer. For example, 150000
    // samples are checked as 65536, 65536 and 18928. An empty source is never read and passes.
    constexpr std::int64_t block = 1 << 16;
    std::vector<float> samples(static_cast<std::size_t>(block));
    const std::int64_t count = source.sampleCount();
    for (std::int64_t offset = 0; offset < count; offset += block) {
        const std::int64_t length = std::min(block, count - offset);
        source.copySamples(samples.data(), offset, length);
        requireFiniteSamples(std::span<const float>(samples.data(), static_cast<std::size_t>(length)));
    }
}

ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stopToken) {
    // `maxModelSamples` is the one-window limit. Up to it the decode continues from `decoderState`
    // and no progress stream is touched.
    const bool isLong = samples.size() > static_cast<std::size_t>(ASRConstants::maxModelSamples);
    if (isLong) progressEmitter_->makeStream();
    try {
        ASRResult result = transcribeSamples(samples, decoderState, language, std::move(stopToken));
        if (isLong) progressEmitter_->finish();
        return result;
    } catch (...) {
        // The stream is failed with the same exception that is then rethrown to the caller.
        if (isLong) progressEmitter_->fail(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribe(const platform::PCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stopToken) {
    // Any buffer format is resampled to 16 kHz mono before the in-memory path.
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(std::span<const float>(samples), decoderState, language, std::move(stopToken));
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stopToken) {
    if (config_.streamingEnabled()) {
        // Estimates the resampled sample count without reading the audio. For example, a 44100 Hz
        // file of 441000 frames with a configured 16000 Hz gives ceil(16000 / 44100 × 441000) =
        // 160000. The reader's scope closes the file before it is read again.
        double estimate = 0;
        {
            const platform::AudioFileReader reader(file);
            estimate = std::ceil(static_cast<double>(config_.sampleRate()) / reader.sampleRate() *
                                 static_cast<double>(reader.length()));
        }
        if (estimate > static_cast<double>(config_.streamingThreshold()))
            return transcribeDiskBacked(file, decoderState, language, std::move(stopToken));
    }
    const std::vector<float> samples = audioConverter_.resampleAudioFile(file);
    return transcribe(std::span<const float>(samples), decoderState, language, std::move(stopToken));
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& /*decoderState*/,
                                           std::optional<Language> language, std::stop_token stopToken) {
    // `decoderState` is never read or written here: this path always starts the long-audio driver
    // fresh.
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto startTime = Clock::now();
    const auto made = AudioSourceFactory().makeDiskBackedSource(file, config_.sampleRate(), config_.resamplerQuality());
    // `source` refers into `made`, which lives until this function returns.
    const DiskBackedAudioSampleSource& source = made.source;
    const std::int64_t count = source.sampleCount();
    try {
        // Too short or holding unusable samples: the source is cleaned up before the error leaves.
        if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate())) throw ASRError::invalidAudioData();
        requireFiniteSamples(source);
    } catch (...) {
        source.cleanup();
        throw;
    }
    // Even a short disk-backed file goes through `transcribeLongAudio`; only the progress stream
    // depends on the length.
    const bool isLong = count > ASRConstants::maxModelSamples;
    if (isLong) progressEmitter_->makeStream();
    try {
        // The source outlives the transcription: a view that owns nothing.
        auto view = std::shared_ptr<const AudioSampleSource>(std::shared_ptr<const void>(), &source);
        ASRResult result = transcribeLongAudio(std::move(view), startTime, language, std::move(stopToken));
        // On success the source is cleaned up before the stream is finished; the catch below does
        // the same on failure.
        source.cleanup();
        if (isLong) progressEmitter_->finish();
        return result;
    } catch (...) {
        source.cleanup();
        if (isLong) progressEmitter_->fail(std::current_exception());
        throw;
    }
}

// --- Progress, window handler, reset ----------------------------------------

ProgressStream AsrManager::transcriptionProgressStream() { return progressEmitter_->makeStream(); }

void AsrManager::reportProgress(double fraction) { progressEmitter_->report(fraction); }

AsrManager::ProgressHandler AsrManager::progressHandler() const {
    // The weak pointer keeps the handler from holding the emitter alive; reports after the manager
    // is gone are dropped.
    return [emitter = std::weak_ptr<ProgressEmitter>(progressEmitter_)](double fraction) {
        if (const auto held = emitter.lock()) held->report(fraction);
    };
}

void AsrManager::setWindowHandler(WindowHandler handler) {
    std::lock_guard lock(mutex_);
    windowHandler_ = std::move(handler);
}

AsrManager::WindowHandler AsrManager::windowHandler() const {
    std::lock_guard lock(mutex_);
    return windowHandler_;
}

std::vector<std::shared_ptr<AsrManager>> AsrManager::poolWorkers(std::size_t count) {
    // The current set and the kept workers are copied under the lock so the checks below run
    // without it.
    Snapshot held;
    std::vector<std::shared_ptr<AsrManager>> workers;
    {
        std::lock_guard lock(mutex_);
        if (!asrModels_) return {};
        held = {asrModels_, vocabulary_, punctuationTokenIds_};
        workers = poolWorkers_;
    }
    // Enough workers are kept: the caller gets the first `count` of them, and the kept list is not
    // shortened.
    if (workers.size() >= count) {
        workers.resize(count);
        return workers;
    }
    // Made without the lock (each starts its own background queue); kept
    // only when the model set is still the one they were made for.
    while (workers.size() < count) workers.push_back(makeHelper(held));
    std::lock_guard lock(mutex_);
    // Kept only if no other model set was taken meanwhile and the list grew. For example, with 2
    // kept and 4 asked, 2 are made and all 4 kept; a later request for 3 returns the first 3
    // without making any.
    if (asrModels_ == held.models && poolWorkers_.size() < workers.size()) poolWorkers_ = workers;
    return workers;
}

std::shared_ptr<AsrManager> AsrManager::makeHelper(const Snapshot& held) const {
    // A plain `new` because this constructor is private and `std::make_shared` cannot reach it. A
    // helper never prewarms the pool and never takes models itself.
    auto helper = std::shared_ptr<AsrManager>(new AsrManager(config_, std::nullopt, false));
    // The helper's own lock guards its fields the same way every other write does.
    std::lock_guard lock(helper->mutex_);
    helper->asrModels_ = held.models;
    helper->vocabulary_ = held.vocabulary;
    helper->punctuationTokenIds_ = held.punctuationTokenIds;
    return helper;
}

// Only pooled storage is released; the models, recognisers and handler stay.
void AsrManager::reset() { inBackground(releaseIdleArrays); }

void AsrManager::cleanup() {
    std::shared_ptr<AsrManager> longAudioRecogniser;
    std::vector<std::shared_ptr<AsrManager>> poolWorkers;
    {
        std::lock_guard lock(mutex_);
        // Only the model set is dropped; vocabulary and punctuation ids stay for text conversion,
        // and `isAvailable()` becomes false.
        asrModels_.reset();
        // As in `takeModels`, the recognisers are destroyed on return, outside the lock.
        longAudioRecogniser = std::move(longAudioRecogniser_);
        poolWorkers = std::move(poolWorkers_);
    }
    inBackground(releaseIdleArrays);
    logger_.info("AsrManager resources cleaned up");
}

}  // namespace sonvex
