/*
 * Converts audio from files, in-memory arrays, PCM buffers and sample buffers into samples at the
 * target rate. Each route ends one of three ways. Input that already matches is copied. Buffers of
 * three or more channels are downmixed and linearly interpolated. Everything else goes through a
 * ResamplerRun, which feeds the platform converter in slices of at most 2^20 frames, then flushes
 * it and passes on channel 0 of each produced block. Files are read in blocks by convertFileBlocks
 * and either collected into a vector or written to a descriptor. Platform media errors are
 * rethrown as AudioConverterError values.
 */
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

#include "Platform/CoreMedia/SampleBuffer.hpp"
#include "Platform/Json/FloatFormat.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/MediaError.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "Platform/System/TextIO.hpp"
#include "SonvexAudio/Core/Audio/AudioConverterError.hpp"

namespace sonvex {

namespace {

// Largest number of input frames handed to the resampler in one call.
constexpr std::size_t kMaxChunkFrames = 1048576;  // 2^20
// Smallest file block: one second of source audio, but never fewer frames.
constexpr std::size_t kMinFileBlockFrames = 4096;

// A platform buffer counts its frames in 32 bits.
constexpr double kMaxBufferFrames = 4294967295.0;

// The formats of an array conversion: a source rate that is not a number, not
// positive or below one frame per second describes no audio format.
void requireSourceRate(double sampleRate) {
    // Rejects NaN, infinity and rates below 1: 0.5 Hz throws, while 1 Hz passes.
    if (!std::isfinite(sampleRate) || !(sampleRate >= 1)) {
        throw AudioConverterError::failedToCreateSourceFormat();
    }
}

std::size_t estimatedFrames(double targetRate, double sourceRate, std::size_t frames) {
    // Only a capacity hint for reserve. For example, 1000 frames from 48000 Hz to 16000 Hz give
    // ceil(333.33) = 334.
    return static_cast<std::size_t>(std::ceil(targetRate / sourceRate * static_cast<double>(frames)));
}

// One run of the platform resampler from `inputChannels` at `inputRate` to
// `format`, handing channel 0 of every produced block to a sink. Every frame
// the resampler holds comes out by the time finish() returns.
class ResamplerRun {
public:
    // The scratch buffer starts at 4096 frames of the output format and grows through reserve. A
    // converter the platform cannot build becomes failedToCreateConverter.
    ResamplerRun(double inputRate, int inputChannels, const AudioConverter::Format& format,
                 AudioConverter::ResamplerQuality quality)
        : converter_(makeConverter(inputRate, inputChannels, format, quality)),
          scratch_(format.channelCount, 4096, format.sampleRate) {}

    template <class Sink>
    void feed(const float* const* input, std::size_t frames, Sink&& sink) {
        // Feeds slices of at most 2^20 frames: 3,000,000 frames go in as 1048576, 1048576 and
        // 902848.
        for (std::size_t done = 0; done < frames;) {
            const std::size_t slice = std::min(kMaxChunkFrames, frames - done);
            // Rebuilds one pointer per input channel, each advanced by the frames already fed, so
            // every channel's slice starts at the same frame.
            slicePointers_.assign(input, input + converter_.inputChannels());
            for (auto& pointer : slicePointers_) {
                pointer += done;
            }
            // Grows scratch to the converter's stated output capacity for this slice, so convert
            // is never handed fewer frames than it may produce.
            reserve(converter_.outputCapacity(slice));
            const std::size_t produced = run([&] {
                return converter_.convert(slicePointers_.data(), slice, scratch_.channels(), scratch_.frameCapacity());
            });
            // Only channel 0 of the converted block reaches the sink, whatever the output channel
            // count.
            sink(scratch_.channel(0), produced);
            done += slice;
        }
    }

    template <class Sink>
    void finish(Sink&& sink) {
        // Reserves at least 4096 frames, because the capacity for zero input may be too small for
        // the frames the converter still holds.
        reserve(std::max<std::size_t>(converter_.outputCapacity(0), kMinFileBlockFrames));
        // Flushes until a call produces nothing, so held frames that exceed one scratch buffer
        // still all reach the sink.
        for (;;) {
            const std::size_t produced =
                run([&] { return converter_.flush(scratch_.channels(), scratch_.frameCapacity()); });
            if (produced == 0) {
                return;
            }
            sink(scratch_.channel(0), produced);
        }
    }

private:
    static platform::PCMConverter makeConverter(double inputRate, int inputChannels,
                                                const AudioConverter::Format& format,
                                                AudioConverter::ResamplerQuality quality) {
        try {
            return platform::PCMConverter(inputRate, inputChannels, format.sampleRate, format.channelCount, quality);
        } catch (const platform::MediaError&) {
            throw AudioConverterError::failedToCreateConverter();
        }
    }

    // Each converter call runs inside this wrapper, turning a platform MediaError into
    // conversionFailed with the error's message. Other exceptions pass through unchanged.
    template <class Call>
    static std::size_t run(Call&& call) {
        try {
            return call();
        } catch (const platform::MediaError& error) {
            throw AudioConverterError::conversionFailed(error.what());
        }
    }

    // Replaces scratch only when it is too small and never shrinks it, so later slices reuse the
    // largest buffer so far.
    void reserve(std::size_t frames) {
        if (scratch_.frameCapacity() < frames) {
            scratch_ = platform::PCMBuffer(scratch_.channelCount(), frames, scratch_.sampleRate());
        }
    }

    platform::PCMConverter converter_;
    platform::PCMBuffer scratch_;
    std::vector<const float*> slicePointers_;
};

// Writes the floats' raw bytes in host byte order. A failed write throws std::system_error
// carrying errno.
void writeSamples(int descriptor, const float* samples, std::size_t count) {
    if (!platform::writeAll(descriptor,
                            std::string_view(reinterpret_cast<const char*>(samples), count * sizeof(float))))
        throw std::system_error(errno, std::generic_category(), "writing converted audio");
}

}  // namespace

// With no target format given, a default-constructed Format is used.
AudioConverter::AudioConverter(std::optional<Format> targetFormat, ResamplerQuality resamplerQuality, bool debug)
    : logger_("AudioConverter"),
      targetFormat_(targetFormat.value_or(Format{})),
      resamplerQuality_(resamplerQuality),
      debug_(debug) {}

// Rejects zero, negative, NaN and infinite rates before building a one-channel format at that
// rate.
AudioConverter AudioConverter::forSampleRate(double sampleRate, ResamplerQuality resamplerQuality, bool debug) {
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) {
        throw std::invalid_argument("AudioConverter: the sample rate must be positive");
    }
    return AudioConverter(Format{sampleRate, 1}, resamplerQuality, debug);
}

bool AudioConverter::isTargetFormat(const platform::PCMBuffer& buffer) const {
    // Platform buffers are always planar 32-bit float, like every target format.
    return buffer.sampleRate() == targetFormat_.sampleRate && buffer.channelCount() == targetFormat_.channelCount;
}

// Reserves the estimated output plus 4096 frames of room for the converter's flush, then appends
// each delivered block.
std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& file) const {
    platform::AudioFileReader reader(file);
    std::vector<float> result;
    result.reserve(
        estimatedFrames(targetFormat_.sampleRate, reader.sampleRate(), static_cast<std::size_t>(reader.length())) +
        4096);
    convertFileBlocks(reader, [&](const float* samples, std::size_t count) {
        result.insert(result.end(), samples, samples + count);
    });
    return result;
}

// Adds the delivered frame count to sampleCount without resetting it first, so the caller's
// starting value carries over.
void AudioConverter::convertFile(platform::AudioFileReader& file, int writeDescriptor,
                                 std::int64_t& sampleCount) const {
    convertFileBlocks(file, [&](const float* samples, std::size_t count) {
        writeSamples(writeDescriptor, samples, count);
        sampleCount += static_cast<std::int64_t>(count);
    });
}

template <class Deliver>
void AudioConverter::convertFileBlocks(platform::AudioFileReader& file, Deliver&& deliver) const {
    // The file routes always produce one channel at the target rate, whatever channel count
    // targetFormat_ holds.
    const Format output{targetFormat_.sampleRate, 1};
    const double fileRate = file.sampleRate();
    const int channels = file.channelCount();
    // Blocks hold one second of source frames, but at least 4096. A 48000 Hz file reads 48000
    // frames per block, an 8000 Hz file reads 4096, and a negative rate counts as 0.
    const std::size_t capacity = std::max(kMinFileBlockFrames, static_cast<std::size_t>(std::max(fileRate, 0.0)));

    std::optional<platform::PCMBuffer> input;
    try {
        // A buffer the platform refuses with invalid_argument becomes failedToCreateBuffer.
        input.emplace(channels, capacity, fileRate);
    } catch (const std::invalid_argument&) {
        throw AudioConverterError::failedToCreateBuffer();
    }

    // Reads the next block; nothing at the end of the file. A read that fails
    // in the last block, after earlier blocks were read, ends the file there.
    std::size_t blocksRead = 0;
    auto readBlock = [&]() -> std::size_t {
        // Returns 0 at the end of the file, which ends both read loops below.
        if (file.position() >= file.length()) {
            return 0;
        }
        const auto remaining = static_cast<std::size_t>(file.length() - file.position());
        try {
            // Never asks for more than the frames left, so the last block comes back short instead
            // of running past the length.
            const std::size_t got = file.read(*input, std::min(capacity, remaining));
            if (got > 0) {
                ++blocksRead;
            }
            return got;
        } catch (const platform::MediaError&) {
            const auto left = static_cast<std::size_t>(file.length() - file.position());
            // Rethrows when no block has been read yet or more than one block remains. With a
            // capacity of 48000, a failure with 30000 frames left after earlier reads ends the
            // file, while one with 60000 left rethrows.
            if (blocksRead == 0 || left > capacity) {
                throw;
            }
            logger_.warning("Read failed " + std::to_string(left) +
                            " frames before the estimated end; treating it as end of file");
            return 0;
        }
    };

    // Mono input already at the output rate skips the resampler, and each read block is delivered
    // as is.
    if (channels == 1 && fileRate == output.sampleRate) {
        while (const std::size_t got = readBlock()) {
            deliver(input->channel(0), got);
        }
        return;
    }

    // Otherwise one resampler run takes every block, and finish releases its held frames after the
    // last read.
    ResamplerRun run(fileRate, channels, output, resamplerQuality_);
    while (const std::size_t got = readBlock()) {
        run.feed(input->channels(), got, deliver);
    }
    run.finish(deliver);
}

std::vector<float> AudioConverter::resampleBuffer(const platform::PCMBuffer& buffer) const {
    // A buffer already in the target format is copied from channel 0 without resampling.
    if (isTargetFormat(buffer)) {
        const auto samples = buffer.samples(0);
        return {samples.begin(), samples.end()};
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resampleSampleBuffer(const platform::SampleBuffer& sampleBuffer) const {
    // Copies into a PCM buffer first, then converts without the matching-format shortcut that
    // resampleBuffer has.
    return convertBuffer(extractAVAudioPCMBuffer(sampleBuffer), targetFormat_);
}

platform::PCMBuffer AudioConverter::extractAVAudioPCMBuffer(const platform::SampleBuffer& sampleBuffer) const {
    const auto& description = sampleBuffer.formatDescription();
    // A sample buffer without a format description has no rate or channel count to convert from.
    if (!description) {
        throw AudioConverterError::sampleBufferFormatMissing();
    }
    const auto frames = sampleBuffer.numSamples();
    std::optional<platform::PCMBuffer> buffer;
    try {
        // A channel count or rate the buffer refuses becomes failedToCreateSourceFormat, and an
        // allocation failure becomes failedToCreateBuffer.
        buffer.emplace(description->channelCount, static_cast<std::size_t>(frames), description->sampleRate);
    } catch (const std::invalid_argument&) {
        throw AudioConverterError::failedToCreateSourceFormat();
    } catch (const std::bad_alloc&) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    // Sets the length before copying so the buffer reports every frame. With zero frames no copy
    // is made, and the empty buffer is returned.
    buffer->setFrameLength(static_cast<std::size_t>(frames));
    if (frames > 0) {
        const std::int32_t status = sampleBuffer.copyPCMData(0, frames, *buffer);
        if (status != platform::SampleBuffer::statusOk) {
            // Any status other than statusOk throws, carrying that status.
            throw AudioConverterError::sampleBufferCopyFailed(status);
        }
    }
    return std::move(*buffer);
}

template <class Sink>
void AudioConverter::resampleRuns(const platform::PCMBuffer& buffer, const Format& format, Sink&& sink) const {
    const std::size_t frames = buffer.frameLength();
    std::size_t produced = 0;
    // Counts the frames on their way to the sink, so the debug line can set output against input:
    // 48000 frames in and 16000 out log a ratio of about 0.333.
    auto deliver = [&](const float* samples, std::size_t count) {
        produced += count;
        sink(samples, count);
    };
    ResamplerRun run(buffer.sampleRate(), buffer.channelCount(), format, resamplerQuality_);
    run.feed(buffer.channels(), frames, deliver);
    run.finish(deliver);
    if (debug_) {
        logger_.debug(
            "Audio conversion: " + std::to_string(frames) + " samples → " + std::to_string(produced) +
            " samples, ratio: " + platform::formatDouble(static_cast<double>(produced) / static_cast<double>(frames)));
    }
}

void AudioConverter::resampleBuffer(const platform::PCMBuffer& buffer,
                                    const std::function<void(std::span<const float>)>& sink) const {
    // A matching buffer reaches the sink in one call as channel 0's samples, and so does a
    // downmixed buffer of three or more channels. One- or two-channel input goes through the
    // resampler, so the sink is called once per produced block, possibly several times.
    if (isTargetFormat(buffer)) {
        sink(buffer.samples(0));
    } else if (buffer.channelCount() >= 3) {
        sink(manualConvert(buffer, targetFormat_));
    } else {
        resampleRuns(buffer, targetFormat_,
                     [&](const float* samples, std::size_t count) { sink(std::span<const float>(samples, count)); });
    }
}

std::vector<float> AudioConverter::convertBuffer(const platform::PCMBuffer& buffer, const Format& format) const {
    // Buffers of three or more channels bypass the platform converter and use the manual downmix.
    if (buffer.channelCount() >= 3) {
        return manualConvert(buffer, format);
    }
    std::vector<float> result;
    result.reserve(estimatedFrames(format.sampleRate, buffer.sampleRate(), buffer.frameLength()));
    resampleRuns(buffer, format, [&](const float* samples, std::size_t count) {
        result.insert(result.end(), samples, samples + count);
    });
    return result;
}

std::vector<float> AudioConverter::manualConvert(const platform::PCMBuffer& buffer, const Format& format) const {
    const std::size_t frames = buffer.frameLength();
    const int channels = buffer.channelCount();
    std::vector<float> mono(frames, 0.0f);
    // An equal-weight average, so with four channels each channel contributes a quarter.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) {
            sum += buffer.channel(c)[i];
        }
        mono[i] = scale * sum;
    }
    const double sourceRate = buffer.sampleRate();
    const double targetRate = format.sampleRate;
    // At the same rate the downmix is returned without interpolation.
    if (sourceRate == targetRate) {
        return mono;
    }

    // Linear interpolation, positions in double precision.
    const double step = sourceRate / targetRate;
    // The output length is frames divided by step, truncated: 48000 frames from 48000 Hz to 16000
    // Hz give a step of 3 and 16000 outputs.
    const auto count = static_cast<std::size_t>(static_cast<double>(frames) / step);
    std::vector<float> result(count, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        const double position = step * static_cast<double>(i);
        // Output i reads source position i × step. From 44000 Hz to 16000 Hz the step is 2.75, so
        // i = 3 lands at 8.25 and gives 0.75 × mono[8] + 0.25 × mono[9].
        const auto k = static_cast<std::size_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(k));
        if (k + 1 < frames) {
            result[i] = (1.0f - fraction) * mono[k] + mono[k + 1] * fraction;
        } else if (k + 1 == frames) {
            result[i] = mono[k];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, " +
                      platform::formatDouble(sourceRate) + "Hz → " + platform::formatDouble(targetRate) + "Hz");
    }
    return result;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
    // Empty input returns before the rate is checked, so an empty array succeeds with any rate.
    if (samples.empty()) {
        return {};
    }
    const double targetRate = targetFormat_.sampleRate;
    // Equal rates copy the samples without validating the rate.
    if (sampleRate == targetRate) {
        return {samples.begin(), samples.end()};
    }
    requireSourceRate(sampleRate);
    // The output buffer of one chunk must be one the platform can make.
    const std::size_t chunk = std::min(samples.size(), kMaxChunkFrames);
    // A full 2^20-frame chunk upsampled from 8000 Hz to 16000 Hz needs 2097152 + 4096 frames,
    // which fits. The check throws once the ratio times the chunk plus 4096 passes 4294967295.
    const double chunkOutput = std::ceil(targetRate / sampleRate * static_cast<double>(chunk)) + 4096;
    if (!(chunkOutput <= kMaxBufferFrames)) {
        throw AudioConverterError::failedToCreateBuffer();
    }
    std::vector<float> result;
    result.reserve(estimatedFrames(targetRate, sampleRate, samples.size()) + 4096);
    auto append = [&](const float* block, std::size_t count) { result.insert(result.end(), block, block + count); };
    ResamplerRun run(sampleRate, 1, Format{targetRate, 1}, resamplerQuality_);
    // For one channel, the address of the single data pointer serves as the array of channel
    // pointers.
    const float* input = samples.data();
    run.feed(&input, samples.size(), append);
    run.finish(append);
    if (debug_) {
        logger_.debug("Audio resample: " + std::to_string(samples.size()) + " samples → " +
                      std::to_string(result.size()) + " samples, ratio: " +
                      platform::formatDouble(static_cast<double>(result.size()) /
                                             static_cast<double>(std::max<std::size_t>(samples.size(), 1))));
    }
    return result;
}

}  // namespace sonvex
