#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "SonvexAudio/ChunkedDiarization/Speaker.hpp"
#include "SonvexAudio/Core/Diarization/DiarizationResult.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"

// Stateless functions over speaker embeddings and speaker records. They log
// through one shared "SpeakerUtilities" logger and never throw.
namespace sonvex::SpeakerUtilities {

struct AssignmentConfig {
    float maxDistanceForAssignment;
    float maxDistanceForUpdate;
    float minSpeakerDuration;
    float minSegmentDuration;

    static AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
    static AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
    // The preset of the platform this build is for: the desktop one.
    static AssignmentConfig current() { return macOS(); }
};

struct AssignmentDecision {
    bool shouldAssign;
    bool shouldUpdate;
    float confidence;
    std::string reason;
};

struct SpeakerCreationParams {
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                          SpeakerTimestamp createdAt, SpeakerTimestamp updatedAt);
    std::string id;
    std::string name;
    float duration;
    std::vector<float> embedding;
    SpeakerTimestamp createdAt;
    SpeakerTimestamp updatedAt;
};

struct SpeakerCreationFailure {
    std::string reason;
};

using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration;
    bool shouldRecalculate;
};

struct ClosestSpeaker {
    std::optional<Speaker> speaker;
    float distance;
};

struct RawEmbeddingAddition {
    std::vector<RawEmbedding> updated;
    bool shouldRecalculate;
};

struct RawEmbeddingRemoval {
    std::vector<RawEmbedding> updated;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate;
};

struct MergedSpeakers {
    std::vector<RawEmbedding> mergedRaw;
    float mergedDuration;
    std::optional<std::vector<float>> newMainEmbedding;
};

// 0 for equal directions, 1 for orthogonal, 2 for opposite; +infinity for
// empty, mismatched or zero embeddings (logged).
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);

// Not empty, L2 magnitude above minMagnitude and every value finite.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude);

AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);

// The earliest candidate at the smallest finite distance.
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates);

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config);
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     const std::vector<float>& embedding, const AssignmentConfig& config);

// normalised(alpha * normalised(current) + (1 - alpha) * normalised(new)).
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding, float alpha);

// A first-in first-out history of at most maxCapacity entries. A capacity
// below 1 is refused (none, logged).
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& list, const std::string& segmentId,
                                                    const std::vector<float>& embedding, SpeakerTimestamp timestamp,
                                                    long maxCapacity);
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, const std::string& segmentId);

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            const std::string& segmentId, float alpha,
                                                            float minSegmentDuration);

// The newest maxCapacity entries of both histories. A capacity below 1 is
// refused: both histories are returned whole (logged).
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration, long maxCapacity);

// The normalised mean of the embeddings of the first one's length.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

// One reliable embedding per speaker of a run made with exposed chunk
// embeddings: chunks weighted by the clean (single-speaker) speech they
// cover, outliers to the speaker's medoid dropped.
std::unordered_map<std::string, std::vector<float>> cleanEmbeddingsBySpeaker(const DiarizationResult& result,
                                                                             double minChunkCleanSpeech,
                                                                             double minTotalCleanSpeech,
                                                                             float maxDistanceToMedoid,
                                                                             double minConsensus, int minChunks);

// Steps of cleanEmbeddingsBySpeaker, open for tests.
using Interval = std::pair<double, double>;
std::vector<Interval> mergeIntervals(std::vector<Interval> intervals);
std::vector<Interval> subtractIntervals(const std::vector<Interval>& own, const std::vector<Interval>& others);
// The clean time each slot contributes, time shared by several slots split
// equally among them.
std::vector<float> cleanSpeechShares(const std::vector<std::vector<Interval>>& slots);
std::vector<float> weightedSum(const std::vector<std::vector<float>>& embeddings, const std::vector<float>& weights,
                               std::size_t dimension);

// The namespace's one logger, category "SpeakerUtilities".
const AppLogger& logger();

}  // namespace sonvex::SpeakerUtilities
