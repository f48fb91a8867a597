/*
 * Builds DiarizerTimelineError values through four named factories, all routed through one private
 * constructor that sets the kind, the reported numbers, the field and the full message that what()
 * returns. The count cases leave the field empty, and invalidValue sets both numbers to 0, which
 * matches the accessors' defaults.
 */
#include "SonvexAudio/StreamingDiarization/DiarizerTimelineError.hpp"

namespace sonvex {

// The strings are taken by value and moved into the members.
DiarizerTimelineError::DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t speakers, std::string field,
                                             std::string description)
    : kind_(kind), count_(count), speakers_(speakers), field_(std::move(field)), description_(std::move(description)) {}

DiarizerTimelineError DiarizerTimelineError::misalignedFinalizedPredictions(std::int64_t count, std::int64_t speakers) {
    // The braced return reaches the private constructor from inside the class. With count 7 and 2
    // speakers the message ends "(7) isn't a multiple of the speaker count (2)."
    return {Kind::misalignedFinalizedPredictions,
            count,
            speakers,
            {},
            "The number of finalized predictions (" + std::to_string(count) + ") isn't a " +
                "multiple of the speaker count (" + std::to_string(speakers) + ")."};
}

DiarizerTimelineError DiarizerTimelineError::misalignedTentativePredictions(std::int64_t count, std::int64_t speakers) {
    return {Kind::misalignedTentativePredictions,
            count,
            speakers,
            {},
            "The number of tentative predictions (" + std::to_string(count) + ") isn't a " +
                "multiple of the speaker count (" + std::to_string(speakers) + ")."};
}

DiarizerTimelineError DiarizerTimelineError::mismatchedScratchCount(std::int64_t count, std::int64_t speakers) {
    return {Kind::mismatchedScratchCount,
            count,
            speakers,
            {},
            "The snapshot's detector state covers " + std::to_string(count) + " slots, not the speaker count (" +
                std::to_string(speakers) + ")."};
}

// A full stop is appended, so a reason is written without one. The field "numSpeakers" with "must
// be at least 1 (got 0)" reads "Invalid timeline value for numSpeakers: must be at least 1 (got
// 0)."
DiarizerTimelineError DiarizerTimelineError::invalidValue(const std::string& field, const std::string& reason) {
    return {Kind::invalidValue, 0, 0, field, "Invalid timeline value for " + field + ": " + reason + "."};
}

}  // namespace sonvex
