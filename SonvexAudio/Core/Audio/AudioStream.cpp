/*
 * Implements the chunking stream: writes are aligned to the stream clock and stored in a fixed
 * buffer under the lock, then complete chunks are delivered outside it. store aligns a block with
 * its timestamp, reserveSpace makes room by dropping the oldest samples, and extractChunk cuts
 * chunks by the chosen strategy. Throughout, writeIndex_ and bufferStartTime_ together fix the
 * time of every buffered sample, and dropOldest advances both in step. A negative writeIndex_
 * counts incoming samples still to be discarded.
 */
#include "SonvexAudio/Core/Audio/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "Platform/CoreMedia/SampleBuffer.hpp"
#include "Platform/Media/PCMBuffer.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sonvex {

namespace {

const char* kindName(AudioStreamError::Kind kind) {
    switch (kind) {
        case AudioStreamError::Kind::bufferTooSmall:
            return "bufferTooSmall";
        case AudioStreamError::Kind::invalidChunkSkip:
            return "invalidChunkSkip";
        case AudioStreamError::Kind::invalidChunkDuration:
            return "invalidChunkDuration";
    }
    // This is reached only for a value outside the enumeration.
    return "AudioStreamError";
}

// Sample counts beyond this are no sensible stream setting; they are
// rejected before rounding so that the conversion to an integer is defined.
constexpr double kLargestCount = 2147483647.0;

// seconds x rate rounded to the nearest sample, halves away from zero.
std::int64_t samplesIn(double seconds, double sampleRate, AudioStreamError::Kind onFailure) {
    // For example, 0.5 s at 16000 Hz gives 8000, and 1.00003125 s gives 16000.5, which rounds to
    // 16001.
    const double samples = seconds * sampleRate;
    if (!std::isfinite(samples) || std::abs(samples) > kLargestCount) {
        throw AudioStreamError(onFailure);
    }
    return std::llround(samples);
}

std::int64_t rounded(double value) { return std::llround(value); }

// Lowers the calling thread's scheduling priority for the background-like
// task priorities (raising it needs privileges the SDK does not ask for).
void applyPriority(TaskPriority priority) {
    // Niceness is 10 for background and 5 for utility and low, while medium and above leave the
    // thread as it is; the setpriority result is ignored, so a refused change keeps the current
    // priority.
    int niceness = 0;
    switch (priority) {
        case TaskPriority::background:
            niceness = 10;
            break;
        case TaskPriority::utility:
        case TaskPriority::low:
            niceness = 5;
            break;
        default:
            return;
    }
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), niceness);
}

}  // namespace

AudioStreamError::AudioStreamError(Kind kind) : std::runtime_error(kindName(kind)), kind_(kind) {}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkingStrategy_(chunkingStrategy) {
    using Kind = AudioStreamError::Kind;
    // Example: a 1.0 s duration with a 0.5 s skip at 16000 Hz gives chunkSize 16000, skipSize
    // 8000, overlap 8000 and a default capacity of 24000 samples.
    chunkSize_ = samplesIn(chunkDuration_, sampleRate_, Kind::invalidChunkDuration);
    skipSize_ = samplesIn(chunkSkip_, sampleRate_, Kind::invalidChunkSkip);
    if (chunkSize_ < 1) {
        throw AudioStreamError(Kind::invalidChunkDuration);
    }
    if (skipSize_ < 1 || skipSize_ > chunkSize_) {
        throw AudioStreamError(Kind::invalidChunkSkip);
    }
    const std::int64_t capacity =
        samplesIn(bufferCapacitySeconds.value_or(chunkSkip_ + chunkDuration_), sampleRate_, Kind::bufferTooSmall);
    if (capacity < chunkSize_) {
        throw AudioStreamError(Kind::bufferTooSmall);
    }
    // The buffer starts as zeros, which startSilent uses as its leading silence.
    buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);
    converter_.emplace(AudioConverter::forSampleRate(sampleRate_));

    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // With the example settings, 8000 zeros are already buffered and the buffer starts 0.5
            // s before streamStartTime, so the first chunk is due after 8000 real samples and
            // begins with half a chunk of silence.
            writeIndex_ = overlapSize();
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime - chunkOverlap();
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            writeIndex_ = 0;
            // From here the chunk grows by skipSize after each chunk (see extractChunk) until it
            // reaches chunkSize.
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            writeIndex_ = 0;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock guard(lock_);
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::bind(Callback callback) {
    // The callback is allocated before locking, so the lock is held only for the pointer swap; a
    // deliver loop holding the old pointer keeps that callback alive.
    auto shared = std::make_shared<const Callback>(std::move(callback));
    std::unique_lock guard(lock_);
    callback_ = std::move(shared);
}

void AudioStream::bindAsync(TaskPriority priority, Callback callback) {
    auto receiver = std::make_shared<Callback>(std::move(callback));
    bind([priority, receiver](std::vector<float> chunk, double startTime) {
        // Each chunk gets a detached thread holding its own share of receiver, so the callback
        // outlives the stream; errors are swallowed inside the thread.
        std::thread([priority, receiver, chunk = std::move(chunk), startTime]() mutable {
            applyPriority(priority);
            try {
                (*receiver)(std::move(chunk), startTime);
            } catch (...) {
                // A detached task has nobody to report to.
            }
        }).detach();
    });
}

void AudioStream::unbind() {
    std::unique_lock guard(lock_);
    callback_.reset();
}

std::shared_ptr<const AudioStream::Callback> AudioStream::currentCallback() const {
    std::shared_lock guard(lock_);
    return callback_;
}

std::int64_t AudioStream::limit() const {
    // In fixed-skip mode the whole buffer may fill before samples are dropped, while most-recent
    // mode trims the buffer to the current chunk length.
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? capacity() : temporaryChunkSize_;
}

void AudioStream::dropOldest(std::int64_t count) {
    // When count reaches writeIndex_, no sample survives, so nothing is copied and writeIndex_
    // becomes zero or negative.
    if (count < writeIndex_) {
        std::copy(buffer_.begin() + count, buffer_.begin() + writeIndex_, buffer_.begin());
    }
    // A negative index means the next -writeIndex_ incoming values are skipped.
    writeIndex_ -= count;
    // Advancing the start time keeps every remaining sample's time true; for example, dropping
    // 8000 samples at 16000 Hz moves the start on by 0.5 s.
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

std::int64_t AudioStream::reserveSpace(std::int64_t count, std::int64_t capacity, std::int64_t limit) {
    // Returns how many of the newest count incoming values to store at writeIndex_. Example, fixed
    // skip with capacity 24000: writeIndex_ 1000 and count 30000 give end 31000, so 7000 samples
    // are dropped and writeIndex_ becomes -6000; the last 24000 values are then kept and
    // writeIndex_ is reset to 0.
    std::int64_t end = writeIndex_ + count;
    if (end > capacity) {
        dropOldest(end - limit);
        end = limit;
    }
    // An end below 1 means every incoming value falls in the skipped region, and the negative
    // index carries over to later writes.
    if (end < 1) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) {
        return count;
    }
    const std::int64_t kept = count + writeIndex_;
    writeIndex_ = 0;
    return kept;
}

void AudioStream::store(std::span<const float> samples, std::optional<double> atTime) {
    const auto k = static_cast<std::int64_t>(samples.size());
    // An empty block returns before the time check, so its stamp moves nothing.
    if (k == 0) {
        return;
    }
    const std::int64_t capacity = this->capacity();
    if (atTime) {
        // diff compares the sample index that atTime names with the one the block would end at.
        // Example at 16000 Hz: bufferStartTime_ 2.0, writeIndex_ 8000, k 1600 and atTime 2.7 give
        // 43200 - 41600 = 1600 samples of silence.
        const std::int64_t diff =
            rounded(*atTime * sampleRate_) - (rounded(bufferStartTime_ * sampleRate_) + writeIndex_ + k);
        if (diff > 0) {
            // A gap: silence first, keeping room for the block itself.
            const std::int64_t zeros = reserveSpace(diff, capacity - k, limit() - k);
            if (zeros > 0) {
                std::fill_n(buffer_.begin() + writeIndex_, zeros, 0.0f);
                writeIndex_ += zeros;
            }
        } else if (diff < 0) {
            // An overlap: the block overwrites the newest buffered samples.
            writeIndex_ += diff;
            // When the overlap reaches past the buffer's start, the start time moves back by the
            // remainder, so the block still ends at atTime.
            if (writeIndex_ < 0) {
                bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                writeIndex_ = 0;
            }
        }
    }
    const std::int64_t stored = reserveSpace(k, capacity, limit());
    if (stored > 0) {
        // Only the newest stored values are copied; reserveSpace has already decided how many
        // older ones are lost.
        std::copy(samples.end() - stored, samples.end(), buffer_.begin() + writeIndex_);
        writeIndex_ += stored;
    }
}

std::optional<AudioStream::Chunk> AudioStream::extractChunk() {
    if (writeIndex_ < temporaryChunkSize_) {
        return std::nullopt;
    }
    Chunk chunk;
    const bool steady = temporaryChunkSize_ == chunkSize_;
    // Fixed skip takes each chunk from the buffer's front. Most recent takes the newest
    // temporaryChunkSize_ samples and, once steady, keeps only the overlap, so older samples are
    // never delivered.
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        chunk.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
        chunk.chunkStartTime = bufferStartTime_;
        // During ramp-up nothing is dropped, so the growing chunks all share one start time.
        if (steady) {
            dropOldest(skipSize_);
        }
    } else {
        const std::int64_t start = writeIndex_ - temporaryChunkSize_;
        chunk.chunk.assign(buffer_.begin() + start, buffer_.begin() + writeIndex_);
        chunk.chunkStartTime = bufferStartTime_ + static_cast<double>(start) / sampleRate_;
        if (steady) {
            dropOldest(writeIndex_ - overlapSize());
        }
    }
    if (!steady) {
        // Example with skipSize 8000 and chunkSize 16000: a chunk of 8000 comes first, then chunks
        // of 16000 from then on.
        temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return chunk;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    {
        // Delivery runs after the lock is released, so a callback may write to or read from this
        // stream without deadlock.
        std::unique_lock guard(lock_);
        store(samples, atTime);
    }
    deliver();
}

void AudioStream::deliver() {
    auto callback = currentCallback();
    // The callback is fetched again after each chunk, so bind or unbind takes effect between
    // chunks. A throwing callback leaves write with its chunk already removed, and two writing
    // threads may run the callback at once on different chunks.
    while (callback) {
        std::optional<Chunk> next;
        {
            std::unique_lock guard(lock_);
            next = extractChunk();
        }
        if (!next) {
            return;
        }
        (*callback)(std::move(next->chunk), next->chunkStartTime);
        callback = currentCallback();
    }
}

void AudioStream::write(const platform::PCMBuffer& buffer, std::optional<double> atTime) {
    // Conversion runs before any lock, so a converter error leaves the stream unchanged.
    const auto samples = converter_->resampleBuffer(buffer);
    write(samples, atTime);
}

void AudioStream::write(const platform::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
    write(converter_->extractAVAudioPCMBuffer(sampleBuffer), atTime);
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    // The lock is exclusive because extracting drops samples and advances the ramp-up.
    std::unique_lock guard(lock_);
    return extractChunk();
}

}  // namespace sonvex
