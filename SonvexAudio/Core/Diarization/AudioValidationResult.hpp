#pragma once

#include <string>
#include <vector>

namespace sonvex {

// The verdict of audio validation.
struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    // One human-readable text per problem found.
    std::vector<std::string> issues{};

    bool operator==(const AudioValidationResult&) const = default;
};

}  // namespace sonvex
