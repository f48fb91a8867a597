#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"

namespace sonvex {

// Settings of the Silero voice-activity detector.
struct VadConfig {
    // A chunk counts as voiced when its probability is at least this value;
    // also the onset threshold of segmentation and streaming when no
    // negative threshold is configured.
    float defaultThreshold = 0.85f;
    // Carried for callers; no operation of the detector reads it.
    bool debugMode = false;
    // Passed to the model hub when the model is loaded.
    platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaultConfig() { return {}; }

    bool operator==(const VadConfig&) const = default;
};

}  // namespace sonvex
