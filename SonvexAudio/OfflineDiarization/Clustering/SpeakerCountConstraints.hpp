#pragma once

#include <optional>

namespace sonvex {

// Speaker-count limits of a diarization run, resolved from the settings and
// the number of usable embeddings: 1 ≤ minSpeakers ≤ maxSpeakers.
struct SpeakerCountConstraints {
    std::optional<int> numSpeakers;  // the exact count, when the settings give one
    int minSpeakers = 1;
    int maxSpeakers = 1;

    bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace sonvex
