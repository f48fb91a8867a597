#pragma once

#include <string>

namespace sonvex {

// One decoded token with its time span in seconds from the start of the audio.
struct TokenTiming {
    // The piece text; a piece that begins a word starts with "▁" or a blank.
    std::string token{};
    int tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
};

} // namespace sonvex
