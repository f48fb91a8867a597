#pragma once

#include "KorvaneAudioKit/Capture/CaptureVocabulary.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

/// The value of a session directory's "manifest.json": which session, when
/// it started, its lanes and their health, the segments that pauses and
/// device changes cut, the session's status and stop reason, and once
/// finalised the encoded recording. Written as one line of JSON with sorted
/// keys; absent optional values leave their key out.
struct Manifest {
    enum class Status { recording, stopped, finalized };
    enum class SegmentEnd { paused, deviceChanged, stopped };

    struct LaneEntry {
        Lane lane = Lane::mic;
        std::string file;
        LaneHealth status = LaneHealth::ok;
        bool operator==(const LaneEntry&) const = default;
    };

    struct Segment {
        std::uint64_t startSample = 0;
        std::int64_t startedAt = 0;
        std::optional<std::uint64_t> endSample;  ///< one past the last sample; absent while open
        std::optional<SegmentEnd> endedBy;
        bool operator==(const Segment&) const = default;
    };

    struct RecordingFile {
        std::string file;
        std::uint64_t samples = 0;
        bool operator==(const RecordingFile&) const = default;
    };

    static constexpr std::string_view fileName = "manifest.json";
    static constexpr std::string_view temporaryFileName = "manifest.json.tmp";

    std::int64_t version = 1;
    SessionID sessionId;
    std::int64_t sampleRate = 16000;
    std::int64_t startedAt = 0;  ///< milliseconds since 1970
    Status status = Status::recording;
    std::optional<StopReason> stopReason;
    std::vector<LaneEntry> lanes;
    std::vector<Segment> segments;
    std::optional<RecordingFile> recording;

    Manifest() = default;

    /// Version 1, rate 16000, status "recording", one entry per lane report
    /// in order, one open segment from sample 0 started at `startedAt`.
    Manifest(SessionID sessionId, std::int64_t startedAt, const std::vector<LaneReport>& lanes);

    bool operator==(const Manifest&) const = default;

    /// Appends an open segment; the previous one is not checked.
    void beginSegment(std::uint64_t at, std::int64_t startedAt);
    /// Closes the last segment if it is open; otherwise changes nothing.
    void endSegment(std::uint64_t at, SegmentEnd by);
    /// Sets the status of every entry of that lane.
    void setStatus(LaneHealth status, Lane lane);

    /// The JSON form, without a trailing newline.
    std::string encoded() const;
    /// Throws platform::json::DecodingError for text that is not a manifest.
    static Manifest decode(std::string_view bytes);

    /// Reads "manifest.json" in the directory; throws on a missing or
    /// unreadable file and on a failed decode.
    static Manifest read(const std::filesystem::path& directory);

    /// Writes "manifest.json.tmp" and renames it over "manifest.json", so that
    /// a reader sees the old or the new manifest whole. `durable` flushes the
    /// new content to storage before the rename and the directory after it;
    /// the running session's rewrites do not. Throws std::system_error.
    void write(const std::filesystem::path& directory, bool durable = false) const;

    /// "mic.wav" or "system.wav".
    static std::string file(Lane lane);
};

std::string_view toString(Manifest::Status status) noexcept;
std::optional<Manifest::Status> manifestStatusFromRaw(std::string_view raw) noexcept;
std::string_view toString(Manifest::SegmentEnd end) noexcept;
std::optional<Manifest::SegmentEnd> segmentEndFromRaw(std::string_view raw) noexcept;

}  // namespace korvane
