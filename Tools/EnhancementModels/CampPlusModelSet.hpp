#pragma once

#include <filesystem>

namespace korvane::tools {

// The project's own small "campplus" model set for the CAM++ embedder.
// "CamPlusPreprocessor_v2" takes "waveform" f32 [1, n] (n >= 400, samples at
// the 16-bit scale) and gives "features" f32 [1, T, 80]: the log-mel energies
// of 25 ms frames every 10 ms, the offline diarizer set's filter bank on a
// flexible length. "CamPlusPlus_v2" takes "feats" f32 [1, T, 80] and gives
// "embedding" f32 [1, 192]: how each of the first 40 bands moves over time,
// less its mean across bands, projected by a fixed seeded matrix. A per-bin
// offset (the embedder's centring) leaves it be, so voices of different
// pitch stand apart.
struct CampPlusModelSet {
    struct Options {
        bool float16Embedding = false;  // "embedding" declared float16
        bool rankTwoFeatures = false;   // "features" of shape [T, 80]
        bool withoutFeatures = false;   // the preprocessor names its output "fbank"
        bool package = false;           // a source package (".mlpackage") instead
    };
    static void writePreprocessor(const std::filesystem::path& bundle, const Options& options);
    static void writeModel(const std::filesystem::path& bundle, const Options& options);
    // Writes "<modelsRoot>/campplus" whole with the two bundles.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot);
};

}  // namespace korvane::tools
