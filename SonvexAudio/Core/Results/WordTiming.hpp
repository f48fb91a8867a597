#pragma once

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {
class Reader;
}

#include "SonvexAudio/Core/Results/TokenTiming.hpp"

namespace sonvex {

// One word with the start of its first token and the end of its last token.
// A word timing carries no confidence.
struct WordTiming {
    // Without the boundary marker and without surrounding blanks.
    std::string word{};
    double startTime = 0;
    double endTime = 0;

    // JSON under the field names; every member is required.
    nlohmann::json toJson() const;
    static WordTiming fromJson(const platform::json::Reader& reader);

    bool operator==(const WordTiming&) const = default;
};

// Groups token timings into words: a token that begins with "▁" or a blank
// starts a new word, any other token continues the pending one; "<blank>",
// "<pad>" and empty tokens are skipped, and words that trim to nothing are
// dropped.
std::vector<WordTiming> buildWordTimings(std::span<const TokenTiming> tokenTimings);

}  // namespace sonvex
