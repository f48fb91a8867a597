/*
 * Converts a session manifest between its struct form and one JSON object, and loads or stores
 * that text in a session directory. Each enum maps to a fixed string in toString, and the FromRaw
 * functions invert it by comparing the text against each enumerator in turn. encoded builds the
 * object field by field and leaves out absent optionals. decode reads the same keys back through
 * the platform JSON reader and reports unknown enum strings as corrupted. beginSegment and
 * endSegment only touch the end of the segment list, so segments keep the order they were opened
 * in.
 */
#include "KorvaneAudioKit/Session/Manifest.hpp"

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"
#include "Platform/System/AtomicFile.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace korvane {

using platform::json::Reader;

std::string_view toString(Manifest::Status status) noexcept {
    switch (status) {
        case Manifest::Status::recording:
            return "recording";
        case Manifest::Status::stopped:
            return "stopped";
        case Manifest::Status::finalized:
            return "finalized";
    }
    // Reached only by a value outside the three enumerators, such as one cast from an integer.
    return "recording";
}

// Linear search over the three values. The comparison is exact and case-sensitive, so "Stopped"
// gives nullopt.
std::optional<Manifest::Status> manifestStatusFromRaw(std::string_view raw) noexcept {
    for (auto status : {Manifest::Status::recording, Manifest::Status::stopped, Manifest::Status::finalized}) {
        if (toString(status) == raw) {
            return status;
        }
    }
    return std::nullopt;
}

std::string_view toString(Manifest::SegmentEnd end) noexcept {
    switch (end) {
        case Manifest::SegmentEnd::paused:
            return "paused";
        case Manifest::SegmentEnd::deviceChanged:
            return "deviceChanged";
        case Manifest::SegmentEnd::stopped:
            return "stopped";
    }
    // Out-of-range values encode as "stopped".
    return "stopped";
}

std::optional<Manifest::SegmentEnd> segmentEndFromRaw(std::string_view raw) noexcept {
    for (auto end :
         {Manifest::SegmentEnd::paused, Manifest::SegmentEnd::deviceChanged, Manifest::SegmentEnd::stopped}) {
        if (toString(end) == raw) {
            return end;
        }
    }
    return std::nullopt;
}

Manifest::Manifest(SessionID id, std::int64_t start, const std::vector<LaneReport>& reports)
    : sessionId(std::move(id)), startedAt(start) {
    for (const auto& report : reports) {
        // Each entry's file name is derived from the lane, not taken from the report.
        lanes.push_back(LaneEntry{report.lane, file(report.lane), report.status});
    }
    segments.push_back(Segment{0, start, std::nullopt, std::nullopt});
}

void Manifest::beginSegment(std::uint64_t at, std::int64_t start) {
    segments.push_back(Segment{at, start, std::nullopt, std::nullopt});
}

void Manifest::endSegment(std::uint64_t at, SegmentEnd by) {
    // With an empty list or an already closed last segment, a second pause or stop is a no-op that
    // keeps the first end sample and reason.
    if (segments.empty() || segments.back().endSample.has_value()) {
        return;
    }
    segments.back().endSample = at;
    segments.back().endedBy = by;
}

// Every matching entry is updated, so duplicate lane entries stay in agreement; a lane with no
// entry changes nothing.
void Manifest::setStatus(LaneHealth health, Lane lane) {
    for (auto& entry : lanes) {
        if (entry.lane == lane) {
            entry.status = health;
        }
    }
}

std::string Manifest::file(Lane lane) { return std::string(name(lane)) + ".wav"; }

std::string Manifest::encoded() const {
    // Key order in the output comes from nlohmann::json's sorted object map, not from insertion
    // order.
    nlohmann::json object = nlohmann::json::object();
    object["version"] = version;
    object["sessionId"] = toJson(sessionId);
    object["sampleRate"] = sampleRate;
    object["startedAt"] = startedAt;
    object["status"] = std::string(toString(status));
    // An absent stop reason leaves the key out rather than writing null.
    if (stopReason) {
        object["stopReason"] = toJson(*stopReason);
    }
    nlohmann::json laneArray = nlohmann::json::array();
    for (const auto& entry : lanes) {
        laneArray.push_back(
            nlohmann::json{{"lane", toJson(entry.lane)}, {"file", entry.file}, {"status", toJson(entry.status)}});
    }
    object["lanes"] = std::move(laneArray);
    nlohmann::json segmentArray = nlohmann::json::array();
    for (const auto& segment : segments) {
        nlohmann::json item{{"startSample", segment.startSample}, {"startedAt", segment.startedAt}};
        if (segment.endSample) {
            item["endSample"] = *segment.endSample;
        }
        if (segment.endedBy) {
            item["endedBy"] = std::string(toString(*segment.endedBy));
        }
        segmentArray.push_back(std::move(item));
    }
    object["segments"] = std::move(segmentArray);
    if (recording) {
        object["recording"] = nlohmann::json{{"file", recording->file}, {"samples", recording->samples}};
    }
    return platform::json::writeLine(object);
}

Manifest Manifest::decode(std::string_view bytes) {
    const nlohmann::json document = platform::json::parse(bytes);
    const Reader reader(document);
    Manifest manifest;
    manifest.version = reader.get<std::int64_t>("version");
    manifest.sessionId = readSessionID(reader.member("sessionId"));
    manifest.sampleRate = reader.get<std::int64_t>("sampleRate");
    manifest.startedAt = reader.get<std::int64_t>("startedAt");
    {
        const Reader status = reader.member("status");
        const std::string text = status.string();
        const auto value = manifestStatusFromRaw(text);
        if (!value) {
            status.corrupted("Cannot initialize Status from invalid String value " + text);
        }
        manifest.status = *value;
    }
    if (auto reason = reader.optionalMember("stopReason")) {
        manifest.stopReason = readStopReason(*reason);
    }
    // Entries are appended in array order, so lanes and segments keep the order they were encoded
    // in.
    for (const Reader& entry : reader.member("lanes").elements()) {
        LaneEntry lane;
        lane.lane = readLane(entry.member("lane"));
        lane.file = entry.get<std::string>("file");
        lane.status = readLaneHealth(entry.member("status"));
        manifest.lanes.push_back(std::move(lane));
    }
    for (const Reader& item : reader.member("segments").elements()) {
        Segment segment;
        segment.startSample = item.get<std::uint64_t>("startSample");
        segment.startedAt = item.get<std::int64_t>("startedAt");
        // A missing endSample leaves the segment open, matching how encoded writes an open
        // segment.
        segment.endSample = item.getOptional<std::uint64_t>("endSample");
        if (auto endedBy = item.optionalMember("endedBy")) {
            const std::string text = endedBy->string();
            const auto value = segmentEndFromRaw(text);
            if (!value) {
                endedBy->corrupted("Cannot initialize SegmentEnd from invalid String value " + text);
            }
            segment.endedBy = *value;
        }
        manifest.segments.push_back(std::move(segment));
    }
    // An absent key leaves recording empty, matching encoded's omission.
    if (auto recording = reader.optionalMember("recording")) {
        manifest.recording =
            RecordingFile{recording->get<std::string>("file"), recording->get<std::uint64_t>("samples")};
    }
    return manifest;
}

Manifest Manifest::read(const std::filesystem::path& directory) {
    const auto path = directory / fileName;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // ifstream gives no error code of its own, so errno from the failed open is used when set;
        // otherwise ENOENT is reported.
        throw std::system_error(errno != 0 ? errno : ENOENT, std::generic_category(),
                                "could not open " + path.string());
    }
    std::ostringstream bytes;
    // Copies the whole file into memory through the stream buffer.
    bytes << in.rdbuf();
    // Only badbit on the input stream is treated as a read failure.
    if (in.bad()) {
        throw std::system_error(EIO, std::generic_category(), "could not read " + path.string());
    }
    return decode(bytes.str());
}

void Manifest::write(const std::filesystem::path& directory, bool durable) const {
    // The text is encoded before writing begins, so an exception from encoding leaves the existing
    // file untouched.
    platform::writeFileAtomically(directory / fileName, encoded(), durable);
}

}  // namespace korvane
