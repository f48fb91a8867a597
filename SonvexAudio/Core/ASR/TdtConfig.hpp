#pragma once

#include <string>
#include <vector>

namespace sonvex {

// Settings of the token-and-duration transducer decoder. Values are stored as
// given; the decoder owns their meaning.
struct TdtConfig {
    bool includeTokenDuration = true;
    // Most tokens emitted at one encoder frame before the decoder must advance.
    int maxSymbolsPerStep = 10;
    // Frames to advance for each duration class the joint network predicts.
    std::vector<int> durationBins = {0, 1, 2, 3, 4};
    // One past the last piece of an 8192-piece vocabulary.
    int blankId = 8192;
    // Encoder frames searched for repeated tokens at a window seam.
    int boundarySearchFrames = 20;
    int maxTokensPerChunk = 150;
    // Consecutive blanks that end the final pass over the last window.
    int consecutiveBlankLimit = 5;

    static const TdtConfig& defaultConfig();

    // Every field on one line, for logs.
    std::string toString() const;

    bool operator==(const TdtConfig&) const = default;
};

}  // namespace sonvex
