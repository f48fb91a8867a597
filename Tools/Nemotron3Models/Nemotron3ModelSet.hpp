#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::tools {

// The project's own tiny Nemotron 3 diarizer models with the published
// contracts (monolithic: "chunk", "chunk_lengths", "spkcache",
// "spkcache_lengths", "fifo", "fifo_lengths" → "speaker_preds",
// "speaker_preds_10ms", "chunk_pre_encode_embs"; split: "packed",
// "attn_bias", "output_mask" → the two prediction outputs) and hand-made
// weights whose behaviour a test can predict:
//
// - The frame embedding of 8 mel frames copies, frame by frame, the log-mel
//   levels of the bands at 110 Hz, 165 Hz, 220 Hz and 495 Hz into dimensions
//   4j ... 4j + 3 (the rest 0): the projection "pre_encode_proj_t.bin" on the
//   host, the same matrix as a constant in the monolithic graphs.
// - With a = min(x220 - x495, x220 + 9) and b = min(x495 - x220, x495 + 8.5)
//   from a 10 ms frame's levels, slot 0 is sigmoid(2 (a - 0.3) + t), slot 1
//   sigmoid(2 (b - 0.3) + t), slots 2-7 sigmoid(-12); the 80 ms predictions
//   use the means of a and b over the 8 frames. The low voice (110 + 220 Hz)
//   lights slot 0, the high one (165 + 495 Hz) slot 1, room noise neither.
// - t = 0.01 × the mean level of all valid rows (cache, FIFO and the chunk's
//   valid frames), so that the carried state changes the output a little.
// - "learnable_sil_emb.bin" holds the log floor in those dimensions.
struct Nemotron3ModelSet {
    struct Geometry {
        std::int64_t chunkEncFrames;
        std::int64_t fifoLen = 40;
        std::int64_t spkcacheLen = 264;
    };
    struct Options {
        bool split = false;
        // Leaves out "chunk_pre_encode_embs".
        bool withoutEmbeddings = false;
        // Outputs of another rank than the contract's, so the runtime
        // refuses output backings of the contract's shapes.
        bool rejectsBackings = false;
        // Outputs declared as float16.
        bool halfOutputs = false;
        // Fails (an index out of range) on a full chunk when the cache and
        // FIFO hold this many valid frames together.
        std::optional<std::int64_t> failAtStateFrames;
        // "speaker_preds" with only this many rows.
        std::optional<std::int64_t> shortPredictionRows;
    };

    static constexpr std::int64_t dims = 512;
    static constexpr std::int64_t mels = 128;
    // The mel bands read for 110, 165, 220 and 495 Hz.
    static std::vector<std::int64_t> bands();
    // [1024, 512] row-major: mel frame j's band b → dimension 4j + q.
    static std::vector<float> projection();
    static std::vector<float> silenceEmbedding();

    // A compiled bundle, or a source package when `bundle` ends in ".mlpackage".
    static void writeModel(const std::filesystem::path& bundle, const Geometry& geometry, const Options& options);
    // "learnable_sil_emb.bin" and "pre_encode_proj_t.bin" in `folder`.
    static void writeSupportFiles(const std::filesystem::path& folder);
    // "<modelsRoot>/nemotron-3-diarization": the offline, fast and fast32
    // monolithic bundles, the fast32 split bundle and the two support files
    // (no weights marker: the loader writes it).
    static std::filesystem::path write(const std::filesystem::path& modelsRoot);
    // "<modelsRoot>/nemotron-3-local": the same bundles side by side with the
    // support files (the layout of a local load), plus fast-geometry bundles
    // that break the contract in the ways above.
    static std::filesystem::path writeVariants(const std::filesystem::path& modelsRoot);
};

}  // namespace korvane::tools
