/*
 * Converts planar float audio between sample rates and channel counts through one libswresample
 * context that keeps filter history between calls. The constructor checks rates and channel counts
 * and opens the context; convert first maps the input to the output channel count, then hands it
 * to swr_convert. Flush drains the context and marks it flushed, so the next convert reopens it as
 * a new stream, while reset reopens it at once. The Int16 forms resample into a float scratch
 * block and then interleave it through floatToInt16. Each quality maps to fixed filter options set
 * before swr_init.
 */
#include "Platform/Media/PCMConverter.hpp"

#include "Platform/Media/FFmpegText.hpp"
#include "Platform/Media/MediaError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace platform {

using media_detail::ffmpegErrorText;

// A value outside the three enumerators falls back to the balanced name, as filterSettings falls
// back to the balanced filter.
std::string_view toString(ResamplerQuality quality) {
    switch (quality) {
        case ResamplerQuality::fast:
            return "fast";
        case ResamplerQuality::balanced:
            return "balanced";
        case ResamplerQuality::best:
            return "best";
    }
    return "balanced";
}

std::optional<ResamplerQuality> resamplerQualityFromRaw(std::string_view raw) { return fromRaw<ResamplerQuality>(raw); }

// Scaling by 32768 puts −1.0 exactly on −32768, while +1.0 would land one past the type's top, so
// anything at or above 32767 saturates. Examples: 0.5 gives 16384, 1.0 gives 32767, −1.5 gives
// −32768.
std::int16_t floatToInt16(float value) noexcept {
    if (std::isnan(value)) {
        return 0;
    }
    const float scaled = value * 32768.0f;
    if (scaled >= 32767.0f) {
        return 32767;
    }
    if (scaled <= -32768.0f) {
        return -32768;
    }
    // Rounds to the nearest integer rather than truncating: 0.00002 × 32768 ≈ 0.66 becomes 1, not
    // 0.
    return static_cast<std::int16_t>(std::lrintf(scaled));
}

namespace {

// One row of libswresample option values; the field order matches the brace lists in
// filterSettings.
struct FilterSettings {
    int filterSize;
    int phaseShift;
    bool linearInterpolation;
    double cutoff;
    double kaiserBeta;
};

// The return after the switch covers values outside the enumerators and repeats the balanced row.
FilterSettings filterSettings(ResamplerQuality quality) {
    switch (quality) {
        case ResamplerQuality::fast:
            return {16, 8, false, 0.90, 7.0};
        case ResamplerQuality::balanced:
            return {32, 10, true, 0.97, 9.0};
        case ResamplerQuality::best:
            return {64, 14, true, 0.98, 12.0};
    }
    return {32, 10, true, 0.97, 9.0};
}

// Accepts only finite whole numbers from 1 to INT_MAX, since the resampler takes integer rates:
// 44100.0 passes, while 44100.5 or NaN throws invalidArgument, with `which` naming the side in the
// message.
int wholeRate(double rate, const char* which) {
    if (!std::isfinite(rate) || rate < 1 || rate > std::numeric_limits<int>::max() || std::floor(rate) != rate) {
        throw MediaError(MediaError::Code::invalidArgument,
                         std::string("unsupported ") + which + " sample rate " + std::to_string(rate));
    }
    return static_cast<int>(rate);
}

}  // namespace

// Outside the file-local namespace: the converter's state holds it, and that
// state has the converter's linkage.
namespace media_detail {
// swr_free takes the pointer's address and nulls it; here that only touches the local copy.
struct SwrDeleter {
    void operator()(SwrContext* context) const noexcept { swr_free(&context); }
};
}  // namespace media_detail
using media_detail::SwrDeleter;

struct PCMConverter::State {
    int inputRate = 0;
    int outputRate = 0;
    int inputChannels = 0;
    int outputChannels = 0;
    ResamplerQuality quality = ResamplerQuality::balanced;
    ChannelMapping mapping = ChannelMapping::remap;
    std::unique_ptr<SwrContext, SwrDeleter> swr;
    // Set by drain; run reopens the context while it is set, and outputCapacity estimates for a
    // fresh context.
    bool flushed = false;

    // Mapped input channels (only when a copy is needed) and float scratch
    // output for the Int16 forms.
    std::vector<std::vector<float>> mapped;
    // Per-output-channel input pointers for swr_convert, aiming into the caller's arrays or into
    // mapped.
    std::vector<const float*> inputPointers;
    // Float output for the Int16 forms: outputChannels blocks, each of the call's capacity; it
    // grows but never shrinks.
    std::vector<float> scratch;
    std::vector<float*> scratchPointers;

    // Builds a new context with the same default layout for outputChannels on both sides, so
    // libswresample does no channel mixing itself; mapInput already supplies outputChannels
    // planes. Replacing swr frees the previous context together with its history and buffered
    // output.
    void open() {
        AVChannelLayout layout;
        av_channel_layout_default(&layout, outputChannels);
        SwrContext* raw = nullptr;
        int status = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLTP, outputRate, &layout, AV_SAMPLE_FMT_FLTP,
                                         inputRate, 0, nullptr);
        // Released before the status check so the failure path does not keep it.
        av_channel_layout_uninit(&layout);
        if (status < 0 || raw == nullptr) {
            throw MediaError(MediaError::Code::conversionFailed,
                             "could not allocate a resampler: " + ffmpegErrorText(status));
        }
        // Owned from here on, so a failing option or swr_init frees it when the exception leaves.
        std::unique_ptr<SwrContext, SwrDeleter> context(raw);
        const FilterSettings settings = filterSettings(quality);
        status = av_opt_set_int(raw, "filter_size", settings.filterSize, 0);
        if (status >= 0) status = av_opt_set_int(raw, "phase_shift", settings.phaseShift, 0);
        if (status >= 0) status = av_opt_set_int(raw, "linear_interp", settings.linearInterpolation ? 1 : 0, 0);
        if (status >= 0) status = av_opt_set_int(raw, "exact_rational", 1, 0);
        if (status >= 0) status = av_opt_set_double(raw, "cutoff", settings.cutoff, 0);
        if (status >= 0) status = av_opt_set_double(raw, "kaiser_beta", settings.kaiserBeta, 0);
        if (status >= 0) status = swr_init(raw);
        if (status < 0) {
            throw MediaError(MediaError::Code::conversionFailed, "no converter from " + std::to_string(inputRate) +
                                                                     " Hz to " + std::to_string(outputRate) +
                                                                     " Hz: " + ffmpegErrorText(status));
        }
        // Assigned only after every step succeeded, so a failed reopen leaves the previous context
        // in place.
        swr = std::move(context);
        flushed = false;
    }

    // The input as `outputChannels` planar pointers, copying only when the
    // mapping needs new samples (a downmix).
    const float* const* mapInput(const float* const* input, std::size_t frames) {
        inputPointers.resize(static_cast<std::size_t>(outputChannels));
        // Downmix applies only to one output from several inputs; any other pairing falls through
        // to the remap below. Example: stereo samples 0.2 and 0.6 average to 0.4.
        if (mapping == ChannelMapping::downmix && outputChannels == 1 && inputChannels > 1) {
            mapped.resize(1);
            auto& mono = mapped[0];
            mono.assign(frames, 0.0f);
            const float scale = 1.0f / static_cast<float>(inputChannels);
            for (int c = 0; c < inputChannels; ++c) {
                const float* source = input[c];
                for (std::size_t i = 0; i < frames; ++i) {
                    mono[i] += source[i];
                }
            }
            for (auto& sample : mono) {
                sample *= scale;
            }
            inputPointers[0] = mono.data();
            return inputPointers.data();
        }
        // A block of silence for extra output channels, needed only when the input is not mono,
        // since a mono input is repeated instead. Example: 2 in and 4 out give channels 0, 1,
        // silence, silence; 1 in and 2 out give channel 0 twice.
        if (outputChannels > inputChannels && inputChannels > 1) {
            mapped.resize(1);
            mapped[0].assign(frames, 0.0f);
        }
        // With fewer outputs than inputs, the trailing input channels are dropped.
        for (int c = 0; c < outputChannels; ++c) {
            const float* source;
            if (c < inputChannels) {
                source = input[c];
            } else if (inputChannels == 1) {
                source = input[0];
            } else {
                source = mapped[0].data();
            }
            inputPointers[static_cast<std::size_t>(c)] = source;
        }
        return inputPointers.data();
    }

    std::size_t run(const float* const* input, std::size_t frames, float* const* output, std::size_t capacity) {
        // A flushed context is replaced so this block starts a new stream with an empty filter.
        if (flushed) {
            open();
        }
        // swr_convert takes int counts, so larger blocks are refused rather than truncated.
        if (frames > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
            capacity > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            throw MediaError(MediaError::Code::invalidArgument, "conversion block too large");
        }
        const std::uint8_t** in = nullptr;
        if (frames > 0) {
            in = reinterpret_cast<const std::uint8_t**>(const_cast<const float**>(mapInput(input, frames)));
        }
        // Output beyond capacity stays buffered in the context and comes first in the next call.
        const int produced = swr_convert(swr.get(), reinterpret_cast<std::uint8_t**>(const_cast<float**>(output)),
                                         static_cast<int>(capacity), in, static_cast<int>(frames));
        if (produced < 0) {
            throw MediaError(MediaError::Code::conversionFailed, "resampling failed: " + ffmpegErrorText(produced));
        }
        return static_cast<std::size_t>(produced);
    }

    std::size_t drain(float* const* output, std::size_t capacity) {
        // Here the capacity is capped instead of refused; what does not fit stays buffered for
        // another flush call.
        if (capacity > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            capacity = static_cast<std::size_t>(std::numeric_limits<int>::max());
        }
        const int produced = swr_convert(swr.get(), reinterpret_cast<std::uint8_t**>(const_cast<float**>(output)),
                                         static_cast<int>(capacity), nullptr, 0);
        if (produced < 0) {
            throw MediaError(MediaError::Code::conversionFailed, "resampling failed: " + ffmpegErrorText(produced));
        }
        // Whatever did not fit stays for the next flush call; the next
        // convert starts a new stream.
        flushed = true;
        return static_cast<std::size_t>(produced);
    }

    // Lays out outputChannels blocks, each capacity floats long; interleave must receive the same
    // capacity to find each block. Example: capacity 256 and 2 channels give 512 floats, channel 1
    // starting at 256.
    float* const* scratchFor(std::size_t capacity) {
        const auto channels = static_cast<std::size_t>(outputChannels);
        if (scratch.size() < capacity * channels) {
            scratch.resize(capacity * channels);
        }
        scratchPointers.resize(channels);
        for (std::size_t c = 0; c < channels; ++c) {
            scratchPointers[c] = scratch.data() + c * capacity;
        }
        return scratchPointers.data();
    }

    // Frame i of channel c goes to index i × channels + c, so stereo frame 3's right sample lands
    // at 7; only the first `frames` of each block are read.
    void interleave(std::size_t frames, std::size_t capacity, std::int16_t* output) const {
        const auto channels = static_cast<std::size_t>(outputChannels);
        for (std::size_t c = 0; c < channels; ++c) {
            const float* source = scratch.data() + c * capacity;
            for (std::size_t i = 0; i < frames; ++i) {
                output[i * channels + c] = floatToInt16(source[i]);
            }
        }
    }
};

// Rates must be whole numbers and channel counts lie from 1 to 64; each check throws
// invalidArgument before any context exists.
PCMConverter::PCMConverter(double inputRate, int inputChannels, double outputRate, int outputChannels,
                           ResamplerQuality quality, ChannelMapping mapping)
    : state_(std::make_unique<State>()) {
    // Silenced first so messages from opening the context do not reach standard error.
    media_detail::quietFFmpegLogging();
    state_->inputRate = wholeRate(inputRate, "input");
    state_->outputRate = wholeRate(outputRate, "output");
    if (inputChannels < 1 || outputChannels < 1 || inputChannels > 64 || outputChannels > 64) {
        throw MediaError(
            MediaError::Code::invalidArgument,
            "unsupported channel counts " + std::to_string(inputChannels) + " to " + std::to_string(outputChannels));
    }
    state_->inputChannels = inputChannels;
    state_->outputChannels = outputChannels;
    state_->quality = quality;
    state_->mapping = mapping;
    state_->open();
}

PCMConverter::~PCMConverter() = default;
PCMConverter::PCMConverter(PCMConverter&&) noexcept = default;
PCMConverter& PCMConverter::operator=(PCMConverter&&) noexcept = default;

// Rates are stored as int and widened back to double.
double PCMConverter::inputRate() const noexcept { return state_->inputRate; }
double PCMConverter::outputRate() const noexcept { return state_->outputRate; }
int PCMConverter::inputChannels() const noexcept { return state_->inputChannels; }
int PCMConverter::outputChannels() const noexcept { return state_->outputChannels; }
ResamplerQuality PCMConverter::quality() const noexcept { return state_->quality; }

// A flushed context no longer matches what the next convert will use, so the bound is estimated
// for a fresh one as ceil(ratio × frames) + 64. Example: 48000 to 44100 Hz with 1000 frames gives
// ceil(918.75) + 64 = 983.
std::size_t PCMConverter::outputCapacity(std::size_t inputFrames) const {
    if (state_->flushed && inputFrames > 0) {
        // The next convert starts a new stream with an empty filter.
        const auto ratio = static_cast<double>(state_->outputRate) / state_->inputRate;
        return static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(inputFrames))) + 64;
    }
    // Counts beyond int range are clamped; swr_get_out_samples includes buffered frames, and a
    // negative error result becomes 0.
    const auto clamped = std::min<std::size_t>(inputFrames, std::numeric_limits<int>::max());
    const int bound = swr_get_out_samples(state_->swr.get(), static_cast<int>(clamped));
    return bound < 0 ? 0 : static_cast<std::size_t>(bound);
}

std::size_t PCMConverter::convert(const float* const* input, std::size_t frames, float* const* output,
                                  std::size_t capacity) {
    return state_->run(input, frames, output, capacity);
}

std::size_t PCMConverter::convert(const float* const* input, std::size_t frames, std::int16_t* output,
                                  std::size_t capacity) {
    // Scratch takes the place of the caller's output so the resampler still writes planar float;
    // interleave gets the same capacity so it finds each channel's block.
    float* const* scratch = state_->scratchFor(capacity);
    const std::size_t produced = state_->run(input, frames, scratch, capacity);
    state_->interleave(produced, capacity, output);
    return produced;
}

PCMBuffer PCMConverter::convert(const PCMBuffer& input) {
    if (input.channelCount() != state_->inputChannels) {
        throw MediaError(MediaError::Code::invalidArgument,
                         "converter expects " + std::to_string(state_->inputChannels) + " channels, buffer has " +
                             std::to_string(input.channelCount()));
    }
    // The capacity comes from outputCapacity for this block's length, and the frame length is set
    // to what convert actually wrote.
    PCMBuffer output(state_->outputChannels, outputCapacity(input.frameLength()), state_->outputRate);
    output.setFrameLength(convert(input.channels(), input.frameLength(), output.channels(), output.frameCapacity()));
    return output;
}

std::size_t PCMConverter::flush(float* const* output, std::size_t capacity) { return state_->drain(output, capacity); }

std::size_t PCMConverter::flush(std::int16_t* output, std::size_t capacity) {
    float* const* scratch = state_->scratchFor(capacity);
    const std::size_t produced = state_->drain(scratch, capacity);
    state_->interleave(produced, capacity, output);
    return produced;
}

PCMBuffer PCMConverter::flush() {
    // outputCapacity(0) sizes the buffer for the frames the context still holds.
    PCMBuffer output(state_->outputChannels, outputCapacity(0), state_->outputRate);
    output.setFrameLength(flush(output.channels(), output.frameCapacity()));
    return output;
}

// Reopens at once with the stored settings, dropping filter history and buffered output and
// clearing flushed.
void PCMConverter::reset() { state_->open(); }

}  // namespace platform
