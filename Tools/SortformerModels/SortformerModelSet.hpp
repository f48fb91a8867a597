#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvane::tools {

// The project's own tiny Sortformer models, streaming and whole-recording,
// with hand-made weights that hear the two test voices of
// korvane::test::twoVoiceScript (110 Hz with its octave, 165 Hz with its
// third harmonic).
//
// Streaming bundle (the published contract): inputs "chunk" [1, 112, 128],
// "chunk_lengths", "spkcache" [1, 188, 512], "spkcache_lengths", "fifo"
// [1, 40, 512], "fifo_lengths"; outputs "speaker_preds" [1, 242, 4],
// "chunk_pre_encoder_lengths" (⌈chunk_lengths ÷ 8⌉) and
// "chunk_pre_encoder_embs" [1, 14, 512]; the geometry as creator metadata.
// The embedding of output frame j averages the chunk's mel frames
// 8j ..< 8j + 8: dimension 0 the low voice's bands (110 and 220 Hz),
// dimension 1 the high voice's (165 and 495 Hz), dimension 2 the mean of all
// bands, the rest 0. "speaker_preds" lists the valid cache rows, the valid
// FIFO rows and the 14 chunk rows (gathered by the two lengths), then zero
// rows; slot 0 hears the low voice, slot 1 the high one, slots 2 and 3
// nothing, each shifted by a small term from the mean activity of the valid
// cache and FIFO rows.
//
// Whole-recording bundle: input "mel" [1, 128, 3072] band-major and
// "mel_length"; output "speaker_preds" [1, 384, 4] from the same features,
// 0 past ⌈mel_length ÷ 8⌉, with the voice heard first in the window in
// slot 0.
struct SortformerModelSet {
    struct Options {
        // Outputs named "…_out", with float16 embeddings.
        bool outNames = false;
        // Leaves out the prediction output.
        bool withoutPredictions = false;
        // The "chunk_len" written into the metadata.
        std::int64_t metadataChunkLen = 6;
        // The prediction fails (a gather index out of range) when the valid
        // cache and FIFO rows add up to this.
        std::optional<std::int64_t> failAtStateFrames = std::nullopt;
    };

    struct OfflineOptions {
        // Output frames of "speaker_preds" (384 in the contract).
        std::int64_t predictionFrames = 384;
        bool withoutPredictions = false;
    };

    static void writeModel(const std::filesystem::path& bundle, const Options& options);
    static void writeOfflineModel(const std::filesystem::path& bundle, const OfflineOptions& options);
    // "<modelsRoot>/sortformer" with the fp16 and palettized v2.1 bundles and
    // the fp16 whole-recording bundle at their repository paths, built beside
    // the target and moved into place.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot);
};

}  // namespace korvane::tools
