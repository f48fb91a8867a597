#pragma once

#include "KorvaneAudioKit/Capture/CaptureVocabulary.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace korvane {

/// One lane's WAV file while a session writes it: the 44-byte header for 0
/// samples, then the lane's samples as they arrive, placed on the session's
/// time axis by the `Placement` rule. The header gets its final length once,
/// in `finishHeader()`. Owns its descriptor; destroying it closes the file
/// without touching the header.
class LaneFile {
public:
    /// What one append wrote: the file position (= lane sample index) of the
    /// first written sample, and the written samples, padding zeros included.
    struct Written {
        std::uint64_t position = 0;
        std::vector<std::int16_t> samples;
    };

    /// Creates (or replaces) the file with a header for 0 samples. Throws
    /// std::filesystem::filesystem_error naming the path when it cannot.
    LaneFile(const std::filesystem::path& path, Lane lane);
    ~LaneFile();
    LaneFile(const LaneFile&) = delete;
    LaneFile& operator=(const LaneFile&) = delete;

    /// Places `block`, whose first sample has lane index `at`: zeros for a
    /// gap before it, its overlap with what the file holds dropped. Nothing
    /// to write gives (current length, empty). One write per call. A failed
    /// write throws std::system_error and leaves the file and `samples()` as
    /// they were.
    Written append(std::span<const std::int16_t> block, std::uint64_t at);

    /// Writes the header for the current length and synchronises the file.
    void finishHeader();

    /// Closes the file; a failure to close is ignored.
    void close() noexcept;

    Lane lane() const noexcept { return lane_; }
    std::uint64_t samples() const noexcept { return samples_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    Lane lane_;
    std::uint64_t samples_ = 0;
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace korvane
