/*
 * Keeps one set of v3 int8 models for sliding-window managers, a map of those managers by audio
 * source, and a second map of streaming engines by source. The mutex guards only the maps and the
 * models. Downloading, loading, starting and cancelling run outside it, so other calls proceed
 * meanwhile. createStream loads the models on first need, then builds a manager, hands it the
 * models, starts it and registers it. cleanup stops everything registered and releases the models,
 * so the next stream loads them again.
 */
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrSession.hpp"

#include <string>

#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrError.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingAsrManager.hpp"

namespace sonvex {

namespace {

// Only used to name the source in log lines.
std::string sourceName(AudioSource source) { return std::string(caseName(source)); }

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() { logger_.info("Created new SlidingWindowAsrSession"); }

SlidingWindowAsrSession::~SlidingWindowAsrSession() = default;

// Returns at once when models are held. The stop token reaches both the download and the load. On
// an exception nothing is stored, so a later call tries again.
void SlidingWindowAsrSession::loadModels(std::stop_token stopToken) {
    {
        std::lock_guard lock(mutex_);
        if (loadedModels_) {
            logger_.info("Models already loaded, skipping initialization");
            return;
        }
    }
    logger_.info("Loading ASR models for session...");
    // The load runs without the lock: the other calls go on meanwhile.
    const auto encoderComputeUnits = AsrModels::defaultConfiguration().computeUnits();
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                            encoderComputeUnits, {}, stopToken);
    AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                       encoderComputeUnits, {}, stopToken);
    {
        std::lock_guard lock(mutex_);
        loadedModels_ = std::move(models);
    }
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config,
                                                                               std::stop_token stopToken) {
    // Copied out under the lock so that loading and starting the manager can run without it.
    std::optional<AsrModels> models;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = streams_.find(source); found != streams_.end()) {
            logger_.warning("Stream already exists for source: " + sourceName(source) + ". Returning existing stream.");
            return found->second;
        }
        models = loadedModels_;
    }
    // Reread after loading, because the load only stores the models into loadedModels_.
    if (!models) {
        loadModels(stopToken);
        std::lock_guard lock(mutex_);
        models = loadedModels_;
    }
    // A cleanup() during the load can leave the session without models.
    if (!models) throw SlidingWindowAsrError::modelsNotLoaded();

    logger_.info("Creating new stream for source: " + sourceName(source));
    // Built with the default decoder-state maker. If loadModels or startStreaming throws, the
    // exception propagates and the source stays unregistered.
    auto stream = std::make_shared<SlidingWindowAsrManager>(config);
    stream->loadModels(*models);
    stream->startStreaming(source);

    std::lock_guard lock(mutex_);
    // Registered only once started; operator[] replaces any entry for the source.
    streams_[source] = stream;
    return stream;
}

// Null when the source has no stream.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + sourceName(source));
}

// A copy: its shared_ptrs keep the managers alive after removal or cleanup.
SlidingWindowAsrSession::StreamMap SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

// An existing engine is returned whatever the variant asked for. A new engine loads its own
// models, not the session's, and is registered only after that load succeeds.
std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source,
                                                                           std::stop_token stopToken) {
    {
        std::lock_guard lock(mutex_);
        if (const auto found = engines_.find(source); found != engines_.end()) {
            logger_.warning("Engine already exists for source: " + sourceName(source) + ". Returning existing engine.");
            return found->second;
        }
    }
    logger_.info("Creating " + std::string(StreamingModelVariants::displayName(variant)) +
                 " engine for source: " + sourceName(source));
    std::shared_ptr<StreamingAsrManager> engine = StreamingModelVariants::createManager(variant);
    engine->loadModels(stopToken);

    std::lock_guard lock(mutex_);
    engines_[source] = engine;
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + sourceName(source));
}

// Works on a snapshot of both maps, swallowing each stop's exception and logging every source
// either way, then clears the maps.
void SlidingWindowAsrSession::cleanup() noexcept {
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    StreamMap streams;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
    {
        std::lock_guard lock(mutex_);
        streams = streams_;
        engines = engines_;
    }
    // The recognisers are stopped without the session's lock: each waits for
    // its own work, and the session's other calls need not wait with it.
    for (const auto& [source, stream] : streams) {
        try {
            stream->cancel();
        } catch (...) {
            // Cancelling ends the input and the thread; nothing to recover.
        }
        logger_.info("Cancelled stream for source: " + sourceName(source));
    }
    for (const auto& [source, engine] : engines) {
        try {
            engine->reset();
        } catch (...) {
            // A failed reset leaves the engine to whoever holds it.
        }
        logger_.info("Reset engine for source: " + sourceName(source));
    }
    {
        std::lock_guard lock(mutex_);
        streams_.clear();
        engines_.clear();
        // After this, createStream must load the models again before it can start a stream.
        loadedModels_.reset();
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace sonvex
