#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace sonvex {

// Failures of the diarizer timeline and its records. what() is the text the
// caller sees; the misalignment cases carry (prediction count, speaker count).
class DiarizerTimelineError : public std::exception {
public:
    enum class Kind {
        misalignedFinalizedPredictions,
        misalignedTentativePredictions,
        // A snapshot whose detector state does not have one entry per slot.
        mismatchedScratchCount,
        // A configuration field, seconds value or chunk count that the
        // timeline cannot work with; the detail names the field.
        invalidValue,
    };

    static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count, std::int64_t speakers);
    static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count, std::int64_t speakers);
    static DiarizerTimelineError mismatchedScratchCount(std::int64_t count, std::int64_t speakers);
    static DiarizerTimelineError invalidValue(const std::string& field, const std::string& reason);

    Kind kind() const noexcept { return kind_; }
    // Prediction or scratch count of the count cases, 0 otherwise.
    std::int64_t count() const noexcept { return count_; }
    // Speaker count of the count cases, 0 otherwise.
    std::int64_t speakerCount() const noexcept { return speakers_; }
    // The field an invalidValue names, empty otherwise.
    const std::string& field() const noexcept { return field_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t speakers, std::string field,
                          std::string description);

    Kind kind_;
    std::int64_t count_;
    std::int64_t speakers_;
    std::string field_;
    std::string description_;
};

}  // namespace sonvex
