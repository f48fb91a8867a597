#include "KorvaneAudioKit/Session/Finalizer.hpp"

#include "KorvaneAudioKit/Capture/CaptureFailure.hpp"
#include "KorvaneAudioKit/Session/Manifest.hpp"
#include "KorvaneAudioKit/Session/SessionDirectory.hpp"
#include "KorvaneAudioKit/Session/Wav.hpp"
#include "Platform/Media/AacFileWriter.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/Media/MediaError.hpp"
#include "Platform/System/AtomicFile.hpp"
#include "Platform/System/FileContents.hpp"
#include "Platform/System/FileSync.hpp"
#include "Platform/System/Processors.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace korvane {

namespace fs = std::filesystem;

namespace {

std::atomic<const platform::AacPieces*> piecesForTesting{nullptr};

[[noreturn]] void failWith(std::string detail) { throw CaptureFailure::captureFailed(std::move(detail)); }

// A lane's sample count by its file's size; 0 for a missing file.
std::uint64_t samplesIn(const fs::path& lane) {
    std::error_code error;
    const auto status = fs::status(lane, error);
    if (status.type() == fs::file_type::not_found) {
        return 0;
    }
    const auto size = fs::file_size(lane, error);
    if (error) {
        throw fs::filesystem_error("could not read the size of the lane file", lane, error);
    }
    return Wav::samples(size);
}

// The frame count of a two-channel audio file. Throws CaptureFailure
// "<name> is not stereo" for another channel count, or the reader's error.
std::uint64_t lengthOf(const fs::path& file) {
    platform::AudioFileReader reader(file);
    if (reader.channelCount() != 2) {
        failWith(file.filename().string() + " is not stereo");
    }
    return reader.length();
}

std::optional<std::uint64_t> lengthIfReadable(const fs::path& file) {
    try {
        return lengthOf(file);
    } catch (const CaptureFailure&) {
        return std::nullopt;
    } catch (const platform::MediaError&) {
        return std::nullopt;
    }
}

bool within(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= Finalizer::lengthTolerance; }

// The recording a finalised manifest names, when it is there as named:
// readable, two channels and of the named length.
std::optional<Finalizer::Result> finalizedRecording(const std::optional<Manifest>& manifest,
                                                    const fs::path& recording) {
    if (!manifest || manifest->status != Manifest::Status::finalized || !manifest->recording ||
        manifest->recording->file != Finalizer::fileName) {
        return std::nullopt;
    }
    std::error_code error;
    const auto length = fs::exists(recording, error) ? lengthIfReadable(recording) : std::nullopt;
    if (!length || !within(*length, manifest->recording->samples)) {
        return std::nullopt;
    }
    return Finalizer::Result{manifest->recording->samples, manifest->recording->file};
}

// The whole of a small file, or none when it cannot be read.
std::optional<std::string> contentsOf(const fs::path& file) {
    try {
        return platform::readFileContents(file);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Full flush of a file or a directory to the storage device.
void flush(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failWith("could not open " + path.filename().string());
    }
    try {
        platform::fullSync(fd);
    } catch (const std::system_error&) {
        ::close(fd);
        failWith("could not flush " + path.filename().string());
    }
    ::close(fd);
}

// A lane file open for reading, or no source. Reads take their position, so
// the encoder's threads read their own ranges of it at once.
class LaneSource {
public:
    explicit LaneSource(const fs::path& path) {
        std::error_code error;
        if (!fs::exists(path, error)) {
            return;
        }
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "could not open " + path.string());
        }
        path_ = path;
    }
    ~LaneSource() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    LaneSource(const LaneSource&) = delete;
    LaneSource& operator=(const LaneSource&) = delete;

    // Fills `out` with the `count` samples from sample `first` on as floats
    // (s / 32768); zeros where the lane has ended or has no file.
    void read(std::uint64_t first, float* out, std::size_t count) const {
        std::size_t got = 0;
        if (fd_ >= 0) {
            // Through a small block on the stack: no allocation per read.
            std::array<std::uint8_t, 8192> bytes;
            auto offset = static_cast<off_t>(Wav::headerSize + 2 * first);
            while (got < count) {
                const std::size_t want = std::min(bytes.size(), 2 * (count - got));
                std::size_t have = 0;
                while (have < want) {
                    const ssize_t n = ::pread(fd_, bytes.data() + have, want - have, offset);
                    if (n < 0) {
                        if (errno == EINTR) {
                            continue;
                        }
                        throw std::system_error(errno, std::generic_category(), "could not read " + path_.string());
                    }
                    if (n == 0) {
                        break;
                    }
                    have += static_cast<std::size_t>(n);
                    offset += n;
                }
                const std::size_t samples = have / 2;
                for (std::size_t i = 0; i < samples; ++i) {
                    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                                                 static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8);
                    out[got + i] = static_cast<float>(value) / 32768.0f;
                }
                got += samples;
                if (have < want) {
                    break;
                }
            }
        }
        std::fill(out + got, out + count, 0.0f);
    }

private:
    int fd_ = -1;
    fs::path path_;
};

platform::AacEncoding encode(const std::array<fs::path, 2>& lanes, std::uint64_t total, const fs::path& destination) {
    const LaneSource mic(lanes[0]);
    const LaneSource system(lanes[1]);
    platform::AacFrameSource source{[&](std::uint64_t first, std::size_t frames, float* const* channels) {
        mic.read(first, channels[0], frames);
        system.read(first, channels[1], frames);
    }};
    // The encoder is nearly all of the work, and one runs at about 150 times
    // real time: pieces on a few cores cut an hour's wait several times over,
    // while leaving cores to a capture that may be running.
    platform::AacPieces pieces;
    pieces.workers = std::min<std::size_t>(platform::usableProcessorCount(), 4);
    if (const auto* given = piecesForTesting.load(std::memory_order_relaxed)) {
        pieces = *given;
    }
    return platform::encodeAacFile(destination, platform::AacFileSettings{16000, 2, 64000}, total, source, pieces);
}

}  // namespace

void finalizer_detail::setPiecesForTesting(const platform::AacPieces* pieces) noexcept { piecesForTesting = pieces; }

Finalizer::Result Finalizer::finalize(const fs::path& directory, const SessionID& sessionId, const Log& log) {
    requireUsableDirectory(directory);
    const std::array<fs::path, 2> lanes = {directory / Manifest::file(Lane::mic),
                                           directory / Manifest::file(Lane::system)};
    std::vector<fs::path> present;
    for (const auto& lane : lanes) {
        std::error_code error;
        if (fs::exists(lane, error)) {
            present.push_back(lane);
        }
    }

    std::optional<Manifest> manifest;
    try {
        manifest = Manifest::read(directory);
    } catch (const std::exception&) {
        // Unreadable or missing: the directory counts as having none.
    }

    const fs::path recording = directory / fileName;
    const fs::path partial = directory / partialFileName;
    const fs::path owner = directory / ownerFileName;
    Manifest final =
        manifest
            ? *manifest
            : Manifest(sessionId, 0, {LaneReport{Lane::mic, LaneHealth::ok}, LaneReport{Lane::system, LaneHealth::ok}});
    Result result;

    if (!present.empty()) {
        const std::uint64_t total = std::max(samplesIn(lanes[0]), samplesIn(lanes[1]));
        // Lanes beside a finalised manifest are those a run left when it
        // stopped while deleting them: a kill, a failed deletion, a power
        // loss before the deletions reached storage. What is left of them
        // may be one lane, shorter than the recording the manifest names;
        // that recording stays, whatever they count.
        if (const auto kept = finalizedRecording(manifest, recording)) {
            result = *kept;
        } else if (total > 0) {
            final.status = Manifest::Status::finalized;
            final.recording = Manifest::RecordingFile{std::string(fileName), total};
            const std::string finalized = final.encoded();
            // A present recording is this session's when the owner file
            // beside it holds the very manifest this run is about to write:
            // an earlier run of the finaliser moved it into place and then
            // stopped short of that manifest (a full disk, a crash). An
            // earlier session's recording in a reused directory, even of
            // about the same length, has none (or another session's), so
            // the new lanes are never deleted unencoded.
            std::error_code error;
            const bool ours = contentsOf(owner) == finalized;
            const auto existing = ours && fs::exists(recording, error) ? lengthIfReadable(recording) : std::nullopt;
            if (!existing || !within(*existing, total)) {
                fs::remove(partial, error);
                const auto encoding = encode(lanes, total, partial);
                if (encoding == platform::AacEncoding::onePassForRoom && log) {
                    log("session " + sessionId.rawValue + ": no room in " + directory.string() +
                        " for the pieces of its recording, encoded again in one pass");
                }
                const auto encoded = lengthIfReadable(partial);
                if (!encoded || !within(*encoded, total)) {
                    failWith("the encoded file does not match the lanes");
                }
                flush(partial);
                // A "recording.m4a" the manifest does not name is an earlier
                // session's (the rename would replace it in any case): it
                // goes first, and for good, so that the owner file written
                // next never stands beside a recording it did not see made.
                // One the manifest names is this session's and is replaced
                // in place, so that no manifest names a missing file.
                const bool named = manifest && manifest->recording && manifest->recording->file == fileName;
                if (!named && fs::exists(recording, error)) {
                    fs::remove(recording);
                    flush(directory);
                }
                // The owner file and its directory entry are on storage before
                // the rename, and the rename before any manifest names the
                // recording. The manifest as read is left alone until the
                // finalised one replaces it: readers never see a recording
                // named before it is in place and finalised.
                platform::writeFileAtomically(owner, finalized, true);
                if (::rename(partial.c_str(), recording.c_str()) != 0) {
                    failWith("could not move " + std::string(partialFileName) + " into place");
                }
                flush(directory);
            }
            result = Result{total, std::string(fileName)};
        }
    } else {
        // Without lanes a "recording.m4a" is this session's only when its
        // finalised manifest names it: the lanes are deleted only after that
        // manifest is on storage. Any other one is an earlier session's in a
        // reused directory (this session recorded nothing, or never ran here).
        const bool finalized = manifest && manifest->status == Manifest::Status::finalized;
        const bool named = finalized && manifest->recording && manifest->recording->file == fileName;
        std::error_code error;
        if (!named || !fs::exists(recording, error)) {
            if (finalized) {
                if (manifest->recording) {
                    return Result{manifest->recording->samples, manifest->recording->file};
                }
                return Result{0, std::nullopt};
            }
            failWith("no lane files in " + directory.string());
        }
        result = Result{lengthOf(recording), std::string(fileName)};
    }

    final.status = Manifest::Status::finalized;
    if (result.file) {
        final.recording = Manifest::RecordingFile{*result.file, result.samples};
    } else {
        final.recording.reset();
    }
    // The manifest that names the recording is on storage before any lane
    // goes: its content first, then the directory entry of its rename.
    final.write(directory, true);
    flush(directory);
    // The owner file has served once the finalised manifest is on storage.
    std::error_code ignored;
    fs::remove(owner, ignored);
    for (const auto& lane : present) {
        fs::remove(lane);
    }
    return result;
}

}  // namespace korvane
