/*
 * Keeps a job's token revisions consistent by checking each window's proposed rewrite against the
 * cursor's last published state before the cursor moves, and by closing the lineage with a
 * terminal update. Both update methods check every condition before changing any field, so a
 * thrown invalidLineage leaves the cursor as it was. Callers start from fresh(), feed window
 * updates in order and end with one terminal update, after which both methods throw.
 */
#include "SonvexAudio/StreamingRecognition/SlidingWindowTokenStream.hpp"

#include <cmath>
#include <limits>

#include "Platform/System/Uuid.hpp"

namespace sonvex {

const char* SlidingWindowTokenStreamError::what() const noexcept {
    switch (kind_) {
        case Kind::multipleSubscribers:
            return "The token stream already has a subscriber";
        case Kind::unavailableJob:
            return "No job is available to the token stream";
        case Kind::invalidNativeUpdate:
            return "The window's token update could not be built";
        case Kind::invalidLineage:
            return "The token revision breaks the job's lineage";
    }
    // Reached only when kind_ holds a value outside the enumerators, since every named kind
    // returns inside the switch.
    return "Token stream error";
}

SlidingWindowTokenCursor SlidingWindowTokenCursor::fresh() {
    SlidingWindowTokenCursor cursor;
    cursor.jobID = platform::makeUuidString();
    return cursor;
}

namespace {

[[noreturn]] void lineageBroken() {
    throw SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Kind::invalidLineage);
}

// Rejects the timings when any time is non-finite or negative, a token ends before it starts, a
// confidence lies outside 0 to 1 (NaN fails too, as the test is negated) or starts go backwards;
// equal starts pass.
bool timingsHold(const std::vector<TokenTiming>& tokens) {
    double lastStart = -std::numeric_limits<double>::infinity();
    for (const TokenTiming& token : tokens) {
        if (!std::isfinite(token.startTime) || !std::isfinite(token.endTime)) return false;
        if (token.startTime < 0 || token.startTime > token.endTime) return false;
        if (!(token.confidence >= 0 && token.confidence <= 1)) return false;
        if (token.startTime < lastStart) return false;
        lastStart = token.startTime;
    }
    return true;
}

}  // namespace

SlidingWindowTokenUpdate SlidingWindowTokenCursor::makeWindowUpdate(const WindowRevision& window,
                                                                    std::vector<TokenTiming> tokens, bool isConfirmed) {
    const auto appended = static_cast<std::int64_t>(tokens.size());
    // The window must start from exactly the published length, keep no more than that and no less
    // than the stable prefix, and never lower stability; e.g. count 10, stable 4: previous 10,
    // retained 7, stable 6 and 2 appended tokens pass (6 <= 9), leaving count 9 and stable 6.
    const bool holds = !isTerminal && ordinal < std::numeric_limits<std::int64_t>::max() && window.previous == count &&
                       window.retained <= window.previous && window.retained >= stable && window.stable >= stable &&
                       window.stable <= window.retained + appended && window.windowStartSample >= 0 &&
                       window.centreStart >= window.windowStartSample && window.centreStart >= center.lowerBound &&
                       window.centreEnd >= center.upperBound && timingsHold(tokens);
    if (!holds) lineageBroken();
    SlidingWindowTokenRevision revision{.jobID = jobID,
                                        .ordinal = ordinal + 1,
                                        .previousTokenCount = window.previous,
                                        .retainedTokenCount = window.retained,
                                        .stableTokenCount = window.stable,
                                        .window = {window.windowStartSample, window.windowEnd},
                                        .center = {window.centreStart, window.centreEnd},
                                        .isTerminal = false};
    ordinal += 1;
    count = window.retained + appended;
    stable = window.stable;
    this->window = revision.window;
    center = revision.center;
    return {std::move(tokens), std::move(revision), isConfirmed};
}

SlidingWindowTokenUpdate SlidingWindowTokenCursor::makeTerminalUpdate() {
    const bool holds = !isTerminal && ordinal < std::numeric_limits<std::int64_t>::max() && count >= stable &&
                       window.lowerBound >= 0 && center.lowerBound >= window.lowerBound &&
                       center.upperBound <= window.upperBound;
    if (!holds) lineageBroken();
    SlidingWindowTokenRevision revision{.jobID = jobID,
                                        .ordinal = ordinal + 1,
                                        .previousTokenCount = count,
                                        .retainedTokenCount = count,
                                        .stableTokenCount = count,
                                        .window = window,
                                        .center = center,
                                        .isTerminal = true};
    // The terminal revision appends nothing and marks the whole published list stable.
    ordinal += 1;
    stable = count;
    isTerminal = true;
    return {{}, std::move(revision), false};
}

}  // namespace sonvex
