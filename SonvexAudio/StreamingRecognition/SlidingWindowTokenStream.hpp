#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Results/TokenTiming.hpp"

namespace sonvex {

// A half-open range of absolute sample positions, lowerBound ..< upperBound.
struct SampleRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;

    bool operator==(const SampleRange&) const = default;
};

// How one window rewrote the tail of the recogniser's token list. A
// subscriber keeps the first `retainedTokenCount` tokens of its copy and
// appends the update's tokens; the first `stableTokenCount` tokens of the
// result never change again in the job.
struct SlidingWindowTokenRevision {
    // Identifies the job (one startStreaming).
    std::string jobID;
    // 1 for the first revision of a job, then one more per revision.
    std::int64_t ordinal = 0;
    std::int64_t previousTokenCount = 0;
    std::int64_t retainedTokenCount = 0;
    std::int64_t stableTokenCount = 0;
    // Absolute samples decoded for this revision.
    SampleRange window;
    // The window's chunk: the samples it newly covers.
    SampleRange center;
    // The last revision of the job.
    bool isTerminal = false;

    bool operator==(const SlidingWindowTokenRevision&) const = default;
};

struct SlidingWindowTokenUpdate {
    // The appended tokens.
    std::vector<TokenTiming> tokens;
    SlidingWindowTokenRevision revision;
    // The window's confirmation decision.
    bool isConfirmed = false;

    bool operator==(const SlidingWindowTokenUpdate&) const = default;
};

// Why a token stream ended or was refused.
class SlidingWindowTokenStreamError : public std::exception {
public:
    enum class Kind { multipleSubscribers, unavailableJob, invalidNativeUpdate, invalidLineage };

    explicit SlidingWindowTokenStreamError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

    bool operator==(const SlidingWindowTokenStreamError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// The recogniser's record of the last state of a job's revision lineage.
struct SlidingWindowTokenCursor {
    std::string jobID;
    std::int64_t ordinal = 0;
    // Length of the published token list.
    std::int64_t count = 0;
    std::int64_t stable = 0;
    bool isTerminal = false;
    SampleRange window;
    SampleRange center;

    // A new job identifier, counts 0, empty ranges.
    static SlidingWindowTokenCursor fresh();

    // What one window hands to the lineage check.
    struct WindowRevision {
        std::int64_t previous = 0;
        std::int64_t retained = 0;
        std::int64_t stable = 0;
        std::int64_t windowStartSample = 0;
        std::int64_t windowEnd = 0;
        std::int64_t centreStart = 0;
        std::int64_t centreEnd = 0;
    };
    // Validates the window's revision against the lineage and, when it
    // holds, moves the cursor and returns the update; throws
    // invalidLineage (the cursor unchanged) otherwise.
    SlidingWindowTokenUpdate makeWindowUpdate(const WindowRevision& window, std::vector<TokenTiming> tokens,
                                              bool isConfirmed);
    // Closes the lineage; throws invalidLineage (the cursor unchanged) when
    // it is already closed or inconsistent.
    SlidingWindowTokenUpdate makeTerminalUpdate();
};

}  // namespace sonvex
