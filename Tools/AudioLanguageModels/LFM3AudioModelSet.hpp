#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::ml {
class GraphBuilder;
}

namespace korvane::tools {

// The tiny LFM3-Audio test set's audio encoder: "AudioEncoder-fp16" with
// the functions "n12", "n96" and "n375" (rows per call), each taking "mel"
// f16 [1, 128, 8T + 8] (8 context frames first), "m1" [1, 4T + 4], "m2"
// [1, 2T + 2], "mask" [1, T, 31 + T], "conv" [1, 64, 1], "k" and "v"
// [1, 31, 64] and giving "conv_out", "k_out", "v_out" of the same shapes
// and "emb" [1, T, width].
//
// It hears tone speech in the recogniser's own 128-band log-mel: in every
// mel frame a slot is hot when the band its tone peaks in is the loudest of
// the slots' bands, clearly above the silence floor (-2) and well above the
// frame's mean band; a row (8 frames) says the slot when six of its frames
// are hot. The frames are not centred, so a row hears a burst from its
// first sample on: a burst starting up to 640 samples past a row's start is
// heard from that row, one starting 800 or more samples past it from the
// next; in between its first row shifts. Rows of "emb":
//   0  the row's reading of "m1" (mean of its four positions)
//   1  the same of "m2" (its two positions)
//   2  1 where a slot's burst starts (the row before from "conv")
//   3  loudness: mean mel value of the row, down to a multiple of 1/16
//   4  positions the row's "mask" lets it see
//   16 + s  slot s: the share of hot frames when the row says s, else -1
//   64..127, 128..191  sums of "k" and "v" rows over what the mask shows:
//          the 31 cache rows then the call's own rows (key: the row's
//          evidence and loudness; value: loudness and the m1 and m2
//          readings), every value exact in half precision, so sums never
//          depend on where a call boundary falls.
// "conv_out" holds the last row's evidence, "k_out" and "v_out" the last
// 31 rows of cache and call.
struct LFM3AudioEncoderSettings {
    std::vector<std::int64_t> functions{12, 96, 375};
    std::int64_t width = 2048;
    bool withConv = true;
};

class LFM3AudioModelSet {
public:
    static constexpr const char* encoderBundle = "coreml/AudioEncoder-fp16.mlmodelc";
    // Variants beside it: rows of 1024 values, and no convolution cache.
    static constexpr const char* narrowEncoderBundle = "variants/AudioEncoder-narrow.mlmodelc";
    static constexpr const char* convlessEncoderBundle = "variants/AudioEncoder-noconv.mlmodelc";

    // Channels of an "emb" row.
    static constexpr std::int64_t m1Channel = 0;
    static constexpr std::int64_t m2Channel = 1;
    static constexpr std::int64_t startChannel = 2;
    static constexpr std::int64_t loudnessChannel = 3;
    static constexpr std::int64_t visibleChannel = 4;
    static constexpr std::int64_t slotChannel = 16;
    static constexpr std::int64_t keySumChannel = 64;
    static constexpr std::int64_t valueSumChannel = 128;

    // The band of the 128-band filter bank in which each slot's tone peaks.
    static std::vector<std::int64_t> slotBands();

    static void buildEncoder(platform::ml::GraphBuilder& graph, const LFM3AudioEncoderSettings& settings = {});

    // Writes "<models root>/<the LFM3-Audio folder>" and returns it.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot);
};

}  // namespace korvane::tools
