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

// The language model of the set, on the pack's contract: two stage
// packages whose functions (q 1, 13, 16, 64, 256 at spans 256 and 2048) share
// one state per package, and a head. Hidden rows carry what they are:
//   embedding table rows: channel 258 is 1 (a text row); the spoken-piece
//     tokens 300 + s also have channel 256 at 1;
//   audio rows: the encoder's (channel 2: a burst starts, 16 + s: slot s,
//     4: visible positions, never 0).
// Stage A writes each row's class (burst start, its slot + 1, spoken piece,
// broken) into its state "a" [2048, 8] at "write_pos", and gives per row the
// class, the number of spoken pieces at the positions its "mask_g" row opens
// (from its state, so earlier calls count) and whether any such position was
// broken. A real row is broken when its rotary rows ("cos_g", "sin_g",
// "cos_s", "sin_s") are not those of its position (its open "mask_g"
// entries less one) or its "mask_s" row does not open min(position + 1, 16)
// keys. Stage B writes the classes into its own state "b" at the position
// "onehot" marks, numbering the bursts in order, and for the last row of the
// call (other rows stay 0) gives channel 0: the slot of burst n + 1 (n the
// spoken pieces counted for that row, bursts among the positions it opens),
// 31 when there is none; channel 1: broken.
// The head reads "h" [1, 2048] and "rp" [1, 1, V] and gives "topk_v" f16
// and "topk_i" i32 [1, 2, 4] in chunks of 65536: chunk 0 the slot's piece
// 300 + slot (or "?" (63) when broken), chunk 1 the end-of-chunk id 125014
// when nothing is left to say, and always the placeholder id 125031 on top,
// kept out only by the caller's exclusion.
struct LFM3AudioStageSettings {
    std::int64_t width = 2048;  // columns of "x"
    bool shortOnehot = false;   // "onehot" of half the span
    std::vector<std::int64_t> qs{1, 13, 16, 64, 256};
    std::vector<std::int64_t> spans{256, 2048};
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

    static constexpr const char* stageAPackage = "LFM3-A-C4160-int8b32";
    static constexpr const char* stageBPackage = "LFM3-B-C4160-int8b32";
    static constexpr const char* headPackage = "LFM3-Head-int8b32";
    // Language-model variants: "x" of 1024 columns (stage A), "onehot"
    // shorter than the span (stage B), a head that never ends.
    static constexpr const char* narrowStageBundle = "variants/LFM3-A-narrow.mlmodelc";
    static constexpr const char* shortOnehotStageBundle = "variants/LFM3-B-short-onehot.mlmodelc";
    static constexpr const char* endlessHeadBundle = "variants/LFM3-Head-endless.mlmodelc";

    static constexpr std::int64_t hiddenSize = 2048;
    static constexpr std::int64_t cacheLen = 2048;
    static constexpr std::int64_t vocabSize = 131072;
    static constexpr std::int64_t chunkSize = 65536;
    static constexpr std::int64_t window = 16;  // fifo_len and sliding_window
    // Table channels of a text row and of a spoken piece.
    static constexpr std::int64_t textChannel = 258;
    static constexpr std::int64_t spokenChannel = 256;
    // Token ids: bytes 0..255, the chat's added tokens, slot s's piece.
    static constexpr std::int32_t startOfTextId = 256;
    static constexpr std::int32_t imStartId = 257;
    static constexpr std::int32_t imEndId = 258;
    static constexpr std::int32_t endOfTextId = 259;
    static constexpr std::int32_t firstSlotPieceId = 300;
    // Rows of the served table; the live pack's table reaches the
    // end-of-chunk id 125014.
    static constexpr std::int64_t offlineTableRows = 336;
    static constexpr std::int64_t liveTableRows = 125015;

    // Slot s's piece as the text shows it: " w<s>".
    static std::string slotPiece(int slot);
    // The pack configuration for a table of `rows` rows.
    static std::string packConfig(std::int64_t rows);
    static std::string tokenizerJson();
    static void buildStage(platform::ml::GraphBuilder& graph, int stage, const LFM3AudioStageSettings& settings = {});
    static void buildHead(platform::ml::GraphBuilder& graph, bool endless = false);

    // The band of the 128-band filter bank in which each slot's tone peaks.
    static std::vector<std::int64_t> slotBands();

    static void buildEncoder(platform::ml::GraphBuilder& graph, const LFM3AudioEncoderSettings& settings = {});

    // Writes "<models root>/<the LFM3-Audio folder>" and returns it.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot);
    // The live pack: the same models with a table of liveTableRows rows,
    // written sparse (about 512 MB on paper, a few MB on disk), under
    // "<root>/live/<the LFM3-Audio folder>". Never served.
    static std::filesystem::path writeLive(const std::filesystem::path& modelsRoot);
};

}  // namespace korvane::tools
