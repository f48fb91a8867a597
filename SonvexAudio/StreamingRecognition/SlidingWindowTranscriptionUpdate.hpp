#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Results/RescoringResult.hpp"
#include "SonvexAudio/Core/Results/TokenTiming.hpp"

namespace sonvex {

// What the sliding-window recogniser reports after each decoded window.
struct SlidingWindowTranscriptionUpdate {
    // The window's text after vocabulary replacement, before the mid-word merge.
    std::string text;
    // The window's confirmation decision.
    bool isConfirmed = false;
    float confidence = 0;
    // When the update was built.
    std::chrono::system_clock::time_point timestamp{};
    // The window's token ids as decoded, unknown-token ids included.
    std::vector<std::int64_t> tokenIds;
    // Timings of the window's tokens without the unknown ones, in absolute
    // stream time.
    std::vector<TokenTiming> tokenTimings;
    // Terms the boosting session detected; absent without boosting.
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    // Replacement words of the applied replacements; absent when none.
    std::optional<std::vector<std::string>> ctcAppliedTerms;
    // The applied replacements; absent when none.
    std::optional<std::vector<RescoringResult>> ctcReplacements;
    // The recogniser's two halves of the transcript after this window.
    std::string confirmedTranscript;
    std::string volatileTranscript;

    // The token text of each timing, in order.
    std::vector<std::string> tokens() const {
        std::vector<std::string> texts;
        texts.reserve(tokenTimings.size());
        for (const auto& timing : tokenTimings) texts.push_back(timing.token);
        return texts;
    }
};

}  // namespace sonvex
