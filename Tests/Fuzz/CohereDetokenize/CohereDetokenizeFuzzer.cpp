// Cohere detokenization reads pieces from a downloaded "vocab.json" and ids
// from a model: for any pieces (byte pieces, controls, broken UTF-8) and any
// ids it must return valid UTF-8 without reading out of range. The merge of
// two windows' ids must keep the first window's ids and end with the
// second's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Unicode/UnicodeForms.hpp"
#include "SonvexAudio/OtherRecognition/CoherePipeline.hpp"
#include "Tests/Fuzz/FuzzInput.hpp"

namespace {

// Pieces that steer the byte, control and word-mark rules.
const char* const palette[] = {"<0xC3>", "<0xA9>",       "<0xFF>",        "<0x41>", "<0x0>",  "<0xZZ>", "<|en|>",
                               "<|",     "\xE2\x96\x81", "\xE2\x96\x81w", " ",      "\t",     "\n",     "",
                               "\xC3",   "\xE2\x96",     "<0xe2>",        "<0x96>", "<0x81>", "ab"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvane::fuzz::FuzzInput input(data, size);

    sonvex::CoherePipeline::Vocabulary vocabulary;
    const std::size_t pieces = input.byte() % 24;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::uint8_t kind = input.byte();
        std::string piece;
        if (kind % 3 == 0) {
            // Arbitrary bytes.
            piece = input.text(8);
        } else {
            piece = palette[kind % std::size(palette)];
        }
        vocabulary[static_cast<std::int64_t>(input.byte() % 32) - 2] = piece;
    }
    std::vector<std::int32_t> ids;
    const std::size_t count = input.byte() % 64;
    for (std::size_t i = 0; i < count; ++i) ids.push_back(static_cast<std::int32_t>(input.byte() % 36) - 4);

    const std::string text = sonvex::CoherePipeline::detokenize(ids, vocabulary);
    if (platform::unicode::repairingUtf8(text) != text) std::abort();

    const std::size_t split = ids.empty() ? 0 : input.byte() % (ids.size() + 1);
    const std::vector<std::int32_t> a(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(split));
    const std::vector<std::int32_t> b(ids.begin() + static_cast<std::ptrdiff_t>(split), ids.end());
    const int overlap = input.byte() % 64;
    const int match = input.byte() % 8;
    const auto merged = sonvex::CoherePipeline::mergeOverlappingTokens(a, b, overlap, match);
    // Only the last `overlap` ids of the first list and the first `overlap`
    // of the second can be dropped.
    const auto window = static_cast<std::size_t>(overlap);
    const std::size_t keptHead = a.size() - std::min(a.size(), window);
    const std::size_t keptTail = b.size() - std::min(b.size(), window);
    if (merged.size() > a.size() + b.size() || merged.size() < keptHead + keptTail) std::abort();
    if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(keptHead), merged.begin())) std::abort();
    if (!std::equal(b.end() - static_cast<std::ptrdiff_t>(keptTail), b.end(),
                    merged.end() - static_cast<std::ptrdiff_t>(keptTail))) {
        std::abort();
    }
    return 0;
}
