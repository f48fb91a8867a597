#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvane::tools {

// The project's own tiny LS-EEND models: the published bundle contract
// (inputs "features", "valid_mask" and six recurrent states, outputs "probs"
// and the six "_new" states, creator metadata "config") with hand-made
// weights. Output frame j scores the 15 mel frames centred on chunk frame
// 10j + 7: slot 0 by how far the normalised bands of a 110 Hz fundamental
// stand above those of 165 Hz, slot 1 the reverse, both gated by the louder
// band's presence; slots 2 and 3 stay 0. The scores pass a delay line of
// conv_delay frames held in "cnn_window" (the delay the warm-up frames
// remove), and each output frame takes in 30 % of the frame before, so a
// lost or copied-back state shows in the output. "enc_scale" counts chunks.
struct LSEENDModelSet {
    static constexpr std::int64_t nMels = 128;
    static constexpr std::int64_t maxSpeakers = 4;
    static constexpr std::int64_t subsampling = 10;
    static constexpr std::int64_t contextSize = 7;
    static constexpr std::int64_t convDelay = 2;
    static constexpr std::int64_t nUnits = 8;
    static constexpr std::int64_t nHeads = 2;

    struct Options {
        // Output frames per call: 1 for the 100 ms step, 5 for 500 ms.
        std::int64_t chunkSize = 1;
        // The "config" text; absent writes the set's own, "" writes none.
        std::optional<std::string> config;
        // Declares "features" with one mel band too many.
        bool mismatchedShapes = false;
        // The chunk (counted by "enc_scale" since the state was last zero)
        // at which a gather reads out of range and the prediction fails.
        std::optional<std::int64_t> failAtChunk;
    };

    // The set's own config text for a chunk size.
    static std::string config(std::int64_t chunkSize);
    // One compiled bundle.
    static void writeModel(const std::filesystem::path& bundle, const Options& options);
    // "<modelsRoot>/ls-eend/dih3" with the 100 ms and 500 ms models at their
    // repository paths, built beside the target and moved into place.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot);
};

}  // namespace korvane::tools
