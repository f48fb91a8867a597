#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

// What tests of the multilingual recogniser's pieces share: where the build
// put the multilingual tone set, and a plain decode of tone speech on it.
namespace korvane::test::multilingual {

// The models root holding the served repository, and the local folders
// ("latin/560ms", "multilingual/1120ms", "encoder-split/2240ms").
std::filesystem::path builtRoot();
std::filesystem::path variantsRoot();
std::filesystem::path variantFolder(int chunkMs, bool latin = true);
std::filesystem::path splitFolder();

// Runs the whole encoder on one chunk's inputs ("mel", "mel_length",
// "cache_channel", "cache_time", "cache_len", "prompt_id").
using Encode = std::function<std::shared_ptr<platform::ml::MLFeatureProvider>(
    const platform::ml::MLDictionaryFeatureProvider& inputs)>;

// What a decode heard: token ids, and the encoder frame of each counted
// from the stream's start, one frame early (the set decides each frame
// beside the next, so it speaks a frame late): the synthesiser's truth
// frames when every token was heard where it was spoken.
struct Heard {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> frames;
    bool operator==(const Heard&) const = default;
};

// "21@3 7@5" (id@frame) for failure messages.
void PrintTo(const Heard& heard, std::ostream* out);

Heard truthOf(const tone::ToneUtterance& utterance);

struct DecodeOptions {
    std::int32_t promptId = 0;
    // Fed to the prediction network before the first chunk (a forced
    // language-tag prefix); not part of what was heard.
    std::optional<std::int32_t> prefix{};
    // Added to this id's logit at every step (a custom-vocabulary boost).
    std::optional<std::int32_t> boostedId{};
    float boost = 0.0f;
};

// A folder's models: the single encoder, the stateful one (when the folder
// has it) and the six decode models, with the folder's geometry.
class ToneStream {
public:
    explicit ToneStream(const std::filesystem::path& folder);

    // The single encoder, or the stateful one (a fresh state per decode).
    Encode singleEncoder() const;
    Encode statefulEncoder() const;

    // Decodes `samples` chunk by chunk from fresh caches and states, with
    // one chunk of silence after the last so every spoken frame is decided.
    // Each greedy step runs the bare decoder and joint and checks that
    // "decoder_joint", "decoder_joint_argmax", "decoder_joint_noencproj" (on
    // the encoder's "encoder_proj") and every row of
    // "joint_noencproj_batched" choose as the bare joint does (gtest
    // failures otherwise).
    Heard decode(std::span<const float> samples, const Encode& encode, const DecodeOptions& options = {}) const;

    // One chunk's encoder outputs: "encoded" [1, D, T] and, when the encoder
    // gave it, "encoder_proj" [1, T, 640].
    struct EncodedChunk {
        std::shared_ptr<platform::ml::MLMultiArray> encoded, projection;
    };
    // The encoder outputs of `samples`, chunk by chunk from fresh caches,
    // with one chunk of silence after the last (as decode() cuts them).
    std::vector<EncodedChunk> encodeChunks(std::span<const float> samples, const Encode& encode,
                                           std::int32_t promptId = 0) const;

    std::int64_t chunkSamples() const { return chunkSamples_; }

private:
    struct Models;
    std::shared_ptr<const Models> models_;
    std::int64_t chunkSamples_ = 0;
};

}  // namespace korvane::test::multilingual
