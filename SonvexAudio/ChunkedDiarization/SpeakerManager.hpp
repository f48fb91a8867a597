#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SonvexAudio/ChunkedDiarization/Speaker.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"

namespace sonvex {

// The in-memory speaker database of the chunked diarizer: speaker records by
// id, the thresholds that decide whether an embedding belongs to a known
// speaker, and the counter that numbers new speakers. A plain value with one
// owner, who serialises every change; no operation throws.
class SpeakerManager {
public:
    static constexpr std::size_t embeddingSize = 256;

    struct SpeakerMatch {
        std::optional<std::string> id;
        float distance;
    };
    struct MatchingSpeaker {
        std::string id;
        float distance;
    };
    struct MergeablePair {
        std::string speakerToMerge;
        std::string destination;
    };
    struct GlobalStats {
        long totalSpeakers;
        float totalDuration;
        float averageConfidence;
        long speakersWithHistory;
    };

    SpeakerManager(float speakerThreshold = 0.65f, float embeddingThreshold = 0.45f, float minSpeechDuration = 1.0f,
                   float minEmbeddingUpdateDuration = 2.0f);

    float speakerThreshold;
    float embeddingThreshold;
    float minSpeechDuration;
    // Stored for callers; the manager's rules do not use it.
    float minEmbeddingUpdateDuration;

    // The speaker a 256-value embedding belongs to: its nearest speaker when
    // strictly closer than the threshold (updated), else a new speaker when
    // the speech is long enough, else none. `confidence` and `newName` are
    // accepted for callers' convenience and take no part in the rule.
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                         float confidence = 1.0f, std::optional<float> speakerThreshold = std::nullopt,
                                         std::optional<std::string> newName = std::nullopt);
    // The nearest speaker within the threshold (inclusive), else (none, +inf).
    SpeakerMatch findSpeaker(const std::vector<float>& embedding,
                             std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<MatchingSpeaker> findMatchingSpeakers(const std::vector<float>& embedding,
                                                      std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;

    // Steps of assignSpeaker that the chunked diarizer also runs itself.
    SpeakerMatch nearestSpeaker(const std::vector<float>& embedding) const;
    void updateExistingSpeaker(const std::string& id, const std::vector<float>& embedding, float duration,
                               float distance);

    void initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                 SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                                 bool preserveIfPermanent = true);
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeaker(const std::string& id, std::optional<std::string> name,
                       const std::vector<float>& currentEmbedding, float duration,
                       const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                       std::optional<SpeakerTimestamp> createdAt, std::optional<SpeakerTimestamp> updatedAt,
                       bool isPermanent);
    void reset(bool keepIfPermanent = false);

    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();

    void mergeSpeaker(const std::string& source, const std::string& destination,
                      std::optional<std::string> mergedName = std::nullopt, bool stopIfPermanent = true);
    std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                  bool excludeIfBothPermanent = true) const;

    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    void removeSpeakersInactive(SpeakerTimestamp since, bool keepIfPermanent = true);
    void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
    void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent = true);

    bool hasSpeaker(const std::string& id) const { return speakerDatabase_.count(id) != 0; }
    std::size_t speakerCount() const { return speakerDatabase_.size(); }
    // Sorted by plain text comparison ("1", "10", "2").
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    const std::map<std::string, Speaker>& getAllSpeakers() const { return speakerDatabase_; }
    std::vector<Speaker> getSpeakerList() const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    // The ids, as speakerIds.
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }

    // Moves one history entry between two speakers; true also when both ids
    // are the same and the segment is in that speaker's history.
    bool reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to);

    GlobalStats getGlobalSpeakerStats() const;

private:
    // The number a newly created speaker takes: never an id already stored.
    std::int64_t nextFreeSpeakerNumber() const;

    AppLogger logger_{"SpeakerManager"};
    std::map<std::string, Speaker> speakerDatabase_;
    std::int64_t nextSpeakerId_ = 1;
    std::int64_t highestSpeakerId_ = 0;
};

}  // namespace sonvex
