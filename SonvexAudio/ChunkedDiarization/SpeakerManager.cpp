/*
 * Keeps the diarizer's speakers in a map keyed by string id and decides, from the cosine distance
 * between embeddings, whether a new embedding joins a known speaker or starts a new one.
 * assignSpeaker runs the main path: it checks the size, passes the embedding through l2Normalized,
 * asks nearestSpeaker for the closest record, and then either updates that record through
 * updateExistingSpeaker or numbers a fresh speaker through nextFreeSpeakerNumber. Two counters,
 * nextSpeakerId_ and highestSpeakerId_, follow the numeric ids, and the calls that insert or clear
 * records adjust them. The isPermanent flag shields records from removal, reset, merge and
 * overwrite whenever the caller's keep flag asks for it.
 */
#include "SonvexAudio/ChunkedDiarization/SpeakerManager.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Platform/Json/FloatFormat.hpp"
#include "Platform/System/Uuid.hpp"
#include "SonvexAudio/ChunkedDiarization/SpeakerUtilities.hpp"

namespace sonvex {

namespace {
// Starting distance for every search and the distance reported when nothing matches; any finite
// distance compares below it.
constexpr float infinity = std::numeric_limits<float>::infinity();
}

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : speakerThreshold(speakerThreshold),
      embeddingThreshold(embeddingThreshold),
      minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration) {}

// Linear scan over all records; with an empty database the result is (none, +inf).
SpeakerManager::SpeakerMatch SpeakerManager::nearestSpeaker(const std::vector<float>& embedding) const {
    SpeakerMatch best{std::nullopt, infinity};
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        // The comparison is strict, so on equal distances the first id in map order wins, and a
        // speaker whose distance comes back as infinity or NaN is never chosen.
        if (distance < best.distance) best = {id, distance};
    }
    return best;
}

// Two bands inside the speaker threshold: closer than embeddingThreshold (0.45 by default) refines
// the main embedding, and farther only adds talk time.
void SpeakerManager::updateExistingSpeaker(const std::string& id, const std::vector<float>& embedding, float duration,
                                           float distance) {
    auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.error("Speaker " + id + " not found in database");
        return;
    }
    Speaker& speaker = found->second;
    if (distance < embeddingThreshold) {
        float squares = 0;
        for (float v : embedding) squares += v * v;
        // The sum must exceed 0.01, that is a magnitude above 0.1. Written as a negation so that a
        // NaN sum also returns early; in that case the speaker is left entirely unchanged, with no
        // duration added.
        if (!(squares > 0.01f)) return;
        speaker.updateMainEmbedding(duration, embedding, platform::makeUuidString(), 0.9f);
    } else {
        // The record's embedding is left as it is; only the accumulated duration and the update
        // time move.
        speaker.duration += duration;
        speaker.updatedAt = speakerTimestampNow();
    }
}

// Example: the counter is 3 and the ids "2" and "7" are stored, so "2" is ignored, "7" raises the
// result to 8, and the new speaker becomes "8".
std::int64_t SpeakerManager::nextFreeSpeakerNumber() const {
    // Records loaded as known speakers (or kept by a reset) may carry numbers
    // at or above the counter; a new speaker must never take their place.
    std::int64_t next = nextSpeakerId_;
    for (const auto& [id, speaker] : speakerDatabase_)
        if (auto number = numericSpeakerId(id);
            number && *number >= next && *number < std::numeric_limits<std::int64_t>::max())
            next = *number + 1;
    return next;
}

// The third and fifth parameters are unnamed here and play no part in the decision.
std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration, float,
                                                     std::optional<float> thresholdOverride,
                                                     std::optional<std::string>) {
    // Any size other than 256 is refused before the database is touched or any counter changes.
    if (embedding.size() != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    const auto normalized = l2Normalized(embedding);
    const float threshold = thresholdOverride.value_or(speakerThreshold);
    const auto nearest = nearestSpeaker(normalized);
    // Strictly below the threshold, while findSpeaker accepts equality. With the default 0.65, a
    // distance of exactly 0.65 is not assigned here but is found there.
    if (nearest.id && nearest.distance < threshold) {
        updateExistingSpeaker(*nearest.id, normalized, speechDuration, nearest.distance);
        // Looked up again after the update, so the caller receives a copy of the record as it now
        // stands.
        return speakerDatabase_.at(*nearest.id);
    }
    // With no match close enough, speech shorter than minSpeechDuration (1 s by default) creates
    // nothing and yields none.
    if (speechDuration >= minSpeechDuration) {
        const std::int64_t number = nextFreeSpeakerNumber();
        const std::string id = std::to_string(number);
        // The counter moves past the number just used, so the next creation starts its scan above
        // it.
        nextSpeakerId_ = number + 1;
        highestSpeakerId_ = std::max(highestSpeakerId_, number);
        const SpeakerTimestamp now = speakerTimestampNow();
        Speaker speaker(id, "Speaker " + id, normalized, speechDuration, now, now, false);
        speaker.addRawEmbedding(RawEmbedding(platform::makeUuidString(), normalized, speakerTimestampNow()));
        // Creation time and update time share one clock reading, while the first history entry
        // takes its own reading.
        speakerDatabase_.insert_or_assign(id, speaker);
        // When the database was empty, the logged distance is the +inf start value.
        logger_.info("Created new speaker " + id + " (distance to closest: " + platform::formatFloat(nearest.distance) +
                     ")");
        return speaker;
    }
    logger_.debug("Audio segment too short (" + platform::formatFloat(speechDuration) + "s) to create new speaker");
    return std::nullopt;
}

SpeakerManager::SpeakerMatch SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                         std::optional<float> thresholdOverride) const {
    const float threshold = thresholdOverride.value_or(speakerThreshold);
    const auto nearest = nearestSpeaker(embedding);
    // A threshold override replaces speakerThreshold for this call only; the stored field is
    // unchanged.
    if (nearest.id && nearest.distance <= threshold) return nearest;
    return {std::nullopt, infinity};
}

// Returns every speaker within the threshold (inclusive), nearest first.
std::vector<SpeakerManager::MatchingSpeaker> SpeakerManager::findMatchingSpeakers(
    const std::vector<float>& embedding, std::optional<float> thresholdOverride) const {
    const float threshold = thresholdOverride.value_or(speakerThreshold);
    std::vector<MatchingSpeaker> matches;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance <= threshold) matches.push_back({id, distance});
    }
    // Because the sort is stable, speakers at equal distance keep map order, which is ascending
    // string id.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const MatchingSpeaker& a, const MatchingSpeaker& b) { return a.distance < b.distance; });
    return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& predicate) const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_)
        if (predicate(speaker)) ids.push_back(id);
    return ids;
}

// Loads records in one of four modes, and each id collision is handled by the mode. Records with a
// wrong embedding size are skipped and logged.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    // In reset mode the database is cleared first, so the only collisions left are with permanent
    // records that the reset kept.
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    std::int64_t highest = 0;
    for (const Speaker& input : speakers) {
        const std::string& id = input.id;
        if (input.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + id +
                            " - invalid embedding size: " + std::to_string(input.currentEmbedding.size()));
            continue;
        }
        auto found = speakerDatabase_.find(id);
        if (found == speakerDatabase_.end()) {
            speakerDatabase_.emplace(id, input);
        } else {
            Speaker& existing = found->second;
            switch (mode) {
                case SpeakerInitializationMode::skip:
                    logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
                    continue;
                // Reset deliberately falls through to overwrite for records that survived the
                // reset.
                case SpeakerInitializationMode::reset:
                case SpeakerInitializationMode::overwrite:
                    if (existing.isPermanent && preserveIfPermanent) {
                        logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
                    existing = input;
                    break;
                case SpeakerInitializationMode::merge:
                    if (existing.isPermanent && preserveIfPermanent) {
                        logger_.warning("Failed to merge Speaker " + id + " into Speaker " + existing.id +
                                        " because the existing speaker is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
                    existing.mergeWith(input, input.name);
                    break;
            }
        }
        // Counts only input ids that were stored, overwritten or merged; skipped entries and
        // records already present are not counted.
        if (auto number = numericSpeakerId(id)) highest = std::max(highest, *number);
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(input.rawEmbeddings.size()) +
                     " raw embeddings");
    }
    // Both counters are set from this input alone, so an empty list sets them to 0 and 1. New
    // numbers stay clear of stored ids only because nextFreeSpeakerNumber rescans the database.
    highestSpeakerId_ = highest;
    nextSpeakerId_ = highest + 1;
    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
                 " known speakers, next ID will be: " + std::to_string(highest + 1));
}

// Forwards every field of the record. A stored record's createdAt is not replaced by this call.
void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id, speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                  speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, std::optional<std::string> name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<SpeakerTimestamp> createdAt, std::optional<SpeakerTimestamp> updatedAt,
                                   bool isPermanent) {
    if (auto found = speakerDatabase_.find(id); found != speakerDatabase_.end()) {
        Speaker& stored = found->second;
        stored.currentEmbedding = currentEmbedding;
        stored.duration = duration;
        stored.rawEmbeddings = rawEmbeddings;
        stored.updateCount = updateCount;
        // A missing update time becomes the current time rather than keeping the old one.
        stored.updatedAt = updatedAt.value_or(speakerTimestampNow());
        if (name) stored.name = std::move(*name);
        // The permanent flag can only be raised here; passing false never clears it. Use
        // revokePermanence for that.
        if (isPermanent) stored.isPermanent = true;
        logger_.info("Updated existing speaker: " + id);
        return;
    }
    Speaker speaker(id, std::move(name), currentEmbedding, duration, createdAt, updatedAt, isPermanent);
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    speakerDatabase_.emplace(id, std::move(speaker));
    // Inserting a numeric id lifts both counters. Example: the counters are 3 and 4, and inserting
    // "10" makes them 10 and 11.
    if (auto number = numericSpeakerId(id)) {
        highestSpeakerId_ = std::max(highestSpeakerId_, *number);
        if (*number < std::numeric_limits<std::int64_t>::max()) nextSpeakerId_ = std::max(nextSpeakerId_, *number + 1);
    }
    logger_.info("Inserted new speaker: " + id);
}

// Example with keepIfPermanent: the permanent records "4" and "x" survive, highest becomes 4 and
// the next number 5; a non-numeric id does not count.
void SpeakerManager::reset(bool keepIfPermanent) {
    if (!keepIfPermanent) {
        speakerDatabase_.clear();
        highestSpeakerId_ = 0;
    } else {
        std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent; });
        highestSpeakerId_ = 0;
        for (const auto& [id, speaker] : speakerDatabase_)
            if (auto number = numericSpeakerId(id)) highestSpeakerId_ = std::max(highestSpeakerId_, *number);
    }
    nextSpeakerId_ = highestSpeakerId_ + 1;
    logger_.info("Speaker database reset");
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    found->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    found->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    for (auto& [id, speaker] : speakerDatabase_) speaker.isPermanent = false;
}

// Returns silently when the ids are equal or either id is missing. The destination keeps its id,
// and the source record is erased after merging.
void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  std::optional<std::string> mergedName, bool stopIfPermanent) {
    if (source == destination) return;
    auto from = speakerDatabase_.find(source);
    auto to = speakerDatabase_.find(destination);
    if (from == speakerDatabase_.end() || to == speakerDatabase_.end()) return;
    // Only the source's permanence is checked; a permanent destination can still absorb another
    // speaker.
    if (stopIfPermanent && from->second.isPermanent) return;
    to->second.mergeWith(from->second, std::move(mergedName));
    speakerDatabase_.erase(from);
}

// Compares every unordered pair once, which costs about n²/2 distance computations. Pairs strictly
// closer than the threshold are listed.
std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> thresholdOverride,
                                                                              bool excludeIfBothPermanent) const {
    const float threshold = thresholdOverride.value_or(speakerThreshold);
    std::vector<const Speaker*> speakers;
    // Pointers into the map stay valid because this const method does not modify the map.
    for (const auto& [id, speaker] : speakerDatabase_) speakers.push_back(&speaker);
    std::vector<MergeablePair> pairs;
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        for (std::size_t j = i + 1; j < speakers.size(); ++j) {
            const Speaker& a = *speakers[i];
            const Speaker& b = *speakers[j];
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                logger_.info("findMergeablePairs: Skipping " + a.id + " and " + b.id + " as both are permanent");
                continue;
            }
            if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < threshold) {
                // The permanent member of a pair is chosen as the destination. Example: "1" is
                // permanent and "2" is not, so the result is {"2", "1"}, meaning "2" merges into
                // "1". With neither permanent, the later id in map order merges into the earlier
                // one.
                if (b.isPermanent)
                    pairs.push_back({a.id, b.id});
                else
                    pairs.push_back({b.id, a.id});
            }
        }
    }
    return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    auto found = speakerDatabase_.find(id);
    // Permanence is tested before existence, and each failure logs its own reason.
    if (keepIfPermanent && found != speakerDatabase_.end() && found->second.isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    speakerDatabase_.erase(found);
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(SpeakerTimestamp since, bool keepIfPermanent) {
    // The loop runs over a full copy, so erasing from the map never invalidates the iterator in
    // use.
    const auto snapshot = speakerDatabase_;
    for (const auto& [id, speaker] : snapshot) {
        // Strictly older than since; a record updated exactly at the cutoff stays.
        if (speaker.updatedAt < since && !(keepIfPermanent && speaker.isPermanent)) {
            speakerDatabase_.erase(id);
            logger_.info("Removing speaker " + id + " due to inactivity");
        }
    }
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    // NaN is rejected outright, because clamping it would not give a usable period.
    if (std::isnan(seconds)) {
        logger_.error("Invalid inactivity period: nan");
        return;
    }
    // Longer periods than the microsecond clock can hold (about 292 000
    // years either way) mean the same as the longest it holds.
    constexpr double longest = 9.2e12;
    // Example: 9.2e12 s is 9.2e18 µs, just below the int64 limit of about 9.22e18. A negative
    // period puts the cutoff in the future.
    seconds = std::clamp(seconds, -longest, longest);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
    removeSpeakersInactive(speakerTimestampNow() - span, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent) {
    // Same copy-then-erase pattern as removeSpeakersInactive; the predicate sees each record as it
    // was before any removal in this call.
    const auto snapshot = speakerDatabase_;
    for (const auto& [id, speaker] : snapshot) {
        if (predicate(speaker) && !(keepIfPermanent && speaker.isPermanent)) {
            speakerDatabase_.erase(id);
            logger_.info("Removing speaker " + id + " based on predicate");
        }
    }
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_)
        if (speaker.isPermanent) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> list;
    for (const auto& [id, speaker] : speakerDatabase_) list.push_back(speaker);
    return list;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) return std::nullopt;
    return found->second;
}

bool SpeakerManager::reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to) {
    auto source = speakerDatabase_.find(from);
    auto target = speakerDatabase_.find(to);
    if (source == speakerDatabase_.end() || target == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    // Only the first history entry with this segment id is moved.
    auto& history = source->second.rawEmbeddings;
    auto found = std::find_if(history.begin(), history.end(),
                              [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (found == history.end()) {
        logger_.warning("Segment " + segmentId + " not found in speaker " + from);
        return false;
    }
    // Moving an entry to the speaker that already holds it would store it twice.
    if (from != to) {
        // Copied before the erase, because erasing invalidates the found iterator.
        RawEmbedding moved = *found;
        history.erase(found);
        target->second.rawEmbeddings.push_back(std::move(moved));
    }
    logger_.info("Reassigned segment " + segmentId + " from " + from + " to " + to);
    return true;
}

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
    // An empty database returns zeros without logging, which also avoids dividing by a zero count.
    if (speakerDatabase_.empty()) return {0, 0, 0, 0};
    const long total = static_cast<long>(speakerDatabase_.size());
    float duration = 0;
    std::int64_t updates = 0;
    long withHistory = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        duration += speaker.duration;
        updates += speaker.updateCount;
        if (!speaker.rawEmbeddings.empty()) ++withHistory;
    }
    // Average updates per speaker divided by 10. Example: 3 speakers with 45 updates give 1.5,
    // which is logged as 1.50 but returned capped to 1.0.
    const float uncapped = static_cast<float>(updates) / static_cast<float>(total) / 10.0f;
    char line[256];
    std::snprintf(line, sizeof line,
                  "Global stats - Speakers: %ld, Duration: %.1fs, Avg confidence: %.2f, With history: %ld", total,
                  static_cast<double>(duration), static_cast<double>(uncapped), withHistory);
    logger_.info(line);
    return {total, duration, std::min(uncapped, 1.0f), withHistory};
}

}  // namespace sonvex
