#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonvex {

// The Tamsel classifier's answer for one context and its options.
struct TamselResult {
    // Index of the chosen option in the caller's list, and its text as given.
    std::int64_t selectedIndex = 0;
    std::string selectedOption;
    // The host's softmax of the live logits, one per option.
    std::vector<float> probabilities;
    // The model's own "probabilities" and "logits" of the live slots.
    std::vector<float> rawProbabilities;
    std::vector<float> logits;
    // The context had more than 224 UTF-8 bytes.
    bool contextWasTruncated = false;
    // Options that had more than 96 UTF-8 bytes, ascending.
    std::vector<std::int64_t> truncatedOptionIndices;

    bool operator==(const TamselResult&) const = default;
};

}  // namespace sonvex
