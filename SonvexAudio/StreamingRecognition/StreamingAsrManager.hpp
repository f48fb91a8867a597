#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace platform {
class PCMBuffer;
}

namespace sonvex {

// The one interface of every live recogniser: feed audio buffers of any
// format as they arrive, read the partial text while it grows, ask for the
// final text at the end. Implementations serialise their operations (each is
// an actor); a long model call may let other operations in where the
// recogniser says so. Callbacks may be called from any thread.
class StreamingAsrManager {
public:
    using TranscriptCallback = std::function<void(const std::string&)>;

    virtual ~StreamingAsrManager() = default;

    // The model and its latency, from the recogniser's own settings.
    virtual std::string displayName() const = 0;
    // Makes the model folder complete through the model hub and loads it.
    virtual void loadModels(std::stop_token stopToken = {}) = 0;
    // Converts the buffer to 16 kHz mono float and buffers the samples;
    // recognises nothing. A conversion failure is passed on and the buffer
    // is unchanged; so is audio holding a NaN, an infinity or a sample
    // beyond the SDK's range (ASRError::unusableAudioData).
    virtual void appendAudio(const platform::PCMBuffer& buffer) = 0;
    // Recognises the buffered audio in whole steps, oldest first; the rest
    // stays buffered.
    virtual void processBufferedAudio(std::stop_token stopToken = {}) = 0;
    // Recognises everything still buffered and returns the final text.
    virtual std::string finish(std::stop_token stopToken = {}) = 0;
    // Forgets audio, tokens, counters and model state; keeps the models.
    virtual void reset() = 0;
    // reset(), then releases the models.
    virtual void cleanup() noexcept = 0;
    virtual void setPartialTranscriptCallback(TranscriptCallback callback) = 0;
    virtual std::string getPartialTranscript() const = 0;
};

// Optional capabilities of a live recogniser.
class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    // Millisecond times of the emitted tokens, in emission order.
    virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;
};

class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    // The raw token pieces as emitted.
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    // Millisecond times at which an end of utterance was confirmed.
    virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace sonvex
