#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "Platform/Media/PCMConverter.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"

namespace platform {
class AudioFileReader;
class PCMBuffer;
class SampleBuffer;
}  // namespace platform

namespace sonvex {

/// Turns audio files, PCM buffers, captured sample buffers and float arrays
/// into mono 32-bit float at the target rate (16 kHz unless told otherwise),
/// which is what every model of the SDK consumes. Files are converted one
/// block (one second of source audio) at a time. Buffers of three or more
/// channels are averaged to mono and resampled linearly here; everything else
/// goes through the platform resampler with the chosen quality, whose
/// default channel mapping keeps the first channel when there are more
/// channels than the target.
///
/// The settings never change and every call works on its own resampler, so
/// one converter may serve several threads at once. Failures are
/// AudioConverterError, or the reader's platform::MediaError and a file
/// handle's std::system_error passed on unchanged.
class AudioConverter {
public:
    using ResamplerQuality = platform::ResamplerQuality;

    /// Results are always read back from the first channel as 32-bit floats.
    struct Format {
        double sampleRate = 16000.0;
        int channelCount = 1;
        bool operator==(const Format&) const = default;
    };

    explicit AudioConverter(std::optional<Format> targetFormat = std::nullopt,
                            ResamplerQuality resamplerQuality = ResamplerQuality::balanced, bool debug = false);
    /// Mono float at `sampleRate` (positive).
    static AudioConverter forSampleRate(double sampleRate,
                                        ResamplerQuality resamplerQuality = ResamplerQuality::balanced,
                                        bool debug = false);

    const Format& targetFormat() const { return targetFormat_; }
    ResamplerQuality resamplerQuality() const { return resamplerQuality_; }
    bool debug() const { return debug_; }

    /// The whole file, converted.
    std::vector<float> resampleAudioFile(const std::filesystem::path& file) const;

    /// The buffer's frames; a copy of its first channel when it is already in
    /// the target format.
    std::vector<float> resampleBuffer(const platform::PCMBuffer& buffer) const;

    /// The same samples as resampleBuffer(), handed to `sink` in runs as the
    /// resampler makes them (the buffer's own first channel when it is
    /// already in the target format), so a caller can append them where it
    /// keeps its audio without a vector in between. A failure may come after
    /// some runs were delivered.
    void resampleBuffer(const platform::PCMBuffer& buffer,
                        const std::function<void(std::span<const float>)>& sink) const;

    /// A captured sample buffer, always converted.
    std::vector<float> resampleSampleBuffer(const platform::SampleBuffer& sampleBuffer) const;

    /// All samples of a captured sample buffer as a PCM buffer in its own rate
    /// and channel count.
    platform::PCMBuffer extractAVAudioPCMBuffer(const platform::SampleBuffer& sampleBuffer) const;

    /// Mono samples at `sampleRate`, resampled to the target rate in chunks of
    /// at most 2^20 samples. Returned unchanged when the rates are equal.
    std::vector<float> resample(std::span<const float> samples, double sampleRate) const;

    /// Converts a whole buffer to `format` and returns its first channel.
    std::vector<float> convertBuffer(const platform::PCMBuffer& buffer, const Format& format) const;

    /// Streams the whole file, as mono float at the target rate, to the open
    /// file descriptor as raw little-endian floats, adding the number written
    /// to `sampleCount` block by block (so it counts what reached the file
    /// when a later write fails).
    void convertFile(platform::AudioFileReader& file, int writeDescriptor, std::int64_t& sampleCount) const;

private:
    bool isTargetFormat(const platform::PCMBuffer& buffer) const;
    std::vector<float> manualConvert(const platform::PCMBuffer& buffer, const Format& format) const;
    // A buffer of one or two channels through the platform resampler, its
    // first output channel handed to `sink` block by block.
    template <class Sink>
    void resampleRuns(const platform::PCMBuffer& buffer, const Format& format, Sink&& sink) const;
    template <class Deliver>
    void convertFileBlocks(platform::AudioFileReader& file, Deliver&& deliver) const;

    AppLogger logger_;
    Format targetFormat_;
    ResamplerQuality resamplerQuality_;
    bool debug_;
};

}  // namespace sonvex
