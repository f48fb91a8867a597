#pragma once

// The project's own Tamsel option classifier set: one compiled model whose
// choice a test can work out by hand.
//
//     "tamsel_fp16_options32.mlmodelc": "context_ids" i32 [1, 224],
//         "option_ids" i32 [1, 32, 96], "option_mask" i32 [1, 32]
//         -> "logits" f32 [1, 32], "probabilities" f32 [1, 32]
//
// The logit of option slot k is the number of distinct byte values that the
// option's kept bytes share with the context's kept bytes (one-hot
// histograms over the 257 ids, id 0 ignored); a slot whose mask is 0 gets
// -1e9. "probabilities" is the softmax of the logits, exactly 0 on those
// slots.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {
class GraphBuilder;
}

namespace korvane::tools {

struct TamselModelSet {
    // Departures from the contract, for the checks of loaders and scorers.
    enum class Variant {
        contract,
        fourthInput,          // an extra input "extra_ids" i32 [1, 1]
        shortMask,            // "option_mask" i32 [1, 16]
        float16Outputs,       // "logits" and "probabilities" declared float16
        nonfiniteLogits,      // every logit NaN
        probabilityAboveOne,  // slot 0's probability 1.0000001, the others 0
        paddedMass,           // the softmax plus 0.001 on slot 31
        misnamedInput,        // "context_ids" named "context_bytes"
    };

    static constexpr std::int64_t contextBytes = 224;
    static constexpr std::int64_t optionBytes = 96;
    static constexpr std::int64_t optionSlots = 32;
    // The logit of an unused option slot.
    static constexpr float maskedLogit = -1e9f;

    // "tamsel_fp16_options32.mlmodelc", the compiled model's file name.
    static std::string bundleName();
    // "tamsel_fp16_options32.mlpackage", the package form's file name.
    static std::string packageName();

    static void build(platform::ml::GraphBuilder& graph, Variant variant = Variant::contract);

    // The logit the model gives an option for a context: distinct byte
    // values shared by their first 224 and 96 bytes.
    static float sharedByteValues(std::string_view context, std::string_view option);

    // Every variant but the contract, with the file name each is written under
    // ("<Name>.mlmodelc") by writeVariants().
    static const std::vector<std::pair<Variant, std::string>>& variantBundles();

    // Writes everything under `folder` (replacing it):
    //     served/    a models root holding the repository's folder "tamsel"
    //     misnamed/  a models root whose "tamsel" model names an input "context_bytes"
    //     variants/  one compiled bundle per variant
    //     package/   a models root whose "tamsel" folder holds the package form
    static void writeAll(const std::filesystem::path& folder);
};

}  // namespace korvane::tools
