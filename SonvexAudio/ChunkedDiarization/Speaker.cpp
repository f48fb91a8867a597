/*
 * Keeps speaker records: unit-length voice embeddings, a bounded history of per-segment
 * embeddings, blending and merging of voices, a JSON round trip, and a snapshot with a numeric id.
 * Every place that sets a main embedding passes through l2Normalized. History additions reject
 * near-zero vectors, and recalculation averages the history. Timestamps are held in whole
 * microseconds and written as seconds from a fixed reference point. Decoding checks segment ids as
 * UUID text and checks timestamp range, and fails through the reader's corrupted call.
 */
#include "SonvexAudio/ChunkedDiarization/Speaker.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"
#include "Platform/System/Uuid.hpp"

namespace sonvex {

namespace {

float sumOfSquares(const std::vector<float>& x) {
    float sum = 0;
    for (float value : x) sum += value * value;
    return sum;
}

// Timestamps travel as seconds since 2001-01-01 00:00:00 UTC.
constexpr std::int64_t referenceDateMicroseconds = 978307200LL * 1000000LL;

nlohmann::json timestampJson(SpeakerTimestamp time) {
    // The reference is subtracted in integer microseconds before the division to double. Example:
    // 1500000 microseconds past the reference is written as 1.5.
    const std::int64_t micros = time.time_since_epoch().count() - referenceDateMicroseconds;
    return static_cast<double>(micros) / 1e6;
}

SpeakerTimestamp timestampFrom(const platform::json::Reader& reader) {
    const double seconds = reader.float64();
    const double micros = seconds * 1e6;
    // Well inside what a 64-bit microsecond count can carry from the
    // reference date on, so the conversion below is defined.
    if (!std::isfinite(micros) || std::fabs(micros) > 4e18)
        reader.corrupted("Timestamp out of range: " + std::to_string(seconds));
    // llround takes the nearest microsecond, so 1.5 reads back as 1500000 microseconds plus the
    // reference.
    return SpeakerTimestamp(std::chrono::microseconds(std::llround(micros) + referenceDateMicroseconds));
}

// The canonical 8-4-4-4-12 text of a UUID in either case, returned in upper
// case; none for anything else.
std::optional<std::string> canonicalUuid(std::string_view text) {
    // Thirty-six characters are 32 hex digits plus 4 hyphens.
    if (text.size() != 36) return std::nullopt;
    std::string upper(text);
    for (std::size_t i = 0; i < upper.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const unsigned char c = static_cast<unsigned char>(upper[i]);
        if (hyphen) {
            if (c != '-') return std::nullopt;
        } else if (!std::isxdigit(c)) {
            return std::nullopt;
        } else {
            // Hex letters are raised to upper case, so "a" becomes "A" and digits are unchanged.
            // Ids of different case therefore compare equal after decoding.
            upper[i] = static_cast<char>(std::toupper(c));
        }
    }
    return upper;
}

nlohmann::json floatsJson(const std::vector<float>& values) {
    auto array = nlohmann::json::array();
    for (float value : values) array.push_back(platform::json::float32(value));
    return array;
}

}  // namespace

SpeakerTimestamp speakerTimestampNow() {
    // time_point_cast drops the part below a microsecond, which matches the precision of the
    // stored timestamps.
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::vector<float> l2Normalized(const std::vector<float>& x) {
    if (x.empty()) return x;
    const float norm = std::sqrt(sumOfSquares(x));
    // Example: {3, 4} has norm 5 and scale 0.2, which gives {0.6, 0.8}.
    const float scale = 1.0f / std::max(norm, 1e-12f);
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * scale;
    return out;
}

std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
    std::string_view digits = id;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Text such as "", "-" or "12a" is rejected, while leading zeros are accepted, so "007" gives
    // 7.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parse with the sign so that the most negative value fits.
    std::string text(negative ? "-" : "");
    text += digits;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value outside the 64-bit range makes from_chars report an error, and the result is then
    // none.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The public constructor normalises the vector. The private Unchecked one below keeps decoded
// values exactly as read.
RawEmbedding::RawEmbedding(std::string segmentId, const std::vector<float>& embedding, SpeakerTimestamp timestamp)
    : segmentId(std::move(segmentId)), embedding(l2Normalized(embedding)), timestamp(timestamp) {}

RawEmbedding::RawEmbedding(Unchecked, std::string segmentId, std::vector<float> embedding, SpeakerTimestamp timestamp)
    : segmentId(std::move(segmentId)), embedding(std::move(embedding)), timestamp(timestamp) {}

nlohmann::json RawEmbedding::toJson() const {
    return {{"segmentId", segmentId}, {"embedding", floatsJson(embedding)}, {"timestamp", timestampJson(timestamp)}};
}

RawEmbedding RawEmbedding::fromJson(const platform::json::Reader& reader) {
    const auto idReader = reader.member("segmentId");
    // The id is stored in upper case, so lower-case input is accepted but written back in upper
    // case.
    auto id = canonicalUuid(idReader.string());
    if (!id) idReader.corrupted("Attempted to decode UUID from invalid UUID string.");
    auto embedding = reader.get<std::vector<float>>("embedding");
    const auto timestamp = timestampFrom(reader.member("timestamp"));
    return RawEmbedding(Unchecked{}, std::move(*id), std::move(embedding), timestamp);
}

Speaker::Speaker(std::optional<std::string> givenId, std::optional<std::string> givenName,
                 const std::vector<float>& embedding, float duration, std::optional<SpeakerTimestamp> givenCreatedAt,
                 std::optional<SpeakerTimestamp> givenUpdatedAt, bool permanent)
    : duration(duration), isPermanent(permanent) {
    // Reading the clock once makes createdAt and updatedAt equal when both are missing.
    const SpeakerTimestamp now = speakerTimestampNow();
    // A missing id gets a fresh UUID string, and a missing name then defaults to that id.
    id = givenId ? std::move(*givenId) : platform::makeUuidString();
    name = givenName ? std::move(*givenName) : id;
    currentEmbedding = l2Normalized(embedding);
    createdAt = givenCreatedAt.value_or(now);
    updatedAt = givenUpdatedAt.value_or(now);
}

void Speaker::addRawEmbedding(const RawEmbedding& raw) {
    // Written as !(x > 0.01), the test also rejects a NaN sum. A unit vector sums to 1, so only
    // near-zero vectors are refused.
    if (!(sumOfSquares(raw.embedding) > 0.01f)) return;
    // Erasing the front entry drops the oldest one and keeps the history at capacity.
    if (rawEmbeddings.size() >= speakerHistoryCapacity) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(raw);
    recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const std::string& segmentId) {
    auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                              [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (found == rawEmbeddings.end()) return std::nullopt;
    // The entry is copied before erase, because erase invalidates the iterator.
    RawEmbedding removed = *found;
    rawEmbeddings.erase(found);
    recalculateMainEmbedding();
    return removed;
}

void Speaker::recalculateMainEmbedding() {
    // With an empty history, or an empty first entry, the main embedding is left as it was.
    if (rawEmbeddings.empty() || rawEmbeddings.front().embedding.empty()) return;
    const std::size_t dimension = rawEmbeddings.front().embedding.size();
    std::vector<float> sum(dimension, 0.0f);
    std::size_t count = 0;
    for (const RawEmbedding& raw : rawEmbeddings) {
        // Entries whose length differs from the first are skipped. The first always matches
        // itself, so count is at least 1 and the division is defined.
        if (raw.embedding.size() != dimension) continue;
        for (std::size_t i = 0; i < dimension; ++i) sum[i] += raw.embedding[i];
        ++count;
    }
    // Example: entries {1, 0} and {0, 1} average to {0.5, 0.5}, which normalises to about {0.707,
    // 0.707}.
    for (float& value : sum) value /= static_cast<float>(count);
    currentEmbedding = l2Normalized(sum);
    updatedAt = speakerTimestampNow();
}

void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding,
                                  const std::string& segmentId, float alpha) {
    if (!(sumOfSquares(embedding) > 0.01f)) return;
    const std::vector<float> normalized = l2Normalized(embedding);
    // addRawEmbedding has already reset the main embedding to the history mean, which includes
    // this segment. With alpha 0.8 the result is 0.8 * mean + 0.2 * segment.
    addRawEmbedding(RawEmbedding(segmentId, normalized, speakerTimestampNow()));
    // When the lengths differ, the blend is skipped and the recalculated mean stands.
    if (currentEmbedding.size() == normalized.size()) {
        std::vector<float> blended(normalized.size());
        for (std::size_t i = 0; i < blended.size(); ++i)
            blended[i] = alpha * currentEmbedding[i] + (1 - alpha) * normalized[i];
        currentEmbedding = l2Normalized(blended);
    }
    // Duration, time and count change only for an embedding that passed the energy check above.
    duration += segmentDuration;
    updatedAt = speakerTimestampNow();
    updateCount += 1;
}

void Speaker::mergeWith(const Speaker& other, std::optional<std::string> keepName) {
    std::vector<RawEmbedding> combined = rawEmbeddings;
    combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    if (combined.size() > speakerHistoryCapacity) {
        // Above capacity the list is sorted newest first and cut to the 50 newest. The stable sort
        // keeps this speaker's entries ahead of other's on equal timestamps.
        std::stable_sort(combined.begin(), combined.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
        combined.erase(combined.begin() + speakerHistoryCapacity, combined.end());
    }
    rawEmbeddings = std::move(combined);
    duration += other.duration;
    if (keepName) name = std::move(*keepName);
    // The main embedding is rebuilt from the merged history; other's main embedding is never read.
    recalculateMainEmbedding();
    updatedAt = speakerTimestampNow();
    updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

nlohmann::json Speaker::toJson() const {
    auto raws = nlohmann::json::array();
    for (const RawEmbedding& raw : rawEmbeddings) raws.push_back(raw.toJson());
    return {
        {"id", id},
        {"name", name},
        {"currentEmbedding", floatsJson(currentEmbedding)},
        {"duration", platform::json::float32(duration)},
        {"createdAt", timestampJson(createdAt)},
        {"updatedAt", timestampJson(updatedAt)},
        {"updateCount", updateCount},
        {"rawEmbeddings", std::move(raws)},
        {"isPermanent", isPermanent},
    };
}

Speaker Speaker::fromJson(const platform::json::Reader& reader) {
    // The Decoded constructor leaves fields at their defaults, and each of them is then
    // overwritten from the reader.
    Speaker speaker{Decoded{}};
    speaker.id = reader.get<std::string>("id");
    speaker.name = reader.get<std::string>("name");
    speaker.currentEmbedding = reader.get<std::vector<float>>("currentEmbedding");
    speaker.duration = reader.get<float>("duration");
    speaker.createdAt = timestampFrom(reader.member("createdAt"));
    speaker.updatedAt = timestampFrom(reader.member("updatedAt"));
    speaker.updateCount = reader.get<std::int64_t>("updateCount");
    // Each history entry is decoded through RawEmbedding::fromJson, so its segment id is checked,
    // and the stored order is kept.
    for (const auto& raw : reader.member("rawEmbeddings").elements())
        speaker.rawEmbeddings.push_back(RawEmbedding::fromJson(raw));
    speaker.isPermanent = reader.get<bool>("isPermanent");
    return speaker;
}

std::string Speaker::toJsonText() const { return platform::json::writeLine(toJson()); }

Speaker Speaker::fromJsonText(std::string_view text) {
    // The text is parsed to a JSON document, which is then read through the same Reader path as
    // fromJson.
    const nlohmann::json document = platform::json::parse(text);
    return fromJson(platform::json::Reader(document));
}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 SpeakerTimestamp createdAt, SpeakerTimestamp updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : name(speaker.name),
      duration(speaker.duration),
      mainEmbedding(speaker.currentEmbedding),
      createdAt(speaker.createdAt),
      updatedAt(speaker.updatedAt) {
    // Masking the sign bit keeps every hash non-negative (taking a magnitude
    // would overflow for the most negative value).
    const auto numeric = numericSpeakerId(speaker.id);
    // Example: an id of "42" gives 42 and "-7" gives -7, so a negative id can come only from
    // numeric text.
    id = numeric ? *numeric
                 : static_cast<std::int64_t>(std::hash<std::string>{}(speaker.id) &
                                             static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()));
}

// An empty name falls back to the numeric id, so id 3 is labelled "Speaker #3".
std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

}  // namespace sonvex
