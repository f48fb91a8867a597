/*
 * Opens a local audio file with FFmpeg, picks its best audio stream and decodes it on request into
 * planar float samples, with an exact length in frames and frame-accurate seeking. `State` owns
 * every FFmpeg object. `open` sets up the stream, decoder, time base, start time, preroll and
 * length. The length comes from the container's stated duration where that is exact, otherwise
 * from summing packet durations, and otherwise from decoding the file once. `read` pulls frames
 * through `decodeFrame`, drops samples before `position`, fills timestamp holes with silence and
 * converts with `toFloat`. `seek` either lets `read` decode forward, or moves the demuxer back by
 * a preroll that widens while the demuxer lands after the target. The public methods forward to
 * `State`.
 */
#include "Platform/Media/AudioFileReader.hpp"

#include "Platform/Media/FFmpegText.hpp"
#include "Platform/Media/MediaError.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

namespace platform {

using media_detail::ffmpegErrorText;

namespace {

// Frames decoded before a seek target and thrown away. Lossy codecs need
// history before a frame decodes right: AAC one packet of overlap, MP3 its
// bit reservoir of up to a few frames. PCM decodes from any packet.
constexpr std::int64_t lossyPreroll = 8192;

// A forward seek closer than this decodes on instead of asking the demuxer.
constexpr std::uint64_t decodeAheadLimit = 65536;

// Converts one channel of a decoded frame into floats with the usual scale
// of each integer width.
void toFloat(const AVFrame* frame, int channel, int channels, int offset, int count, float* out) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    // Planar formats keep each channel in its own plane, read with step 1. Packed formats
    // interleave the channels, so they step by `channels` and start at offset·channels+channel:
    // packed stereo, channel 1, offset 10 starts at sample 21 and steps by 2.
    const int stride = planar ? 1 : channels;
    const std::uint8_t* base = planar ? frame->extended_data[channel] : frame->extended_data[0];
    const std::size_t first = planar ? static_cast<std::size_t>(offset)
                                     : static_cast<std::size_t>(offset) * static_cast<std::size_t>(channels) +
                                           static_cast<std::size_t>(channel);
    // Planar formats are folded onto their packed equivalent, so one case serves both layouts; the
    // layout is already handled by `base`, `first` and `stride`.
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: {
            const auto* in = base + first;
            // U8 is unsigned with 128 as silence: 0 maps to −1.0 and 255 to 0.9921875.
            for (int i = 0; i < count; ++i) out[i] = (static_cast<float>(in[i * stride]) - 128.0f) * (1.0f / 128.0f);
            break;
        }
        case AV_SAMPLE_FMT_S16: {
            const auto* in = reinterpret_cast<const std::int16_t*>(base) + first;
            // −32768 maps to exactly −1.0, and 32767 maps to just below 1.0.
            for (int i = 0; i < count; ++i) out[i] = static_cast<float>(in[i * stride]) * (1.0f / 32768.0f);
            break;
        }
        case AV_SAMPLE_FMT_S32: {
            const auto* in = reinterpret_cast<const std::int32_t*>(base) + first;
            // The product is formed in double and rounded to float once, because float cannot hold
            // every 32-bit integer exactly.
            for (int i = 0; i < count; ++i)
                out[i] = static_cast<float>(static_cast<double>(in[i * stride]) * (1.0 / 2147483648.0));
            break;
        }
        case AV_SAMPLE_FMT_S64: {
            const auto* in = reinterpret_cast<const std::int64_t*>(base) + first;
            for (int i = 0; i < count; ++i)
                out[i] = static_cast<float>(static_cast<double>(in[i * stride]) * (1.0 / 9223372036854775808.0));
            break;
        }
        case AV_SAMPLE_FMT_FLT: {
            const auto* in = reinterpret_cast<const float*>(base) + first;
            if (stride == 1) {
                // Planar float is already in the output layout, so it is copied whole.
                std::memcpy(out, in, static_cast<std::size_t>(count) * sizeof(float));
            } else {
                for (int i = 0; i < count; ++i) out[i] = in[i * stride];
            }
            break;
        }
        case AV_SAMPLE_FMT_DBL: {
            const auto* in = reinterpret_cast<const double*>(base) + first;
            for (int i = 0; i < count; ++i) out[i] = static_cast<float>(in[i * stride]);
            break;
        }
        default:
            // Any sample format not handled above reads as silence rather than failing.
            std::fill(out, out + count, 0.0f);
            break;
    }
}

}  // namespace

struct AudioFileReader::State {
    std::string path;
    // The raw FFmpeg objects are owned here and released only by the destructor.
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    AVRational timeBase{1, 1};
    // Subtracted from each timestamp so that the stream's first presented sample is file frame 0.
    std::int64_t startPts = 0;  // presentation time of frame 0, stream time base
    int channels = 0;
    int rate = 0;
    std::uint64_t length = 0;
    // Frames decoded and thrown away before a seek target; 0 for PCM codecs.
    std::int64_t preroll = 0;

    // Read state. `frame` holds the current decoded frame; `frameOffset`
    // samples of it are used up; `frameIndex` is the file position of its
    // first sample.
    std::uint64_t position = 0;
    // Signed because it is derived from timestamps, which can lie before `startPts` (priming),
    // giving negative indices.
    std::int64_t frameIndex = 0;
    int frameOffset = 0;
    int frameSamples = 0;
    // Places frames one after another when no timestamp is used, so small timestamp jitter between
    // frames makes neither holes nor overlaps.
    std::int64_t nextIndex = 0;  // position of the next decoded sample
    // Set after each seek, so that only the first decoded frame takes its place from its
    // timestamp.
    bool placeByTimestamp = false;
    // The null drain packet has gone to the decoder, so a later EAGAIN means no frame remains.
    bool sentFlush = false;
    bool finished = false;

    // FFmpeg's free functions take the pointer's address, null it and accept null, so a `State`
    // whose `open` threw part-way is released too.
    ~State() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }

    [[noreturn]] void fail(MediaError::Code code, const std::string& what, int status) const {
        throw MediaError(code, what + " " + path + ": " + ffmpegErrorText(status));
    }

    void open(const std::filesystem::path& file) {
        path = file.string();
        // The `file:` prefix stops a path containing a colon from being taken as another
        // protocol's URL.
        const std::string url = "file:" + path;
        AVDictionary* options = nullptr;
        // Only local files: a playlist or reference file must not make the
        // demuxer fetch anything over the network.
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        int status = avformat_open_input(&format, url.c_str(), nullptr, &options);
        // `avformat_open_input` hands back the options it did not use, so the dictionary is freed
        // whether or not opening succeeded.
        av_dict_free(&options);
        if (status < 0) {
            fail(MediaError::Code::openFailed, "could not open", status);
        }
        status = avformat_find_stream_info(format, nullptr);
        if (status < 0) {
            fail(MediaError::Code::openFailed, "could not read the stream information of", status);
        }
        const AVCodec* codec = nullptr;
        // Also hands back the decoder for the chosen stream in `codec`.
        streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (streamIndex < 0 || codec == nullptr) {
            throw MediaError(MediaError::Code::unsupported, "no decodable audio stream in " + path);
        }
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            // Discarding every other stream keeps the demuxer from delivering their packets.
            format->streams[i]->discard = static_cast<int>(i) == streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        }
        AVStream* stream = format->streams[streamIndex];
        decoder = avcodec_alloc_context3(codec);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (decoder == nullptr || packet == nullptr || frame == nullptr) {
            throw MediaError(MediaError::Code::openFailed, "out of memory opening " + path);
        }
        status = avcodec_parameters_to_context(decoder, stream->codecpar);
        if (status >= 0) {
            // Tells the decoder which time base its packets' timestamps use.
            decoder->pkt_timebase = stream->time_base;
            status = avcodec_open2(decoder, codec, nullptr);
        }
        if (status < 0) {
            fail(MediaError::Code::unsupported, "could not open the decoder for", status);
        }
        channels = decoder->ch_layout.nb_channels;
        rate = decoder->sample_rate;
        if (channels < 1 || rate < 1) {
            throw MediaError(MediaError::Code::unsupported, "no channel count or sample rate in " + path);
        }
        timeBase = stream->time_base;
        startPts = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        // A bits-per-sample value greater than zero marks fixed-width codecs such as PCM, which
        // need no preroll; all other codecs get `lossyPreroll`, raised to the codec's own
        // `seek_preroll` where that is larger.
        preroll = av_get_bits_per_sample(stream->codecpar->codec_id) > 0 ? 0 : lossyPreroll;
        if (stream->codecpar->seek_preroll > preroll) {
            preroll = stream->codecpar->seek_preroll;
        }

        if (statesExactLength(stream)) {
            // Rounds the duration to the nearest frame. For example, time base 1/1000, duration
            // 1500 and rate 16000 give 24000 frames.
            length = static_cast<std::uint64_t>(
                av_rescale_q_rnd(stream->duration, timeBase, AVRational{1, rate},
                                 static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX)));
        } else {
            length = countByDemuxing();
        }
    }

    // Containers whose stated duration is the exact number of presented
    // frames: MPEG-4 (its edit list trims priming and padding), the PCM
    // containers, FLAC (its stream header) and Ogg (granule positions).
    // MP3, ADTS and others state the frames of whole packets or an estimate.
    bool statesExactLength(const AVStream* stream) const {
        // An unknown or non-positive duration, or one estimated from the bit rate, is never
        // trusted, whatever the container.
        if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0 ||
            format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) {
            return false;
        }
        // Matched against demuxer names; the MPEG-4 demuxer's name is that whole comma-separated
        // string.
        const std::string name = format->iformat->name;
        for (const char* exact : {"mov,mp4,m4a,3gp,3g2,mj2", "wav", "w64", "aiff", "caf", "flac", "ogg"}) {
            if (name == exact) {
                return true;
            }
        }
        return false;
    }

    // Sums the packets' durations less the priming and padding that the
    // demuxer marks on them, without decoding; falls back to decoding when a
    // packet carries no duration.
    std::uint64_t countByDemuxing() {
        std::int64_t total = 0;
        std::int64_t skipped = 0;
        bool complete = true;
        for (;;) {
            const int status = av_read_frame(format, packet);
            if (status == AVERROR_EOF) {
                break;
            }
            if (status < 0) {
                fail(MediaError::Code::decodeFailed, "could not read", status);
            }
            if (packet->stream_index == streamIndex) {
                // A single packet without a duration makes the sum unusable, so counting falls
                // back to decoding. The packet is released here because the `break` skips the
                // release at the end of the loop.
                if (packet->duration <= 0) {
                    complete = false;
                    av_packet_unref(packet);
                    break;
                }
                // Each packet's duration is rescaled to frames separately, so any rounding happens
                // per packet.
                total += av_rescale_q(packet->duration, timeBase, AVRational{1, rate});
                std::size_t size = 0;
                const std::uint8_t* skip = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
                // The side data holds two 32-bit little-endian counts, samples to skip at the
                // start and then at the end; reading byte by byte keeps this independent of host
                // byte order. A start skip of 1024 and an end skip of 300 take 1324 off the total.
                if (skip != nullptr && size >= 8) {
                    const auto le32 = [](const std::uint8_t* p) {
                        return static_cast<std::int64_t>(
                            static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
                    };
                    // The start skip may span several packets.
                    skipped += le32(skip) + le32(skip + 4);
                }
            }
            av_packet_unref(packet);
        }
        // Demuxing has consumed the file, so it must be rewound before either reading or the
        // fallback count.
        rewind();
        // Skips larger than the summed durations clamp the length to 0.
        return complete ? static_cast<std::uint64_t>(std::max<std::int64_t>(total - skipped, 0)) : countByDecoding();
    }

    // The exact length of a file whose container does not state it: decode it
    // once, then start again from the beginning.
    std::uint64_t countByDecoding() {
        length = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t total = 0;
        // Runs until `decodeFrame` reports the end, summing every decoded frame's sample count.
        while (decodeFrame()) {
            total += static_cast<std::uint64_t>(frameSamples);
        }
        rewind();
        return total;
    }

    void rewind() {
        // Seek before the start: a seek to the start time itself lands after
        // packets that only prime the decoder (the MPEG-4 edit list's priming
        // frame), and the first frames would then decode without history.
        const std::int64_t before =
            startPts - av_rescale_q(std::max<std::int64_t>(preroll, rate), AVRational{1, rate}, timeBase);
        // Aims one second or one preroll before the start, whichever is longer: at 16000 Hz with
        // an 8192-frame preroll, that is 16000 frames before `startPts`. A demuxer that refuses
        // the seek gets a second try with a range that ends at `startPts`.
        int status = av_seek_frame(format, streamIndex, before, AVSEEK_FLAG_BACKWARD);
        if (status < 0) {
            status = avformat_seek_file(format, streamIndex, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::min(), startPts, 0);
        }
        if (status < 0) {
            fail(MediaError::Code::decodeFailed, "could not seek in", status);
        }
        // Flushing drops any frames still held from before the seek.
        avcodec_flush_buffers(decoder);
        resetReadState(0);
        // Containers differ in whether the priming skip applies again after a
        // seek; the first frame's timestamp says where it lies.
        placeByTimestamp = true;
    }

    void resetReadState(std::uint64_t target) {
        av_frame_unref(frame);
        position = target;
        frameIndex = 0;
        frameOffset = 0;
        frameSamples = 0;
        nextIndex = 0;
        sentFlush = false;
        finished = false;
    }

    // Decodes the next frame into `frame`; false at the end of the stream.
    bool decodeFrame() {
        // Tries to receive a frame first. EAGAIN means the decoder wants another packet. At the
        // demuxer's end, one null packet is sent so the decoder drains its last frames; once
        // draining, EAGAIN or EOF ends the stream.
        for (;;) {
            int status = avcodec_receive_frame(decoder, frame);
            if (status == 0) {
                frameSamples = frame->nb_samples;
                frameOffset = 0;
                std::int64_t index = nextIndex;
                const std::int64_t pts = frame->best_effort_timestamp;
                if (placeByTimestamp && pts != AV_NOPTS_VALUE) {
                    index = av_rescale_q_rnd(pts - startPts, timeBase, AVRational{1, rate},
                                             static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
                    placeByTimestamp = false;
                }
                frameIndex = index;
                nextIndex = index + frameSamples;
                // A frame without samples still advances nothing and is skipped, but it has
                // already used up `placeByTimestamp`.
                if (frameSamples <= 0) {
                    continue;
                }
                return true;
            }
            if (status == AVERROR_EOF) {
                finished = true;
                frameSamples = 0;
                return false;
            }
            if (status != AVERROR(EAGAIN)) {
                fail(MediaError::Code::decodeFailed, "could not decode", status);
            }
            if (sentFlush) {
                finished = true;
                frameSamples = 0;
                return false;
            }
            status = av_read_frame(format, packet);
            if (status == AVERROR_EOF) {
                sentFlush = true;
                status = avcodec_send_packet(decoder, nullptr);
                // EOF from sending the null packet means the decoder is already draining, which is
                // not an error.
                if (status < 0 && status != AVERROR_EOF) {
                    fail(MediaError::Code::decodeFailed, "could not decode", status);
                }
                continue;
            }
            if (status < 0) {
                fail(MediaError::Code::decodeFailed, "could not read", status);
            }
            if (packet->stream_index != streamIndex) {
                av_packet_unref(packet);
                continue;
            }
            status = avcodec_send_packet(decoder, packet);
            av_packet_unref(packet);
            if (status < 0 && status != AVERROR(EAGAIN)) {
                fail(MediaError::Code::decodeFailed, "could not decode", status);
            }
        }
    }

    // Moves the decoder so that its next samples start at `position`.
    void reposition(std::int64_t extraPreroll) {
        // Seeks `preroll + extraPreroll` frames before `position`, keeping `position` as the
        // target so `read` drops everything before it. Position 100000 with preroll 8192 seeks to
        // frame 91808. When that start is frame 0, or the seek fails, it rewinds to the start
        // instead.
        const std::int64_t target = static_cast<std::int64_t>(position);
        const std::int64_t start = std::max<std::int64_t>(target - preroll - extraPreroll, 0);
        if (start == 0) {
            rewind();
            position = static_cast<std::uint64_t>(target);
            return;
        }
        const std::int64_t ts = startPts + av_rescale_q(start, AVRational{1, rate}, timeBase);
        int status = av_seek_frame(format, streamIndex, ts, AVSEEK_FLAG_BACKWARD);
        if (status < 0) {
            rewind();
            position = static_cast<std::uint64_t>(target);
            return;
        }
        avcodec_flush_buffers(decoder);
        resetReadState(static_cast<std::uint64_t>(target));
        // The first frame after this seek sets `frameIndex` from its timestamp, since the seek's
        // landing point is not known exactly.
        placeByTimestamp = true;
    }

    void seek(std::uint64_t target) {
        // A target beyond the end is clamped to `length`.
        target = std::min(target, length);
        const auto current = static_cast<std::int64_t>(position);
        const auto wanted = static_cast<std::int64_t>(target);
        const bool decodedAhead = frameSamples > 0 && !finished;
        // A short forward seek while a frame is held costs only decoding: from 10000 to 50000,
        // `read` decodes on and drops 40000 frames.
        if (decodedAhead && wanted >= current && static_cast<std::uint64_t>(wanted - current) <= decodeAheadLimit) {
            position = target;  // the next read decodes on and drops the frames in between
            return;
        }
        position = target;
        if (target == length) {
            return;  // nothing left to read; a later backward seek repositions
        }
        reposition(0);
        // If the demuxer landed after the target (imprecise index), step back
        // further; the last resort decodes from the start.
        std::int64_t extra = preroll > 0 ? preroll : 4096;
        while (true) {
            if (!decodeFrame()) {
                return;
            }
            // A first frame at or before the target is kept in `frame`; `read` drops its samples
            // up to the target.
            if (frameIndex <= wanted) {
                return;
            }
            // Once the widened preroll would reach back past frame 0, decoding from the start is
            // the only choice left.
            if (static_cast<std::uint64_t>(wanted) < static_cast<std::uint64_t>(extra)) {
                rewind();
                position = target;
                return;
            }
            // The extra preroll grows fourfold per retry: with preroll 8192, the retries seek
            // 40960 and then 139264 frames before the target.
            extra *= 4;
            reposition(extra);
        }
    }

    // Each pass handles one of three cases for the held frame: drop samples before `position`,
    // fill a timestamp gap with zeros, or convert samples. Once the frame is used up, the next one
    // is decoded. `length` bounds every step, so decoded padding past the end never reaches the
    // output.
    std::size_t read(float* const* out, std::size_t frames) {
        std::size_t done = 0;
        while (done < frames && position < length) {
            if (frameSamples > 0 && frameOffset < frameSamples) {
                const std::int64_t at = frameIndex + frameOffset;
                const auto wanted = static_cast<std::int64_t>(position);
                if (at < wanted) {
                    // Before the target: drop.
                    const std::int64_t drop = std::min<std::int64_t>(wanted - at, frameSamples - frameOffset);
                    frameOffset += static_cast<int>(drop);
                    continue;
                }
                if (at > wanted) {
                    // A hole in the stream's timestamps: it reads as silence.
                    const auto gap = static_cast<std::size_t>(std::min<std::int64_t>(
                        at - wanted,
                        static_cast<std::int64_t>(std::min<std::uint64_t>(frames - done, length - position))));
                    for (int c = 0; c < channels; ++c) {
                        std::fill(out[c] + done, out[c] + done + gap, 0.0f);
                    }
                    done += gap;
                    position += gap;
                    continue;
                }
                const std::uint64_t available = static_cast<std::uint64_t>(frameSamples - frameOffset);
                const auto take = static_cast<int>(
                    std::min<std::uint64_t>({available, static_cast<std::uint64_t>(frames - done), length - position}));
                for (int c = 0; c < channels; ++c) {
                    toFloat(frame, c, channels, frameOffset, take, out[c] + done);
                }
                frameOffset += take;
                done += static_cast<std::size_t>(take);
                position += static_cast<std::uint64_t>(take);
                continue;
            }
            // When the stream ends before `length`, the loop stops and returns a short count.
            if (finished || !decodeFrame()) {
                break;
            }
        }
        // Fewer than `frames` only at the end of the file or of the decoded stream; 0 when nothing
        // is left.
        return done;
    }
};

AudioFileReader::AudioFileReader(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
    media_detail::quietFFmpegLogging();
    state_->open(path);
}

AudioFileReader::~AudioFileReader() = default;
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;

int AudioFileReader::channelCount() const noexcept { return state_->channels; }
double AudioFileReader::sampleRate() const noexcept { return state_->rate; }
std::uint64_t AudioFileReader::length() const noexcept { return state_->length; }
std::uint64_t AudioFileReader::position() const noexcept { return state_->position; }

std::string AudioFileReader::codecName() const { return avcodec_get_name(state_->decoder->codec_id); }

std::string AudioFileReader::containerName() const { return state_->format->iformat->name; }

void AudioFileReader::seek(std::uint64_t frame) { state_->seek(frame); }

std::size_t AudioFileReader::read(float* const* channels, std::size_t frames) { return state_->read(channels, frames); }

std::size_t AudioFileReader::read(PCMBuffer& buffer, std::size_t frames) {
    // The channel count must match the file's exactly; a mismatch throws before anything is read.
    if (buffer.channelCount() != state_->channels) {
        throw MediaError(MediaError::Code::invalidArgument, state_->path + " has " + std::to_string(state_->channels) +
                                                                " channels, buffer has " +
                                                                std::to_string(buffer.channelCount()));
    }
    // The request is capped at the buffer's capacity, and the frame length then records what was
    // actually read, which is shorter at the end of the file.
    const std::size_t got = state_->read(buffer.channels(), std::min(frames, buffer.frameCapacity()));
    buffer.setFrameLength(got);
    return got;
}

PCMBuffer AudioFileReader::read(std::size_t frames) {
    // A fresh buffer with room for `frames` frames; its frame length tells how many were filled.
    PCMBuffer buffer(state_->channels, frames, state_->rate);
    read(buffer, frames);
    return buffer;
}

}  // namespace platform
