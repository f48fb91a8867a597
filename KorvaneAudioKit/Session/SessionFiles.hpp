#pragma once

#include "KorvaneAudioKit/Capture/AudioFrame.hpp"
#include "KorvaneAudioKit/Capture/FrameBatcher.hpp"
#include "KorvaneAudioKit/Session/LaneFile.hpp"
#include "KorvaneAudioKit/Session/Manifest.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace korvane {

/// A running session's directory: "manifest.json", one lane file per lane
/// ("mic.wav", "system.wav") and one frame batcher per lane. Every block is
/// placed at its absolute sample index on the session's time axis, so the
/// frames cut for descriptor 3 carry as first-sample index their position in
/// the lane file, and both lanes share one axis across pauses and device
/// changes. Both lanes are always written, a lane without input as zeros.
///
/// Not thread-safe: every call comes on the capture queue.
class SessionFiles {
public:
    /// Frames cut by an operation together with the first failure it met.
    /// Frames cut before a failure are always returned: their samples are in
    /// the lane files already, and the host must get them with sequence
    /// numbers that continue without gaps.
    struct Outcome {
        std::vector<AudioFrame> frames;
        std::exception_ptr failure;
    };

    /// Creates the directory (with its parents; an existing one is fine),
    /// writes "manifest.json" and creates "mic.wav" and "system.wav". A
    /// leftover "recording-partial.m4a" or "recording-owner.json" of an
    /// earlier session is removed.
    /// The first failure is thrown; what was created stays.
    SessionFiles(std::filesystem::path directory, SessionID sessionId, std::int64_t startedAt,
                 const std::vector<LaneReport>& lanes);

    const std::filesystem::path& directory() const noexcept { return directory_; }
    Manifest manifest() const { return manifest_; }

    /// The session's length in samples: the longer lane file.
    std::uint64_t end() const noexcept;
    std::uint64_t samples(Lane lane) const noexcept;

    /// The per-callback write: places the block in the lane's file and
    /// returns the frames it completes. A write error is thrown; nothing was
    /// then written and no frame cut.
    std::vector<AudioFrame> append(std::span<const std::int16_t> block, Lane lane, std::uint64_t at);

    /// Pads mic, then system, with zeros up to `index` (a lane already that
    /// long is left alone) and returns the frames cut, mic's first. Stops at
    /// the first write error.
    Outcome pad(std::uint64_t index);

    /// Opens a manifest segment and rewrites "manifest.json".
    void beginSegment(std::uint64_t at, std::int64_t startedAt);

    /// Pads both lanes to `end()`, flushes each batcher's remainder as a short
    /// frame, closes the manifest segment at `end()` and rewrites the manifest.
    /// A padding failure stops it there.
    Outcome endSegment(Manifest::SegmentEnd by);

    /// Records a lane's health in the manifest and rewrites it.
    void setStatus(LaneHealth status, Lane lane);

    /// Ends the segment, finishes both batchers (remainder and end frame),
    /// writes the final headers and closes the lane files, and writes the
    /// manifest as "stopped" with the reason. Every step is attempted; the
    /// first failure is reported. Never throws.
    Outcome stop(StopReason reason);

private:
    static std::size_t slot(Lane lane) noexcept { return static_cast<std::size_t>(lane); }

    std::filesystem::path directory_;
    Manifest manifest_;
    std::array<std::unique_ptr<LaneFile>, 2> files_;
    std::array<FrameBatcher, 2> batchers_{FrameBatcher(Lane::mic), FrameBatcher(Lane::system)};
};

}  // namespace korvane
