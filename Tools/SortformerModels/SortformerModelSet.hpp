#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvane::tools {

// The project's own tiny streaming Sortformer models: the published bundle
// contract (inputs "chunk" [1, 112, 128], "chunk_lengths", "spkcache"
// [1, 188, 512], "spkcache_lengths", "fifo" [1, 40, 512], "fifo_lengths";
// outputs "speaker_preds" [1, 242, 4], "chunk_pre_encoder_lengths" and
// "chunk_pre_encoder_embs" [1, 14, 512]; the geometry as creator metadata)
// with hand-made weights. The embedding of output frame j is the mean of the
// chunk's mel frames 8j ..< 8j + 8, band by band, in dimensions 0-127 (the
// rest 0). "speaker_preds" lists the cache rows, the FIFO rows, then the 14
// chunk rows, each the sigmoid of the row's first four values.
// "chunk_pre_encoder_lengths" is ⌈chunk_lengths ÷ 8⌉.
struct SortformerModelSet {
    struct Options {
        // Outputs named "…_out", with float16 embeddings.
        bool outNames = false;
        // Leaves out the prediction output.
        bool withoutPredictions = false;
        // The "chunk_len" written into the metadata.
        std::int64_t metadataChunkLen = 6;
    };

    static void writeModel(const std::filesystem::path& bundle, const Options& options);
    // "<modelsRoot>/sortformer" with the fp16 and palettized v2.1 bundles at
    // their repository paths, built beside the target and moved into place.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot);
};

}  // namespace korvane::tools
