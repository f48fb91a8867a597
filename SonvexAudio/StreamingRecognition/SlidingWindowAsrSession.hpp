#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "SonvexAudio/Core/Audio/AudioSource.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrConfig.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelVariant.hpp"
#include "SonvexAudio/Transducer/AsrModels.hpp"

namespace sonvex {

class SlidingWindowAsrManager;
class StreamingAsrManager;

// One live recogniser per audio source while the batch models load only
// once: a sliding-window stream per source shares the session's models, and
// a catalogue engine per source loads its own. The two registries are
// independent; a source may have both.
//
// Operations are serialised by the session's lock, released while models
// load, so that another call can run meanwhile. Two overlapping calls for
// one source both create a recogniser; each caller gets its own and the
// registry keeps the one registered last. Dropping an entry neither stops
// nor cleans up its recogniser.
class SlidingWindowAsrSession {
public:
    using StreamMap = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;

    SlidingWindowAsrSession();
    ~SlidingWindowAsrSession();
    SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
    SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

    // Downloads (when missing) and loads the v3 batch models, int8, once;
    // a failure is passed on and the session stays without models.
    void loadModels(std::stop_token stopToken = {});

    // The source's stream; a new one is loaded with the shared models (loaded
    // first when needed) and started. An existing stream is returned as it
    // is, whatever `config` says.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config,
                                                          std::stop_token stopToken = {});
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    void removeStream(AudioSource source);
    StreamMap activeStreams() const;

    // The source's engine; a new one is built by the variant's factory and
    // loaded. An existing engine is returned whatever its variant.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source,
                                                      std::stop_token stopToken = {});
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    void removeEngine(AudioSource source);

    // Cancels every stream, resets every engine (their models stay loaded
    // for whoever still holds them) and forgets everything, models included.
    void cleanup() noexcept;

private:
    const AppLogger logger_{"SlidingWindowSession"};
    mutable std::mutex mutex_;
    std::optional<AsrModels> loadedModels_;
    StreamMap streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace sonvex
