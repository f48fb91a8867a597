#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {
class Reader;
}

namespace sonvex {

// Times of the speaker database, kept to the microsecond so that they survive
// the JSON form unchanged.
using SpeakerTimestamp = std::chrono::sys_time<std::chrono::microseconds>;

// The current time as a speaker timestamp.
SpeakerTimestamp speakerTimestampNow();

// x scaled to unit length (1e-12 guards the division): a zero vector stays
// zero, an empty one empty. Every embedding of the speaker database goes
// through here.
std::vector<float> l2Normalized(const std::vector<float>& x);

// A speaker id read as a decimal number: an optional "+" or "-", at least one
// digit and nothing else, within the 64-bit range.
std::optional<std::int64_t> numericSpeakerId(std::string_view id);

// The history entries of a speaker hold at most this many embeddings.
inline constexpr std::size_t speakerHistoryCapacity = 50;

// One segment embedding of a speaker's history.
struct RawEmbedding {
    RawEmbedding(std::string segmentId, const std::vector<float>& embedding, SpeakerTimestamp timestamp);

    // Upper-case UUID text of the segment the embedding came from.
    std::string segmentId;
    std::vector<float> embedding;
    SpeakerTimestamp timestamp;

    // Keys "segmentId", "embedding", "timestamp"; every key is required and
    // values are kept exactly as read (no normalisation).
    nlohmann::json toJson() const;
    static RawEmbedding fromJson(const platform::json::Reader& reader);

    bool operator==(const RawEmbedding&) const = default;

private:
    struct Unchecked {};
    RawEmbedding(Unchecked, std::string segmentId, std::vector<float> embedding, SpeakerTimestamp timestamp);
};

// How known speakers are loaded into a database (see SpeakerManager).
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

struct SendableSpeaker;

// One known or discovered voice. Equality and hashing look at the id alone.
struct Speaker {
    Speaker(std::optional<std::string> id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
            float duration = 0, std::optional<SpeakerTimestamp> createdAt = std::nullopt,
            std::optional<SpeakerTimestamp> updatedAt = std::nullopt, bool isPermanent = false);

    std::string id;
    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    SpeakerTimestamp createdAt;
    SpeakerTimestamp updatedAt;
    std::int64_t updateCount = 1;
    // Oldest first.
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    // Appends `raw` (dropping the oldest entry at capacity) and recomputes the
    // main embedding; an embedding whose sum of squares is not above 0.01
    // changes nothing.
    void addRawEmbedding(const RawEmbedding& raw);
    std::optional<RawEmbedding> removeRawEmbedding(const std::string& segmentId);
    // The normalised mean of the history entries of the first entry's length.
    void recalculateMainEmbedding();
    // Records the segment and moves the main embedding to
    // alpha * history mean + (1 - alpha) * segment.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding, const std::string& segmentId,
                             float alpha);
    // Absorbs `other`'s history (the newest entries up to capacity), duration
    // and update count.
    void mergeWith(const Speaker& other, std::optional<std::string> keepName = std::nullopt);

    SendableSpeaker toSendable() const;

    // Keys "id", "name", "currentEmbedding", "duration", "createdAt",
    // "updatedAt", "updateCount", "rawEmbeddings", "isPermanent". Timestamps
    // are seconds since 2001-01-01 00:00:00 UTC. Decoding requires every key,
    // ignores others and keeps values as read; it throws
    // platform::json::DecodingError.
    nlohmann::json toJson() const;
    static Speaker fromJson(const platform::json::Reader& reader);
    // The same from and to JSON text.
    std::string toJsonText() const;
    static Speaker fromJsonText(std::string_view text);

    bool operator==(const Speaker& other) const { return id == other.id; }

private:
    struct Decoded {};
    explicit Speaker(Decoded) {}
};

// A read-only snapshot of a speaker with a numeric id.
struct SendableSpeaker {
    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    SpeakerTimestamp createdAt, SpeakerTimestamp updatedAt);
    // The id is the speaker's numeric id, else a non-negative hash of its id
    // text (not stable between runs).
    explicit SendableSpeaker(const Speaker& speaker);

    std::int64_t id;
    std::string name;
    float duration;
    std::vector<float> mainEmbedding;
    SpeakerTimestamp createdAt;
    SpeakerTimestamp updatedAt;

    // The name, or "Speaker #<id>" when it is empty.
    std::string label() const;

    bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

}  // namespace sonvex

template <>
struct std::hash<sonvex::Speaker> {
    std::size_t operator()(const sonvex::Speaker& speaker) const noexcept {
        return std::hash<std::string>{}(speaker.id);
    }
};

template <>
struct std::hash<sonvex::SendableSpeaker> {
    std::size_t operator()(const sonvex::SendableSpeaker& speaker) const noexcept {
        return std::hash<std::int64_t>{}(speaker.id);
    }
};
