#pragma once

#include <vector>

namespace sonvex {

// The recurrent state carried from one chunk to the next.
struct VadState {
    static constexpr int stateLength = 128;
    static constexpr int contextLength = 64;

    // The model's hidden state (128 values).
    std::vector<float> hiddenState;
    // The model's cell state (128 values).
    std::vector<float> cellState;
    // The last 64 samples of the previous prepared chunk.
    std::vector<float> context;

    // All zeros: 128, 128 and 64 values.
    static VadState initial() {
        return {std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
                std::vector<float>(contextLength, 0.0f)};
    }

    bool operator==(const VadState&) const = default;
};

// The detector's answer for one 4096-sample chunk.
struct VadResult {
    // The model's speech probability for the chunk.
    float probability = 0.0f;
    // probability >= the configuration's defaultThreshold.
    bool isVoiceActive = false;
    // Wall-clock seconds of the chunk's step.
    double processingTime = 0.0;
    // The state to pass with the next chunk.
    VadState outputState;
};

}  // namespace sonvex
