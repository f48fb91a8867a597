#pragma once

#include "Platform/Media/PCMBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace platform {

/// Settings of an AAC file: AAC-LC in an MPEG-4 audio container (".m4a").
struct AacFileSettings {
    int sampleRate = 16000;
    int channelCount = 2;
    int bitRate = 64000;  ///< encoder target, bits per second for the whole track
};

/// Writes planar float audio as AAC-LC into an MPEG-4 audio file. The file is
/// created (or replaced) at construction; chunks of any size are encoded in
/// order; `close()` flushes the encoder, writes the container's index with its
/// edit list (so readers see exactly the frames written, without the
/// encoder's priming and padding) and closes the file, reporting every error.
/// Destroying a writer that was not closed closes it and ignores errors.
class AacFileWriter {
public:
    /// Throws MediaError when the settings are unusable or the file cannot be
    /// created.
    explicit AacFileWriter(const std::filesystem::path& path, AacFileSettings settings = {});
    ~AacFileWriter();
    AacFileWriter(AacFileWriter&&) noexcept;
    AacFileWriter& operator=(AacFileWriter&&) noexcept;
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    const AacFileSettings& settings() const noexcept;

    /// Frames handed over so far.
    std::uint64_t framesWritten() const noexcept;

    /// One pointer per channel, `frames` samples each, nominally in [−1, 1].
    /// Throws MediaError when encoding or writing fails, or after close.
    void write(const float* const* channels, std::size_t frames);

    /// The buffer's frame-length frames; its channel count must match.
    void write(const PCMBuffer& buffer);

    /// Finishes the file. Throws MediaError on any failure; the writer is
    /// closed either way. A second call does nothing.
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Where `encodeAacFile` takes its audio: `read(first, frames, channels)`
/// fills `frames` frames from frame `first` on into one pointer per channel.
/// It is called from several threads at once, for different ranges, and may
/// throw; the error then ends the encoding and comes out of `encodeAacFile`.
struct AacFrameSource {
    std::function<void(std::uint64_t first, std::size_t frames, float* const* channels)> read;
};

/// How `encodeAacFile` cuts the work; the defaults are for 16 kHz audio. A
/// file is cut into about one piece per worker, each at least twice the
/// lead-in but none longer than `pieceFrames`; a file of one piece, with one
/// worker, or not longer than four lead-ins is encoded in one pass, as by
/// `AacFileWriter`. The first piece encodes at least three lead-ins (its own
/// length of two and the lead-in the others need before them), so a shorter
/// file would wait nearly as long in pieces and spend the lead-ins' work on
/// top.
struct AacPieces {
    std::size_t workers = 1;  ///< encoders running at once
    std::uint64_t pieceFrames = 15 * 60 * 16000;
    /// Audio before a piece that its encoder hears first. The encoder adapts
    /// its bit allocation to what it has heard for the first few minutes;
    /// after this lead-in a piece's encoder has settled as a single pass has,
    /// and the quality of the two matches.
    std::uint64_t leadInFrames = 4 * 60 * 16000;
    /// Encoder frames after a piece's nominal end within which its stream may
    /// hand over to the next piece's (see `encodeAacFile`).
    std::size_t handOverPackets = 8;
};

/// How `encodeAacFile` came to its file.
enum class AacEncoding {
    onePass,  ///< in one pass, as planned
    pieces,   ///< in pieces, joined
    /// In one pass after the pieces: their packet files or the output found
    /// no room (ENOSPC, EDQUOT), so the pieces' work was spent for nothing.
    onePassForRoom,
    /// In one pass after the pieces: two of them found no packet to hand
    /// over at.
    onePassForHandOver,
};

/// Encodes `frames` frames of `source` into a new file at `path` with the
/// settings and layout of `AacFileWriter` (same container, edit list and
/// length), on up to `pieces.workers` threads: the audio is cut into pieces
/// encoded by encoders of their own, and their packets joined in order. The
/// encoder's frames overlap (each packet's transform window reaches into its
/// neighbour's), and the halves of two packets cancel each other's aliasing
/// only where both encoders chose the same window. So a piece's stream takes
/// over from the previous one at the first packet, within `handOverPackets`
/// of its start, whose overlap with the previous stream's packet decodes
/// about as close to the audio as each stream's own pair; pieces that find no
/// such packet make the whole file be encoded again in one pass. The bytes
/// differ from a single pass's after the first piece, each encoder having
/// its own rate control. Memory stays bounded whatever the length: the
/// pieces' packets wait in unnamed files beside the output (one per worker,
/// reused from piece to piece), or in memory where its file system has none,
/// then with no more than two pieces out at once (also where only some of
/// those files could be had). Where those files take the room the output
/// needs (ENOSPC, EDQUOT from either), the file is encoded again in one pass,
/// which needs no room beside its own. Returns which way it went. Throws
/// MediaError like `AacFileWriter`, and whatever `source.read` throws.
AacEncoding encodeAacFile(const std::filesystem::path& path, AacFileSettings settings, std::uint64_t frames,
                          const AacFrameSource& source, const AacPieces& pieces = {});

namespace media_detail {

/// For tests of what piece-wise encoding holds: how many bytes of memory
/// `encodeAacFile` has set aside for pieces' packets in this process so far.
/// Room reused for a later piece is not counted again.
std::uint64_t pieceBytesReserved() noexcept;

/// Tests and benchmarks only: pieces keep their packets in memory, as on a
/// file system without unnamed files (false: as the file system allows).
void keepPiecePacketsInMemoryForTesting(bool inMemory) noexcept;

/// Tests only: called before each write of a piece's packets to its file
/// (`output` false; `offset` in that file) and of a packet to an output file
/// (`output` true; `offset` the bytes written to it so far); a non-zero errno
/// it returns makes that write fail with it (null: none). Lets a test stand
/// in for a full disk or a spent quota.
using WriteFaultHook = int (*)(bool output, std::uint64_t offset, std::size_t size);
void setWriteFaultHookForTesting(WriteFaultHook hook) noexcept;

/// Tests and benchmarks only: called before each unnamed file for a piece's
/// packets is opened; a non-zero errno it returns refuses that file, as a
/// file system out of inodes would (null: none).
using UnnamedFileFaultHook = int (*)();
void setUnnamedFileFaultHookForTesting(UnnamedFileFaultHook hook) noexcept;

}  // namespace media_detail

}  // namespace platform
