#include "Platform/Media/AacFileWriter.hpp"

#include "Platform/Media/FFmpegText.hpp"
#include "Platform/Media/MediaError.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace platform {

using media_detail::ffmpegErrorText;

namespace {

[[noreturn]] void failOn(MediaError::Code code, const std::string& what, const std::string& path, int status) {
    throw MediaError(code, what + " " + path + ": " + ffmpegErrorText(status));
}

std::atomic<bool> packetsInMemory{false};
std::atomic<media_detail::WriteFaultHook> writeFaultHook{nullptr};
std::atomic<media_detail::UnnamedFileFaultHook> unnamedFileFaultHook{nullptr};

// A write that failed for want of room, which another way of encoding that
// needs less of it may still find.
bool outOfRoom(int error) { return error == ENOSPC || error == EDQUOT; }

// Sets up and opens an encoder the way every file of ours is encoded.
void openEncoder(AVCodecContext* encoder, const AVCodec* codec, const AacFileSettings& settings, bool globalHeader,
                 const std::string& path) {
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = settings.sampleRate;
    av_channel_layout_default(&encoder->ch_layout, settings.channelCount);
    encoder->bit_rate = settings.bitRate;
    encoder->profile = FF_PROFILE_AAC_LOW;
    encoder->time_base = AVRational{1, settings.sampleRate};
    if (globalHeader) {
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    // No perceptual noise substitution: its bands decode as random noise
    // whose values depend on the decoder's history, so the same range of
    // a file would read differently after a seek. Coding them costs a few
    // bits and keeps every read of the file identical.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "aac_pns", "0", 0);
    const int status = avcodec_open2(encoder, codec, &options);
    av_dict_free(&options);
    if (status < 0) {
        failOn(MediaError::Code::unsupported, "could not open the AAC encoder for", path, status);
    }
}

// An encoder frame of the encoder's size and layout, with buffers.
void allocateFrame(AVFrame* frame, const AVCodecContext* encoder, int frameSize, const std::string& path) {
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = encoder->sample_rate;
    frame->nb_samples = frameSize;
    int status = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    if (status >= 0) {
        status = av_frame_get_buffer(frame, 0);
    }
    if (status < 0) {
        failOn(MediaError::Code::encodeFailed, "could not allocate an encoder frame for", path, status);
    }
}

}  // namespace

namespace media_detail {

// The muxer and encoder of one file: the writer's state, and the output into
// which encodeAacFile joins the packets of its pieces.
struct AacOutput {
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
    int failure = 0;  // the FFmpeg status that failed the file, 0 while none has
    bool headerWritten = false;
    bool closed = false;

    AacOutput() = default;
    AacOutput(const AacOutput&) = delete;
    AacOutput& operator=(const AacOutput&) = delete;
    ~AacOutput() { release(); }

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

    [[noreturn]] void fail(MediaError::Code code, const std::string& what, int status) {
        if (failure == 0) {
            failure = status;
        }
        failOn(code, what, path, status);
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
        openEncoder(encoder, codec, settings, (format->oformat->flags & AVFMT_GLOBALHEADER) != 0, path);
        status = avcodec_parameters_from_context(stream->codecpar, encoder);
        if (status < 0) {
            fail(MediaError::Code::encodeFailed, "could not set the stream parameters of", status);
        }
        stream->time_base = encoder->time_base;
        frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;
        allocateFrame(frame, encoder, frameSize, path);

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
            writePacket(packet);
        }
    }

    // Writes one packet of this file's encoder or of an encoder set up the
    // same way, and takes its content.
    void writePacket(AVPacket* encoded) {
        // The encoder rounds the last frame up; end the track on the last
        // sample handed over, so that the container's edit list (and with
        // it every reader) gives exactly the frames written.
        if (encoded->pts != AV_NOPTS_VALUE && encoded->duration > 0 &&
            encoded->pts + encoded->duration > static_cast<std::int64_t>(written)) {
            encoded->duration = std::max<std::int64_t>(static_cast<std::int64_t>(written) - encoded->pts, 1);
        }
        av_packet_rescale_ts(encoded, encoder->time_base, stream->time_base);
        encoded->stream_index = stream->index;
        if (const auto hook = writeFaultHook.load(std::memory_order_relaxed)) {
            const std::int64_t at = format->pb != nullptr ? avio_tell(format->pb) : 0;
            if (const int error = hook(true, static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0)),
                                       static_cast<std::size_t>(encoded->size))) {
                av_packet_unref(encoded);
                fail(MediaError::Code::encodeFailed, "could not write to", AVERROR(error));
            }
        }
        const int status = av_write_frame(format, encoded);
        av_packet_unref(encoded);
        if (status < 0) {
            fail(MediaError::Code::encodeFailed, "could not write to", status);
        }
        if (format->pb != nullptr && format->pb->error < 0) {
            fail(MediaError::Code::encodeFailed, "could not write to", format->pb->error);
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

}  // namespace media_detail

namespace {

using media_detail::AacOutput;

struct PacketFree {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
using PacketPointer = std::unique_ptr<AVPacket, PacketFree>;

std::atomic<std::uint64_t> bytesReserved{0};

// An open file descriptor, closed with its owner.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A piece's packets found no room in their file: the file is encoded again
// in one pass, which needs none beside the output.
struct NoRoom {};

// Consecutive packets of a piece, by their place in the file's packet
// order (packet i presents the frames from (i − 1) × frame size on, packet 0
// being the encoder's priming), their bytes in one block: the encoder's own
// packet objects would each hold several times their few hundred bytes.
// A run made beside the output keeps the bytes in an unnamed file there,
// gathered in a small block and written out as it fills: the pieces waiting
// for the joining hold a quarter of an hour of packets each, several
// megabytes, which would otherwise all sit in memory at once.
class PacketRun {
public:
    PacketRun() = default;

    // A run whose bytes go into an unnamed file in `folder`, or stay in
    // memory where the file system offers none.
    static PacketRun beside(const std::filesystem::path& folder) {
        PacketRun run;
        run.folder_ = folder.empty() ? std::string(".") : folder.string();
        if (packetsInMemory.load(std::memory_order_relaxed)) {
            return run;
        }
        if (const auto hook = unnamedFileFaultHook.load(std::memory_order_relaxed); hook != nullptr && hook() != 0) {
            return run;
        }
        run.file_ = Descriptor(::open(run.folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        return run;
    }

    bool inFile() const noexcept { return file_.get() >= 0; }

    bool empty() const noexcept { return entries_.empty(); }
    std::int64_t first() const noexcept { return first_; }
    std::int64_t end() const noexcept { return first_ + static_cast<std::int64_t>(entries_.size()); }
    bool contains(std::int64_t index) const noexcept { return index >= first_ && index < end(); }

    // Room for `packets` packets of about `bytes` bytes each.
    void reserve(std::size_t packets, std::size_t bytes) {
        const std::size_t block = file_.get() >= 0 ? kGathered + 2 * bytes : packets * bytes;
        if (block > bytes_.capacity()) {
            bytesReserved.fetch_add(block - bytes_.capacity(), std::memory_order_relaxed);
        }
        entries_.reserve(packets);
        bytes_.reserve(block);
    }

    // Empties the run and keeps its room (and file) for the next piece.
    void clear() noexcept {
        first_ = 0;
        stored_ = 0;
        entries_.clear();
        bytes_.clear();
    }

    // Takes packet `index`, which follows the last one.
    void append(std::int64_t index, const AVPacket& packet) {
        if (empty()) {
            first_ = index;
        }
        entries_.push_back(Entry{stored_ + bytes_.size(), static_cast<std::size_t>(packet.size), packet.pts,
                                 packet.duration, packet.flags});
        bytes_.insert(bytes_.end(), packet.data, packet.data + packet.size);
        if (file_.get() >= 0 && bytes_.size() >= kGathered) {
            storeGathered();
        }
    }

    std::size_t size(std::int64_t index) const { return entry(index).size; }

    // Copies the bytes of packet `index` to `out`, `size(index)` of them.
    void copy(std::int64_t index, std::uint8_t* out) const {
        const Entry& packet = entry(index);
        if (packet.offset >= stored_) {
            std::memcpy(out, bytes_.data() + (packet.offset - stored_), packet.size);
            return;
        }
        for (std::size_t done = 0; done < packet.size;) {
            const ssize_t n =
                ::pread(file_.get(), out + done, packet.size - done, static_cast<off_t>(packet.offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                failOnFile("could not read back encoded packets in", n < 0 ? errno : EIO);
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // Packets [from, to) of this run into the output, through `scratch`.
    void write(AacOutput& output, AVPacket* scratch, std::int64_t from, std::int64_t to) const {
        for (std::int64_t index = std::max(from, first_); index < std::min(to, end()); ++index) {
            const Entry& packet = entry(index);
            const int status = av_new_packet(scratch, static_cast<int>(packet.size));
            if (status < 0) {
                failOn(MediaError::Code::encodeFailed, "could not write to", output.path, status);
            }
            copy(index, scratch->data);
            scratch->pts = packet.pts;
            scratch->dts = packet.pts;
            scratch->duration = packet.duration;
            scratch->flags = packet.flags;
            output.writePacket(scratch);
        }
    }

    // The packets from `from` on, in memory.
    PacketRun tail(std::int64_t from) const {
        PacketRun rest;
        for (std::int64_t index = std::max(from, first_); index < end(); ++index) {
            const Entry& packet = entry(index);
            if (rest.empty()) {
                rest.first_ = index;
            }
            rest.entries_.push_back(Entry{rest.bytes_.size(), packet.size, packet.pts, packet.duration, packet.flags});
            rest.bytes_.resize(rest.bytes_.size() + packet.size);
            copy(index, rest.bytes_.data() + rest.bytes_.size() - packet.size);
        }
        return rest;
    }

private:
    // Bytes gathered before they go to the file: a few packets, a page.
    static constexpr std::size_t kGathered = 4096;

    struct Entry {
        std::size_t offset = 0;  // in the run's bytes, those in the file first
        std::size_t size = 0;
        std::int64_t pts = 0;
        std::int64_t duration = 0;
        int flags = 0;
    };
    const Entry& entry(std::int64_t index) const { return entries_[static_cast<std::size_t>(index - first_)]; }

    [[noreturn]] void failOnFile(const std::string& what, int error) const {
        throw MediaError(MediaError::Code::encodeFailed, what + " " + folder_ + ": " + std::strerror(error));
    }

    void storeGathered() {
        for (std::size_t done = 0; done < bytes_.size();) {
            const auto hook = writeFaultHook.load(std::memory_order_relaxed);
            int error = hook != nullptr ? hook(false, stored_ + done, bytes_.size() - done) : 0;
            ssize_t n = -1;
            if (error == 0) {
                n = ::pwrite(file_.get(), bytes_.data() + done, bytes_.size() - done,
                             static_cast<off_t>(stored_ + done));
                if (n <= 0) {
                    error = n < 0 ? errno : EIO;
                }
            }
            if (n < 0 && error == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (outOfRoom(error)) {
                    throw NoRoom{};
                }
                failOnFile("could not keep encoded packets in", error);
            }
            done += static_cast<std::size_t>(n);
        }
        stored_ += bytes_.size();
        bytes_.clear();
    }

    std::int64_t first_ = 0;
    std::vector<std::uint8_t> bytes_;  // after the `stored_` bytes in the file
    std::vector<Entry> entries_;
    Descriptor file_;
    std::size_t stored_ = 0;
    std::string folder_;
};

// Two pieces found no packet where one could take over from the other.
struct NoHandOver {};

// How encodeAacFile cuts a file: pieces of `piece` packets by their index,
// the first `leadIn` longer; each one after the first is encoded from
// `leadIn` packets before its start (at least 2: the packet before its
// start, tried in a joint with the previous piece's, must not be the
// encoder's priming), so all take about the same work, and each one before
// the last goes `handOver` + 1 packets beyond its end.
struct PiecePlan {
    AacFileSettings settings;
    std::string path;
    bool globalHeader = false;
    std::uint64_t frames = 0;
    std::int64_t frameSize = 1024;
    std::int64_t padding = 0;  // the encoder's priming, in frames
    std::int64_t piece = 0;
    std::int64_t leadIn = 0;
    std::int64_t handOver = 0;
    std::size_t count = 0;

    // The index of piece k's first packet.
    std::int64_t begin(std::size_t k) const { return k == 0 ? 0 : leadIn + static_cast<std::int64_t>(k) * piece; }

    // Encodes piece k into `kept`, emptied first, and returns it with its
    // packets from the one before its start (where a hand-over from the
    // previous piece is tried first) on: up to `handOver` + 1 beyond its
    // end, or to the end of the file for the last. With `direct` (the first
    // piece only, while no other writes to it), the packets that the first
    // piece has in any case, those before the one before the next piece's
    // start, go straight into that output instead.
    PacketRun encode(std::size_t k, const AacFrameSource& source, const std::atomic<bool>& stopped, PacketRun kept,
                     AacOutput* direct = nullptr) const {
        const bool last = k + 1 == count;
        const std::int64_t first = begin(k);
        const std::int64_t keepFrom = k == 0 ? (direct != nullptr && !last ? begin(1) - 1 : 0) : first - 1;
        const std::int64_t keepUntil = last ? std::numeric_limits<std::int64_t>::max() : begin(k + 1) + handOver + 1;
        const auto start = static_cast<std::uint64_t>(k == 0 ? 0 : (first - leadIn) * frameSize);

        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (codec == nullptr) {
            throw MediaError(MediaError::Code::unsupported, "no AAC encoder available");
        }
        struct Encoder {
            explicit Encoder(const AVCodec* codec) : context(avcodec_alloc_context3(codec)) {}
            Encoder(const Encoder&) = delete;
            Encoder& operator=(const Encoder&) = delete;
            AVCodecContext* context;
            AVFrame* frame = av_frame_alloc();
            AVPacket* packet = av_packet_alloc();
            ~Encoder() {
                avcodec_free_context(&context);
                av_frame_free(&frame);
                av_packet_free(&packet);
            }
        } encoder(codec);
        if (encoder.context == nullptr || encoder.frame == nullptr || encoder.packet == nullptr) {
            throw MediaError(MediaError::Code::encodeFailed, "out of memory setting up the AAC encoder for " + path);
        }
        openEncoder(encoder.context, codec, settings, globalHeader, path);
        const int size = static_cast<int>(frameSize);
        allocateFrame(encoder.frame, encoder.context, size, path);

        kept.clear();
        // The packets' sizes vary about the rate's share of each frame: an
        // eighth more leaves room for most pieces without growing.
        const std::int64_t expected =
            std::min(keepUntil, (static_cast<std::int64_t>(frames) + frameSize - 1) / frameSize + 2) - keepFrom;
        const auto share = static_cast<std::size_t>(
            std::max<std::int64_t>(settings.bitRate / 8 * frameSize / std::max(settings.sampleRate, 1), 1));
        kept.reserve(static_cast<std::size_t>(std::max<std::int64_t>(expected, 1)), share + share / 8);
        PacketPointer copy(direct != nullptr ? av_packet_alloc() : nullptr);
        if (direct != nullptr && copy == nullptr) {
            throw MediaError(MediaError::Code::encodeFailed, "out of memory writing " + path);
        }
        std::int64_t directNext = 0;
        // As the joining writes a kept packet, so that the bytes are the same.
        const auto pass = [&](const AVPacket& packet) {
            if (packet.size < 0 || av_new_packet(copy.get(), packet.size) < 0) {
                throw MediaError(MediaError::Code::encodeFailed, "out of memory writing " + path);
            }
            std::memcpy(copy->data, packet.data, static_cast<std::size_t>(packet.size));
            copy->pts = packet.pts;
            copy->dts = packet.pts;
            copy->duration = packet.duration;
            copy->flags = packet.flags;
            direct->writePacket(copy.get());
        };
        const auto receive = [&] {
            for (;;) {
                int status = avcodec_receive_packet(encoder.context, encoder.packet);
                if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
                    return;
                }
                if (status < 0) {
                    failOn(MediaError::Code::encodeFailed, "AAC encoding failed for", path, status);
                }
                const std::int64_t index = (encoder.packet->pts + padding) / frameSize;
                if (direct != nullptr && index < keepFrom) {
                    // The output relies on them in order, one per index.
                    if (index != directNext) {
                        throw NoHandOver{};
                    }
                    ++directNext;
                    pass(*encoder.packet);
                    av_packet_unref(encoder.packet);
                    continue;
                }
                if (index < keepFrom || index >= keepUntil) {
                    av_packet_unref(encoder.packet);
                    continue;
                }
                // The joining relies on one packet per index, in order.
                if (!kept.empty() && index != kept.end()) {
                    throw NoHandOver{};
                }
                kept.append(index, *encoder.packet);
                av_packet_unref(encoder.packet);
            }
        };
        int filled = 0;
        std::int64_t pts = static_cast<std::int64_t>(start);
        const auto send = [&](int samples) {
            encoder.frame->nb_samples = samples;
            encoder.frame->pts = pts;
            pts += samples;
            int status = avcodec_send_frame(encoder.context, encoder.frame);
            if (status < 0) {
                failOn(MediaError::Code::encodeFailed, "AAC encoding failed for", path, status);
            }
            receive();
            status = av_frame_make_writable(encoder.frame);
            if (status < 0) {
                failOn(MediaError::Code::encodeFailed, "could not allocate an encoder frame for", path, status);
            }
            encoder.frame->nb_samples = size;
            filled = 0;
        };

        // One second per read, as the lanes are read.
        const auto chunk = static_cast<std::size_t>(std::max(settings.sampleRate, size));
        const auto channels = static_cast<std::size_t>(settings.channelCount);
        std::vector<float> samples(chunk * channels);
        std::vector<float*> pointers(channels);
        for (std::size_t c = 0; c < channels; ++c) {
            pointers[c] = samples.data() + c * chunk;
        }
        // The encoder only ever looks at the frames handed over, so a packet
        // it hands back before the end of the file is the one a single pass
        // would make from the same state. A piece before the last stops once
        // it has its packets; the end of the file flushes the encoder as a
        // single pass does.
        const auto complete = [&] { return !last && !kept.empty() && kept.end() >= keepUntil; };
        std::uint64_t position = start;
        while (position < frames && !complete()) {
            if (stopped.load(std::memory_order_relaxed)) {
                return {};
            }
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames - position, chunk));
            source.read(position, n, pointers.data());
            for (std::size_t offset = 0; offset < n && !complete();) {
                const auto take = std::min<std::size_t>(n - offset, static_cast<std::size_t>(size - filled));
                for (std::size_t c = 0; c < channels; ++c) {
                    std::memcpy(reinterpret_cast<float*>(encoder.frame->extended_data[c]) + filled,
                                pointers[c] + offset, take * sizeof(float));
                }
                filled += static_cast<int>(take);
                offset += take;
                position += take;
                if (filled == size) {
                    send(size);
                }
            }
        }
        if (!complete()) {
            if (filled > 0) {
                send(filled);
            }
            const int status = avcodec_send_frame(encoder.context, nullptr);
            if (status < 0 && status != AVERROR_EOF) {
                failOn(MediaError::Code::encodeFailed, "AAC encoding failed for", path, status);
            }
            receive();
        }
        if (kept.empty() || kept.first() != keepFrom) {
            throw NoHandOver{};
        }
        return kept;
    }
};

// Hears how a hand-over between two pieces sounds. Packet q decodes to the
// overlap of its transform with packet q − 1's; where the two come from
// different encoders, their halves cancel each other's aliasing only if both
// encoders chose the same window there. A joint that does not fit leaves
// aliasing of about the signal's own level, far above the coding noise.
class JointCheck {
public:
    JointCheck(const AacOutput& output, const PiecePlan& plan, const AacFrameSource& source)
        : plan_(plan), source_(source) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        decoder_ = avcodec_alloc_context3(codec);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (codec == nullptr || decoder_ == nullptr || packet_ == nullptr || frame_ == nullptr ||
            avcodec_parameters_to_context(decoder_, output.stream->codecpar) < 0 ||
            avcodec_open2(decoder_, codec, nullptr) < 0) {
            release();
            throw NoHandOver{};
        }
        const auto channels = static_cast<std::size_t>(plan.settings.channelCount);
        const auto size = static_cast<std::size_t>(plan.frameSize);
        audio_.resize(channels * size);
        for (auto& decoded : decoded_) {
            decoded.resize(channels * size);
        }
    }
    ~JointCheck() { release(); }
    JointCheck(const JointCheck&) = delete;
    JointCheck& operator=(const JointCheck&) = delete;

    // Whether packet q − 1 of `before` followed by packet q of `after`
    // decodes about as close to the audio as each piece's own two packets:
    // its error at most four times the larger of theirs, in every channel.
    bool fits(const PacketRun& before, const PacketRun& after, std::int64_t q) {
        const std::int64_t first = (q - 1) * plan_.frameSize;
        if (!before.contains(q - 1) || !before.contains(q) || !after.contains(q - 1) || !after.contains(q) ||
            first < 0 || static_cast<std::uint64_t>(first) >= plan_.frames) {
            return false;
        }
        const auto size = static_cast<std::size_t>(plan_.frameSize);
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, plan_.frames - static_cast<std::uint64_t>(first)));
        if (!decode(before, q - 1, before, q, decoded_[0]) || !decode(after, q - 1, after, q, decoded_[1]) ||
            !decode(before, q - 1, after, q, decoded_[2])) {
            return false;
        }
        const auto channels = static_cast<std::size_t>(plan_.settings.channelCount);
        std::vector<float*> pointers(channels);
        for (std::size_t c = 0; c < channels; ++c) {
            pointers[c] = audio_.data() + c * size;
        }
        source_.read(static_cast<std::uint64_t>(first), count, pointers.data());
        for (std::size_t c = 0; c < channels; ++c) {
            double error[3] = {0, 0, 0};
            for (std::size_t d = 0; d < 3; ++d) {
                for (std::size_t i = 0; i < count; ++i) {
                    const double difference = static_cast<double>(decoded_[d][c * size + i]) - pointers[c][i];
                    error[d] += difference * difference;
                }
            }
            if (error[2] > 4 * std::max(error[0], error[1]) + 1e-9 * static_cast<double>(count)) {
                return false;
            }
        }
        return true;
    }

private:
    void release() noexcept {
        avcodec_free_context(&decoder_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
    }

    // Decodes packet i of `a` and then packet j of `b` from a clean decoder
    // state, and keeps the second one's frames (planar).
    bool decode(const PacketRun& a, std::int64_t i, const PacketRun& b, std::int64_t j, std::vector<float>& out) {
        avcodec_flush_buffers(decoder_);
        for (int step = 0; step < 2; ++step) {
            const PacketRun& run = step == 0 ? a : b;
            const std::int64_t index = step == 0 ? i : j;
            if (av_new_packet(packet_, static_cast<int>(run.size(index))) < 0) {
                return false;
            }
            run.copy(index, packet_->data);
            const int status = avcodec_send_packet(decoder_, packet_);
            av_packet_unref(packet_);
            if (status < 0 || avcodec_receive_frame(decoder_, frame_) < 0) {
                return false;
            }
            const bool usable = frame_->format == AV_SAMPLE_FMT_FLTP && frame_->nb_samples == plan_.frameSize &&
                                frame_->ch_layout.nb_channels == plan_.settings.channelCount;
            if (usable && step == 1) {
                const auto size = static_cast<std::size_t>(plan_.frameSize);
                for (std::size_t c = 0; c < static_cast<std::size_t>(plan_.settings.channelCount); ++c) {
                    std::memcpy(out.data() + c * size, frame_->extended_data[c], size * sizeof(float));
                }
            }
            av_frame_unref(frame_);
            if (!usable) {
                return false;
            }
        }
        return true;
    }

    const PiecePlan& plan_;
    const AacFrameSource& source_;
    AVCodecContext* decoder_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::vector<float> audio_;
    std::vector<float> decoded_[3];  // the previous piece's pair, the next one's, the joint
};

}  // namespace

struct AacFileWriter::State : AacOutput {};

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

namespace {

void encodeInOnePass(const std::filesystem::path& path, AacFileSettings settings, std::uint64_t frames,
                     const AacFrameSource& source) {
    AacFileWriter writer(path, settings);
    const auto chunk = static_cast<std::size_t>(std::max(settings.sampleRate, 1));
    const auto channels = static_cast<std::size_t>(std::max(settings.channelCount, 1));
    std::vector<float> samples(chunk * channels);
    std::vector<float*> pointers(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        pointers[c] = samples.data() + c * chunk;
    }
    for (std::uint64_t position = 0; position < frames;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames - position, chunk));
        source.read(position, n, pointers.data());
        writer.write(pointers.data(), n);
        position += n;
    }
    writer.close();
}

// Runs the pieces' encoders on worker threads and joins their packets into
// the output in order. No more pieces than there are workers are out at
// once (in work, done, or being joined), and a piece's packets go into one of
// as many runs, which the joining hands back once they are written: what the
// pieces hold does not grow with the file's length. (Runs made anew for each
// piece and freed by the joining thread would each stay with the allocator
// of the worker that made them, a piece's worth more for every piece.)
void encodeInPieces(AacOutput& output, const PiecePlan& plan, const AacFrameSource& source, std::size_t workers) {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::size_t, PacketRun> done;
    std::vector<PacketRun> spare;  // runs handed back by the joining
    std::size_t next = 0;
    std::size_t joined = 0;
    std::exception_ptr failure;
    std::atomic<bool> stopped{false};
    const std::filesystem::path folder = std::filesystem::path(plan.path).parent_path();
    // Where the packets stay in memory, each piece out holds its own, a
    // quarter of an hour's worth (about 7 MB at 64 kb/s): two out at once
    // hold two pieces' packets at most (the first piece, with its lead-in the
    // longest, writing into the output as it goes) while two encoders still
    // work side by side. That holds as well where the file system gives some
    // files and then refuses one (inodes or descriptors spent): every run is
    // had here, before any piece starts, so the number out is settled by
    // what was had. The cut stays the same, so the bytes do not depend on the
    // file system.
    bool inMemory = false;
    while (spare.size() < workers && !inMemory) {
        spare.push_back(PacketRun::beside(folder));
        inMemory = !spare.back().inFile();
    }
    const std::size_t ahead = inMemory ? std::min<std::size_t>(workers, 2) : workers;
    // Runs in files first: the two kept then hold as little in memory as
    // they can.
    std::stable_partition(spare.begin(), spare.end(), [](const PacketRun& run) { return run.inFile(); });
    if (spare.size() > ahead) {
        spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(ahead), spare.end());
    }
    while (spare.size() < ahead) {
        spare.push_back(PacketRun::beside(folder));
    }

    const auto work = [&] {
        for (;;) {
            std::size_t k = 0;
            std::optional<PacketRun> run;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopped || next >= plan.count || next < joined + ahead; });
                if (stopped || next >= plan.count) {
                    return;
                }
                k = next++;
                // One run for each piece out: a piece that may start finds
                // the run of one joined before it.
                run = std::move(spare.back());
                spare.pop_back();
            }
            try {
                // Until the first piece is joined, nothing else writes to
                // the output.
                auto packets = plan.encode(k, source, stopped, std::move(*run), inMemory && k == 0 ? &output : nullptr);
                std::lock_guard lock(mutex);
                done.emplace(k, std::move(packets));
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) {
                    failure = std::current_exception();
                }
                stopped = true;
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    const auto stop = [&] {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        changed.notify_all();
        for (auto& thread : threads) {
            thread.join();
        }
        threads.clear();
    };
    try {
        // Made before the first piece may write to the output.
        JointCheck joints(output, plan, source);
        PacketPointer scratch(av_packet_alloc());
        if (scratch == nullptr) {
            throw MediaError(MediaError::Code::encodeFailed, "out of memory writing " + output.path);
        }
        for (std::size_t w = 0; w < ahead; ++w) {
            threads.emplace_back(work);
        }
        // Packets of the previous piece not yet written: from the one before
        // the next piece's start to `handOver` + 1 beyond it.
        PacketRun held;
        for (std::size_t k = 0; k < plan.count; ++k) {
            PacketRun packets;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return failure || done.count(k) != 0; });
                if (failure) {
                    break;
                }
                packets = std::move(done[k]);
                done.erase(k);
            }
            std::int64_t from = 0;
            if (k > 0) {
                // Take over at the first packet that joins the previous
                // piece's stream cleanly.
                const std::int64_t begin = plan.begin(k);
                std::optional<std::int64_t> over;
                for (std::int64_t q = begin; q <= begin + plan.handOver && !over; ++q) {
                    if (joints.fits(held, packets, q)) {
                        over = q;
                    }
                }
                if (!over) {
                    throw NoHandOver{};
                }
                held.write(output, scratch.get(), held.first(), *over);
                from = *over;
            }
            // Packets up to the one before the next piece's start are this
            // piece's in any case; the rest wait for the next piece.
            if (k + 1 == plan.count) {
                packets.write(output, scratch.get(), from, packets.end());
                held = PacketRun();
            } else {
                const std::int64_t waitFrom = plan.begin(k + 1) - 1;
                packets.write(output, scratch.get(), from, waitFrom);
                held = packets.tail(std::max(from, waitFrom));
            }
            {
                // The run goes back before the next piece may start, so that
                // the pieces never hold more runs than there are workers.
                std::lock_guard lock(mutex);
                spare.push_back(std::move(packets));
                joined = k + 1;
            }
            changed.notify_all();
        }
    } catch (...) {
        stop();
        throw;
    }
    stop();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

std::uint64_t media_detail::pieceBytesReserved() noexcept { return bytesReserved.load(); }

void media_detail::keepPiecePacketsInMemoryForTesting(bool inMemory) noexcept { packetsInMemory = inMemory; }

void media_detail::setWriteFaultHookForTesting(WriteFaultHook hook) noexcept { writeFaultHook = hook; }

void media_detail::setUnnamedFileFaultHookForTesting(UnnamedFileFaultHook hook) noexcept {
    unnamedFileFaultHook = hook;
}

AacEncoding encodeAacFile(const std::filesystem::path& path, AacFileSettings settings, std::uint64_t frames,
                          const AacFrameSource& source, const AacPieces& pieces) {
    media_detail::quietFFmpegLogging();
    // Pieces pay only well beyond the three lead-ins the first one takes.
    constexpr std::uint64_t onePassLeadIns = 4;
    const bool tooShort = pieces.leadInFrames >= std::numeric_limits<std::uint64_t>::max() / onePassLeadIns ||
                          frames <= onePassLeadIns * pieces.leadInFrames;
    if (pieces.workers <= 1 || tooShort) {
        encodeInOnePass(path, settings, frames, source);
        return AacEncoding::onePass;
    }
    AacEncoding encoding = AacEncoding::onePass;
    try {
        AacOutput output;
        output.settings = settings;
        output.open(path);
        PiecePlan plan;
        plan.settings = settings;
        plan.path = output.path;
        plan.globalHeader = (output.format->oformat->flags & AVFMT_GLOBALHEADER) != 0;
        plan.frames = frames;
        plan.frameSize = output.frameSize;
        plan.padding = output.encoder->initial_padding;
        // In whole encoder frames: one piece per worker, the first also
        // doing the others' lead-in, but none longer than `pieceFrames`.
        const auto frameSize = static_cast<std::uint64_t>(plan.frameSize);
        const auto toPackets = [&](std::uint64_t audio) {
            return static_cast<std::int64_t>(std::min<std::uint64_t>((audio + frameSize - 1) / frameSize, 1u << 30));
        };
        const std::int64_t total = toPackets(frames);
        plan.leadIn = std::max<std::int64_t>(toPackets(pieces.leadInFrames), 2);
        plan.handOver = static_cast<std::int64_t>(std::min<std::size_t>(pieces.handOverPackets, 1u << 20));
        const auto workers = static_cast<std::int64_t>(std::min<std::size_t>(pieces.workers, 1u << 10));
        // At least twice the lead-in, so that the lead-ins add at most half
        // the work, unless `pieceFrames` says less.
        plan.piece = std::min(std::max((total - plan.leadIn + workers - 1) / workers, 2 * plan.leadIn),
                              std::max<std::int64_t>(toPackets(pieces.pieceFrames), 1));
        plan.count = 1;
        while (plan.begin(plan.count) < total) {
            ++plan.count;
        }
        if (plan.count > 1 && plan.padding == plan.frameSize) {
            output.written = frames;
            try {
                encodeInPieces(output, plan, source, std::min(pieces.workers, plan.count));
                output.finish();
                return AacEncoding::pieces;
            } catch (const MediaError&) {
                // The pieces' packet files may have taken the room the output
                // needed; with them closed, a single pass may still fit.
                if (!outOfRoom(AVUNERROR(output.failure))) {
                    throw;
                }
                encoding = AacEncoding::onePassForRoom;
            }
        }
    } catch (const NoHandOver&) {
        // Encoded again below in one pass; the output was released unfinished.
        encoding = AacEncoding::onePassForHandOver;
    } catch (const NoRoom&) {
        // Likewise; the packet files, closed by now, leave their room to it.
        encoding = AacEncoding::onePassForRoom;
    }
    encodeInOnePass(path, settings, frames, source);
    return encoding;
}

}  // namespace platform
