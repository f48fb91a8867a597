#pragma once

#include "Platform/Media/PCMBuffer.hpp"
#include "Platform/System/EnumCases.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

/// Resampler settings of the converter. Every quality runs libswresample's
/// windowed-sinc (Kaiser) polyphase resampler with exact rational ratios;
/// they differ in filter length, phase resolution and pass band:
///
/// | quality    | filter_size | phase_shift | linear_interp | cutoff | kaiser_beta |
/// |------------|-------------|-------------|---------------|--------|-------------|
/// | `fast`     | 16          | 8           | off           | 0.90   | 7           |
/// | `balanced` | 32          | 10          | on            | 0.97   | 9           |
/// | `best`     | 64          | 14          | on            | 0.98   | 12          |
///
/// `balanced` is the library's own default filter and the converter's default.
/// The filter size counts taps per zero crossing at the lower of the two rates;
/// when downsampling by a factor k the filter is k times longer.
enum class ResamplerQuality { fast, balanced, best };

std::string_view toString(ResamplerQuality quality);

template <>
struct EnumCases<ResamplerQuality> {
    static constexpr std::array values{ResamplerQuality::fast, ResamplerQuality::balanced, ResamplerQuality::best};
};
std::optional<ResamplerQuality> resamplerQualityFromRaw(std::string_view raw);

/// Sample-rate, channel-count and sample-format converter for planar float
/// input. It is a stream converter: the filter history is kept from one call
/// to the next, so audio fed in pieces of any size comes out as one continuous
/// signal (no clicks, gaps or repeated samples at the joins), delayed by the
/// filter's constant latency. The number of frames a call returns therefore
/// varies by a frame or so around input × ratio. `flush()` ends the stream and
/// returns the frames the filter still holds; the next `convert` starts a new
/// stream.
///
/// Channel mapping when the counts differ (`remap`, the default): output
/// channel c takes input channel c; a mono input fills every output channel;
/// other extra output channels are silent. `downmix` to one channel averages
/// all input channels instead.
///
/// Int16 output is interleaved; each float x becomes round(x × 32768),
/// saturated to [−32768, 32767]; NaN becomes 0.
///
/// One converter is one stream: not for concurrent use.
class PCMConverter {
public:
    enum class ChannelMapping { remap, downmix };

    /// Rates must be whole numbers of frames per second (libswresample works
    /// in integers); channel counts at least 1. Throws MediaError otherwise or
    /// when the resampler cannot be set up.
    PCMConverter(double inputRate, int inputChannels, double outputRate, int outputChannels,
                 ResamplerQuality quality = ResamplerQuality::balanced, ChannelMapping mapping = ChannelMapping::remap);
    ~PCMConverter();
    PCMConverter(PCMConverter&&) noexcept;
    PCMConverter& operator=(PCMConverter&&) noexcept;
    PCMConverter(const PCMConverter&) = delete;
    PCMConverter& operator=(const PCMConverter&) = delete;

    double inputRate() const noexcept;
    double outputRate() const noexcept;
    int inputChannels() const noexcept;
    int outputChannels() const noexcept;
    ResamplerQuality quality() const noexcept;

    /// Upper bound of the frames that the next `convert` of `inputFrames`
    /// frames (or `flush` for 0) can return, buffered frames included.
    std::size_t outputCapacity(std::size_t inputFrames) const;

    /// Converts `frames` frames (one pointer per input channel) into at most
    /// `capacity` output frames and returns how many were written. Output
    /// beyond the capacity is not lost: it stays in the converter and comes
    /// first in the next call. Throws MediaError when the resampler fails.
    std::size_t convert(const float* const* input, std::size_t frames, float* const* output, std::size_t capacity);
    std::size_t convert(const float* const* input, std::size_t frames, std::int16_t* output, std::size_t capacity);

    /// Whole-buffer forms: the result holds every frame this call produces.
    /// The input buffer must have `inputChannels()` channels.
    PCMBuffer convert(const PCMBuffer& input);

    /// End of stream: writes the frames the filter still holds back.
    std::size_t flush(float* const* output, std::size_t capacity);
    std::size_t flush(std::int16_t* output, std::size_t capacity);
    PCMBuffer flush();

    /// Drops all history, as a new converter would start.
    void reset();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Float to signed 16-bit with the converter's rounding and saturation.
std::int16_t floatToInt16(float value) noexcept;

}  // namespace platform
