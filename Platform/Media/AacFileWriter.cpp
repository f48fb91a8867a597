#include "Platform/Media/AacFileWriter.hpp"

#include "Platform/Media/FFmpegText.hpp"
#include "Platform/Media/MediaError.hpp"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace platform {

using media_detail::ffmpegErrorText;

struct AacFileWriter::State {
    AacFileSettings settings;
    std::string path;
    AVFormatContext* format = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;  // the encoder frame being filled
    AVPacket* packet = nullptr;
    int frameSize = 0;         // samples per encoder frame
    int filled = 0;            // samples already in `frame`
    std::int64_t nextPts = 0;  // in samples
    std::uint64_t written = 0;
    bool headerWritten = false;
    bool closed = false;

    ~State() { release(); }

    void release() noexcept {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
        if (format != nullptr) {
            if (format->pb != nullptr) {
                avio_closep(&format->pb);
            }
            avformat_free_context(format);
            format = nullptr;
        }
    }

    [[noreturn]] void fail(MediaError::Code code, const std::string& what, int status) const {
        throw MediaError(code, what + " " + path + ": " + ffmpegErrorText(status));
    }

    void open(const std::filesystem::path& target) {
        path = target.string();
        if (settings.sampleRate < 1 || settings.channelCount < 1 || settings.channelCount > 8 || settings.bitRate < 1) {
            throw MediaError(MediaError::Code::invalidArgument, "unusable AAC settings for " + path);
        }
        // The file protocol by name, so that no part of the path is taken for
        // another protocol ("a:b.m4a").
        const std::string url = "file:" + path;
        int status = avformat_alloc_output_context2(&format, nullptr, "ipod", url.c_str());
        if (status < 0 || format == nullptr) {
            fail(MediaError::Code::unsupported, "no MPEG-4 audio muxer for", status);
        }
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (codec == nullptr) {
            throw MediaError(MediaError::Code::unsupported, "no AAC encoder available");
        }
        stream = avformat_new_stream(format, nullptr);
        encoder = avcodec_alloc_context3(codec);
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (stream == nullptr || encoder == nullptr || frame == nullptr || packet == nullptr) {
            throw MediaError(MediaError::Code::encodeFailed, "out of memory setting up the AAC encoder for " + path);
        }
        encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder->sample_rate = settings.sampleRate;
        av_channel_layout_default(&encoder->ch_layout, settings.channelCount);
        encoder->bit_rate = settings.bitRate;
        encoder->profile = FF_PROFILE_AAC_LOW;
        encoder->time_base = AVRational{1, settings.sampleRate};
        if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
            encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        // No perceptual noise substitution: its bands decode as random noise
        // whose values depend on the decoder's history, so the same range of
        // a file would read differently after a seek. Coding them costs a few
        // bits and keeps every read of the file identical.
        AVDictionary* options = nullptr;
        av_dict_set(&options, "aac_pns", "0", 0);
        status = avcodec_open2(encoder, codec, &options);
        av_dict_free(&options);
        if (status < 0) {
            fail(MediaError::Code::unsupported, "could not open the AAC encoder for", status);
        }
        status = avcodec_parameters_from_context(stream->codecpar, encoder);
        if (status < 0) {
            fail(MediaError::Code::encodeFailed, "could not set the stream parameters of", status);
        }
        stream->time_base = encoder->time_base;
        frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;

        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = settings.sampleRate;
        frame->nb_samples = frameSize;
        status = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
        if (status >= 0) {
            status = av_frame_get_buffer(frame, 0);
        }
        if (status < 0) {
            fail(MediaError::Code::encodeFailed, "could not allocate an encoder frame for", status);
        }

        status = avio_open(&format->pb, url.c_str(), AVIO_FLAG_WRITE);
        if (status < 0) {
            fail(MediaError::Code::openFailed, "could not create", status);
        }
        // The edit list's durations are in the movie's time scale; at the
        // default of 1000 per second a track would end on a whole millisecond.
        AVDictionary* muxerOptions = nullptr;
        av_dict_set_int(&muxerOptions, "movie_timescale", settings.sampleRate, 0);
        status = avformat_write_header(format, &muxerOptions);
        av_dict_free(&muxerOptions);
        if (status < 0) {
            fail(MediaError::Code::encodeFailed, "could not write the header of", status);
        }
        headerWritten = true;
    }

    void drainPackets() {
        for (;;) {
            int status = avcodec_receive_packet(encoder, packet);
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
                return;
            }
            if (status < 0) {
                fail(MediaError::Code::encodeFailed, "AAC encoding failed for", status);
            }
            // The encoder rounds the last frame up; end the track on the last
            // sample handed over, so that the container's edit list (and with
            // it every reader) gives exactly the frames written.
            if (packet->pts != AV_NOPTS_VALUE && packet->duration > 0 &&
                packet->pts + packet->duration > static_cast<std::int64_t>(written)) {
                packet->duration = std::max<std::int64_t>(static_cast<std::int64_t>(written) - packet->pts, 1);
            }
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            status = av_write_frame(format, packet);
            av_packet_unref(packet);
            if (status < 0) {
                fail(MediaError::Code::encodeFailed, "could not write to", status);
            }
            if (format->pb != nullptr && format->pb->error < 0) {
                fail(MediaError::Code::encodeFailed, "could not write to", format->pb->error);
            }
        }
    }

    void sendFrame(int samples) {
        frame->nb_samples = samples;
        frame->pts = nextPts;
        nextPts += samples;
        int status = avcodec_send_frame(encoder, frame);
        if (status < 0) {
            fail(MediaError::Code::encodeFailed, "AAC encoding failed for", status);
        }
        drainPackets();
        // The encoder may keep a reference to the frame's buffers; take fresh
        // ones before the next fill.
        status = av_frame_make_writable(frame);
        if (status < 0) {
            fail(MediaError::Code::encodeFailed, "could not allocate an encoder frame for", status);
        }
        frame->nb_samples = frameSize;
        filled = 0;
    }

    void append(const float* const* channels, std::size_t frames) {
        if (closed) {
            throw MediaError(MediaError::Code::invalidArgument, "AAC file " + path + " is already closed");
        }
        std::size_t offset = 0;
        while (offset < frames) {
            const auto take = std::min<std::size_t>(frames - offset, static_cast<std::size_t>(frameSize - filled));
            for (int c = 0; c < settings.channelCount; ++c) {
                auto* target = reinterpret_cast<float*>(frame->extended_data[c]) + filled;
                std::memcpy(target, channels[c] + offset, take * sizeof(float));
            }
            filled += static_cast<int>(take);
            offset += take;
            written += take;
            if (filled == frameSize) {
                sendFrame(frameSize);
            }
        }
    }

    void finish() {
        if (closed) {
            return;
        }
        closed = true;
        try {
            if (filled > 0) {
                // The encoder takes a short last frame; the container's edit
                // list then ends the track on the last real sample.
                sendFrame(filled);
            }
            int status = avcodec_send_frame(encoder, nullptr);
            if (status < 0 && status != AVERROR_EOF) {
                fail(MediaError::Code::encodeFailed, "AAC encoding failed for", status);
            }
            drainPackets();
            status = av_write_trailer(format);
            if (status < 0) {
                fail(MediaError::Code::encodeFailed, "could not finish", status);
            }
            status = format->pb->error;
            if (status < 0) {
                fail(MediaError::Code::encodeFailed, "could not write to", status);
            }
            status = avio_closep(&format->pb);
            if (status < 0) {
                fail(MediaError::Code::encodeFailed, "could not close", status);
            }
        } catch (...) {
            release();
            throw;
        }
        release();
    }
};

AacFileWriter::AacFileWriter(const std::filesystem::path& path, AacFileSettings settings)
    : state_(std::make_unique<State>()) {
    state_->settings = settings;
    media_detail::quietFFmpegLogging();
    state_->open(path);
}

AacFileWriter::~AacFileWriter() {
    if (state_ != nullptr && !state_->closed && state_->headerWritten) {
        try {
            state_->finish();
        } catch (const MediaError&) {
            // Releasing an unclosed writer completes the file on a best-effort
            // basis; callers that need to know call close().
        }
    }
}

AacFileWriter::AacFileWriter(AacFileWriter&&) noexcept = default;
AacFileWriter& AacFileWriter::operator=(AacFileWriter&& other) noexcept {
    if (this != &other) {
        if (state_ != nullptr && !state_->closed && state_->headerWritten) {
            try {
                state_->finish();
            } catch (const MediaError&) {}
        }
        state_ = std::move(other.state_);
    }
    return *this;
}

const AacFileSettings& AacFileWriter::settings() const noexcept { return state_->settings; }

std::uint64_t AacFileWriter::framesWritten() const noexcept { return state_->written; }

void AacFileWriter::write(const float* const* channels, std::size_t frames) { state_->append(channels, frames); }

void AacFileWriter::write(const PCMBuffer& buffer) {
    if (buffer.channelCount() != state_->settings.channelCount) {
        throw MediaError(MediaError::Code::invalidArgument,
                         "AAC file " + state_->path + " takes " + std::to_string(state_->settings.channelCount) +
                             " channels, buffer has " + std::to_string(buffer.channelCount()));
    }
    state_->append(buffer.channels(), buffer.frameLength());
}

void AacFileWriter::close() { state_->finish(); }

}  // namespace platform
