#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "SonvexAudio/Core/Audio/AudioConverter.hpp"

namespace platform {
class PCMBuffer;
class SampleBuffer;
}  // namespace platform

namespace sonvex {

enum class AudioStreamChunkingStrategy {
    useFixedSkip,   ///< chunks start every skipSize samples; every chunk is delivered, in order
    useMostRecent,  ///< each chunk is the newest chunkSize samples; a slow reader skips chunks
};

enum class AudioStreamStartupStrategy {
    startSilent,       ///< first chunk after skipSize samples, led by overlapSize zeros
    rampUpChunkSize,   ///< chunks of skipSize, 2 x skipSize, ... up to chunkSize
    waitForFullChunk,  ///< first chunk after chunkSize samples
};

/// Invalid stream settings. what() is the case's name.
class AudioStreamError : public std::runtime_error {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

    explicit AudioStreamError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

/// Priority of the tasks that run an asynchronous chunk callback.
enum class TaskPriority { background, utility, low, medium, high, userInitiated };

/// Turns live audio written in blocks of any size into fixed-length,
/// possibly overlapping chunks, each with the stream time of its first
/// sample. Stamped writes are aligned to the stream clock (gaps filled with
/// silence, overlaps overwritten); a full buffer drops its oldest audio and
/// keeps chunk times true. Chunks go to a bound callback as soon as a write
/// completes them, or wait to be read. Any number of threads may write and
/// read; callbacks run on the writing thread, outside the lock.
class AudioStream {
public:
    /// Receives (chunk, chunk start time in seconds); may throw.
    using Callback = std::function<void(std::vector<float>, double)>;

    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime = 0;
    };

    /// Durations in seconds. chunkSkip defaults to chunkDuration (no
    /// overlap); bufferCapacitySeconds defaults to chunkSkip + chunkDuration.
    /// Throws AudioStreamError.
    AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt, double streamStartTime = 0.0,
                AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk,
                double sampleRate = 16000.0, std::optional<double> bufferCapacitySeconds = std::nullopt);

    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    std::int64_t capacity() const { return static_cast<std::int64_t>(buffer_.size()); }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }

    /// True when a chunk is due.
    bool hasNewChunk() const;

    /// Binds the chunk receiver, replacing any bound one.
    void bind(Callback callback);
    /// Binds an asynchronous receiver: each chunk runs it on a task of its
    /// own at the given priority. Writers do not wait for these tasks and
    /// their order of completion is not fixed; tasks already started run to
    /// their end even if the stream goes away.
    void bindAsync(TaskPriority priority, Callback callback);
    void unbind();

    /// Writes mono samples at sampleRate. `atTime` is the stream time just
    /// after the block's last sample. Rethrows a bound callback's error; the
    /// chunk it was given is gone, later chunks stay buffered.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    /// Converts the buffer to mono float at sampleRate first; a buffer that
    /// cannot be converted throws the converter's error and writes nothing.
    void write(const platform::PCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
    /// Copies the captured audio into a PCM buffer of its own format, then as above.
    void write(const platform::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

    std::optional<Chunk> readChunkIfAvailable();

    /// Calls body(chunk, startTime) with the next due chunk and returns its
    /// result (or, for a body returning nothing, whether it ran); nothing when
    /// no chunk is due. The body's errors pass through.
    template <class Body>
    auto withChunkIfAvailable(Body&& body) {
        using Result = std::invoke_result_t<Body, std::vector<float>, double>;
        auto next = readChunkIfAvailable();
        if constexpr (std::is_void_v<Result>) {
            if (!next) {
                return false;
            }
            std::forward<Body>(body)(std::move(next->chunk), next->chunkStartTime);
            return true;
        } else {
            if (!next) {
                return std::optional<Result>();
            }
            return std::optional<Result>(std::forward<Body>(body)(std::move(next->chunk), next->chunkStartTime));
        }
    }

private:
    // Everything below is guarded by lock_ (shared for reads, exclusive for changes).
    void dropOldest(std::int64_t count);
    std::int64_t reserveSpace(std::int64_t count, std::int64_t capacity, std::int64_t limit);
    void store(std::span<const float> samples, std::optional<double> atTime);
    std::optional<Chunk> extractChunk();
    std::int64_t limit() const;
    void deliver();
    std::shared_ptr<const Callback> currentCallback() const;

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    const AudioStreamChunkingStrategy chunkingStrategy_;
    std::int64_t chunkSize_ = 0;
    std::int64_t skipSize_ = 0;

    mutable std::shared_mutex lock_;
    std::vector<float> buffer_;
    std::int64_t writeIndex_ = 0;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0;
    std::shared_ptr<const Callback> callback_;

    std::optional<AudioConverter> converter_;
};

}  // namespace sonvex
