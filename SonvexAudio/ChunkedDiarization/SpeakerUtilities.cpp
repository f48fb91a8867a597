/*
 * Provides stateless helpers for speaker embeddings: cosine distance, quality checks, assignment
 * decisions, moving-average updates, history-list edits and merging. Each helper takes its inputs
 * by value or const reference and returns new lists or vectors rather than changing them in place.
 * The only shared state is the function-local logger. validateEmbedding with a 0.1 magnitude floor
 * guards the creation, update and history paths, and l2Normalized is applied before embeddings are
 * stored or blended.
 */
#include "SonvexAudio/ChunkedDiarization/SpeakerUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Json/FloatFormat.hpp"

namespace sonvex::SpeakerUtilities {

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float minimumMagnitude = 0.1f;

// Summed in float. Its square root gives the magnitude that validateEmbedding tests.
float sumOfSquares(const std::vector<float>& x) {
    float sum = 0;
    for (float value : x) sum += value * value;
    return sum;
}

}  // namespace

const AppLogger& logger() {
    static const AppLogger shared("SpeakerUtilities");
    return shared;
}

SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, SpeakerTimestamp createdAt,
                                             SpeakerTimestamp updatedAt)
    : id(std::move(id)),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {
    this->name = name ? std::move(*name) : "Speaker " + this->id;
}

// The result lies in [0, 2], or is +inf for mismatched, empty, zero or NaN input. Examples: (1,0)
// and (0,1) give 1; (3,4) and (3,4) give 0.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    float dot = 0, sa = 0, sb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        sa += a[i] * a[i];
        sb += b[i] * b[i];
    }
    // The negated test also sends NaN sums to +inf.
    if (!(sa > 0 && sb > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    float similarity;
    // When both squared norms are within 0.001 of 1, the dot product is used as the similarity
    // directly and no square roots are taken.
    if (std::fabs(sa - 1) <= 0.001f && std::fabs(sb - 1) <= 0.001f) {
        similarity = dot;
    } else {
        const float na = std::sqrt(sa), nb = std::sqrt(sb);
        if (!(na > 0 && nb > 0)) {
            logger().warning("Zero magnitude after normalization guard");
            return infinity;
        }
        similarity = dot / (na * nb);
    }
    if (similarity <= -1) return 2;
    // Similarity is capped at 1, so rounding above 1 still yields distance 0.
    return 1 - std::min(similarity, 1.0f);
}

bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(sumOfSquares(embedding));
    // A NaN magnitude fails here and is reported as low magnitude. An infinite magnitude passes
    // this test and is caught by the finiteness check below.
    if (!(magnitude > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + platform::formatFloat(magnitude));
        return false;
    }
    if (std::any_of(embedding.begin(), embedding.end(), [](float v) { return !std::isfinite(v); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

// Distance under 0.2 assigns regardless of duration; the second flag then depends only on
// minSpeakerDuration. A NaN distance fails every comparison and ends as "Distance too far".
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
    // With distance in [0, 2] this ranges from 1 down to -1, and it is -inf for an infinite
    // distance.
    const float confidence = 1 - distance;
    if (distance < 0.2f) return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration)
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
    return {false, false, confidence, "Distance too far"};
}

ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates) {
    ClosestSpeaker best{std::nullopt, infinity};
    for (const Speaker& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        // The comparison is strict, so the earliest candidate wins ties and candidates at infinite
        // distance are never chosen.
        if (distance < best.distance) best = {candidate, distance};
    }
    return best;
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config) {
    // Written as a negation so that a NaN duration is refused as well.
    if (!(duration >= config.minSpeakerDuration))
        return SpeakerCreationFailure{"Duration " + platform::formatFloat(duration) + " < minimum " +
                                      platform::formatFloat(config.minSpeakerDuration)};
    if (!validateEmbedding(embedding, minimumMagnitude))
        return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    const SpeakerTimestamp now = speakerTimestampNow();
    // The stored embedding is the normalized copy, while the raw embedding only had to pass the
    // checks.
    return SpeakerCreationParams(id, name, duration, l2Normalized(embedding), now, now);
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     const std::vector<float>& embedding, const AssignmentConfig& config) {
    auto result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    const auto& params = std::get<SpeakerCreationParams>(result);
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt, params.updatedAt,
                   false);
}

// alpha weights the current embedding. Example: 0.9 keeps 90 % of the current direction, adds 10 %
// of the new one, and renormalizes the blend.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding, float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() ||
        !validateEmbedding(newEmbedding, minimumMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const auto c = l2Normalized(current);
    const auto n = l2Normalized(newEmbedding);
    std::vector<float> result(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) result[i] = alpha * c[i] + (1 - alpha) * n[i];
    return l2Normalized(result);
}

std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& list, const std::string& segmentId,
                                                    const std::vector<float>& embedding, SpeakerTimestamp timestamp,
                                                    long maxCapacity) {
    if (maxCapacity < 1) {
        logger().error("Invalid raw embedding capacity: " + std::to_string(maxCapacity));
        return std::nullopt;
    }
    if (!validateEmbedding(embedding, minimumMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId);
        return std::nullopt;
    }
    std::vector<RawEmbedding> updated = list;
    // When the list is at capacity, only the oldest (front) entry is dropped before the new one is
    // appended.
    if (updated.size() >= static_cast<std::size_t>(maxCapacity)) updated.erase(updated.begin());
    updated.emplace_back(segmentId, embedding, timestamp);
    // The recalculation flag turns true once the list holds three or more entries.
    const bool recalculate = updated.size() >= 3;
    return RawEmbeddingAddition{std::move(updated), recalculate};
}

RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, const std::string& segmentId) {
    auto found =
        std::find_if(list.begin(), list.end(), [&](const RawEmbedding& r) { return r.segmentId == segmentId; });
    // When nothing is found, the original list is returned with no entry and a false flag.
    if (found == list.end()) return {list, std::nullopt, false};
    std::vector<RawEmbedding> rest = list;
    // The position is measured in the original list and applied to its copy.
    rest.erase(rest.begin() + (found - list.begin()));
    // The flag is true only when an entry was removed and others remain.
    const bool notEmpty = !rest.empty();
    return {std::move(rest), *found, notEmpty};
}

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            const std::string& segmentId, float alpha,
                                                            float minSegmentDuration) {
    // Too-short segments, including a NaN duration, produce no update at all.
    if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, minimumMagnitude)) return std::nullopt;
    const auto normalized = l2Normalized(segmentEmbedding);
    if (!validateEmbedding(normalized, minimumMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId);
        return std::nullopt;
    }
    std::vector<RawEmbedding> updated = currentRawEmbeddings;
    if (updated.size() >= speakerHistoryCapacity) updated.erase(updated.begin());
    updated.emplace_back(segmentId, normalized, speakerTimestampNow());
    // The main embedding can come back empty if updateEmbedding refuses, while the history and
    // duration are still updated.
    SpeakerUpdateResult result{updateEmbedding(currentMainEmbedding, normalized, alpha), std::move(updated),
                               currentDuration + segmentDuration, false};
    result.shouldRecalculate = result.updatedRawEmbeddings.size() >= 3;
    return result;
}

MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration, long maxCapacity) {
    // Speaker 1's history comes first, followed by speaker 2's.
    std::vector<RawEmbedding> combined = speaker1Raw;
    combined.insert(combined.end(), speaker2Raw.begin(), speaker2Raw.end());
    if (maxCapacity < 1) {
        logger().error("Invalid raw embedding capacity: " + std::to_string(maxCapacity));
    } else if (combined.size() > static_cast<std::size_t>(maxCapacity)) {
        // Only when trimming is needed is the list reordered newest first; stable sorting keeps
        // the concatenation order among equal timestamps.
        std::stable_sort(combined.begin(), combined.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
        // Example: 30 + 25 entries with capacity 50 keep the 50 newest.
        combined.erase(combined.begin() + maxCapacity, combined.end());
    }
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(combined.size());
    for (const RawEmbedding& raw : combined) embeddings.push_back(raw.embedding);
    return {std::move(combined), speaker1Duration + speaker2Duration, averageEmbeddings(embeddings)};
}

std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    const std::size_t dimension = embeddings.front().size();
    std::vector<float> sum(dimension, 0.0f);
    std::size_t count = 0;
    for (const auto& embedding : embeddings) {
        // Vectors whose size differs from the first are skipped, so count is at least 1. Example:
        // (1,0) and (0,1) sum to (1,1) and average to (0.5,0.5) before l2Normalized.
        if (embedding.size() != dimension) continue;
        for (std::size_t i = 0; i < dimension; ++i) sum[i] += embedding[i];
        ++count;
    }
    for (float& value : sum) value /= static_cast<float>(count);
    return l2Normalized(sum);
}

}  // namespace sonvex::SpeakerUtilities
