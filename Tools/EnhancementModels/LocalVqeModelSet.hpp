#pragma once

#include <cstdint>
#include <filesystem>

namespace korvane::tools {

// The project's own small "localvqe" model set: the catalogue's four bundle
// names with the echo canceller's contract and a perfect canceller inside.
// Inputs "mic" and "ref" f32 [1, P] (P = 256 or 4096 samples per call) and
// the states "in_delay" f32 [1, 256] and "in_calls" f32 [1, 1]; with
// d = mic - ref, "enhanced" is the first P values of (in_delay followed by
// d), "out_delay" the last 256 values of d and "out_calls" in_calls + 1. So a
// run's output is exactly mic - ref, 256 samples late, and the two states
// exercise sorting and feedback.
struct LocalVqeModelSet {
    // Variants for tests of the contract checks; the default writes the set's
    // own model.
    struct Options {
        std::int64_t enhancedLength = -1;  // values of "enhanced" (zeros short of P); -1: P
        bool float16Enhanced = false;      // "enhanced" declared float16
        bool withoutRef = false;           // no "ref" input
        bool refAsVector = false;          // "ref" of shape [P] instead of [1, P]
        bool flexibleMic = false;          // "mic" of a ranged shape
        bool stateWithoutOutput = false;   // an "in_gain" without "out_gain"
        bool withoutStates = false;        // no "in_"/"out_" tensors at all
        bool shrinkingState = false;       // "out_delay" of 128 values
    };

    // One compiled bundle for P samples per call.
    static void writeModel(const std::filesystem::path& bundle, std::int64_t samplesPerCall, const Options& options);
    static void writeModel(const std::filesystem::path& bundle, std::int64_t samplesPerCall) {
        writeModel(bundle, samplesPerCall, Options{});
    }
    // Writes "<modelsRoot>/localvqe" whole with the four bundles.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot);
};

}  // namespace korvane::tools
