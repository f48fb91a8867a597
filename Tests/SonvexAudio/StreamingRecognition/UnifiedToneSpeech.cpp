/*
 * Builds seeded random tone scripts over a prompt's vocabulary, maps a script's truth to token ids
 * and first frames, and fakes a copy of the built English unified set. `script`, `idsOf` and
 * `framesOf` all read the same `UnifiedModelSet` vocabulary for a prompt, so the ids line up with
 * the slots the script drew from. `englishSetWithEncoderLength` first copies the whole built
 * folder, then overwrites only the two int8 encoders and the joint, so every other file in the set
 * stays as built.
 */
#include "UnifiedToneSpeech.hpp"

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedModelFamily.hpp"
#include "Tools/UnifiedModels/UnifiedModelSet.hpp"

namespace sonvex::unified_test {

namespace fs = std::filesystem;
using korvane::tools::UnifiedModelSet;
using platform::ml::GraphBuilder;
using platform::ml::MLMultiArrayDataType;

// Both roots come from compile-time macros, so they are fixed in the test binary.
fs::path builtRoot() { return KORVANE_UNIFIED_MODELS_ROOT; }
fs::path variantsRoot() { return KORVANE_UNIFIED_VARIANTS_ROOT; }

korvane::test::ToneScript script(std::optional<int> promptId, std::uint64_t seed, double maxSeconds) {
    const auto vocabulary = UnifiedModelSet::vocabularyFor(promptId);
    std::vector<int> slots;
    // Slots are kept in vocabulary order, and `randomToneScript` draws tokens only from them.
    for (const auto& token : vocabulary.tokens()) slots.push_back(token.slot);
    korvane::test::ToneScriptOptions options;
    // Converts seconds to samples at 16000 per second, truncating: 2.5 s gives 40000 samples.
    options.maxSamples = static_cast<std::int64_t>(maxSeconds * 16000);
    options.minTokens = 4;
    options.maxPause = 4.0;
    // A zero noise chance keeps the audio digital silence between tones.
    options.noiseChance = 0.0;
    return korvane::test::randomToneScript(seed, slots, options);
}

std::vector<std::int64_t> idsOf(std::optional<int> promptId, const korvane::tone::ToneUtterance& utterance) {
    const auto vocabulary = UnifiedModelSet::vocabularyFor(promptId);
    std::vector<std::int64_t> ids;
    // Each truth slot must come from this prompt's vocabulary, because the result of `tokenOfSlot`
    // is dereferenced without a check.
    for (const auto& token : utterance.truth) ids.push_back(vocabulary.tokenOfSlot(token.slot)->tokenId);
    return ids;
}

std::vector<std::int64_t> framesOf(const korvane::tone::ToneUtterance& utterance) {
    std::vector<std::int64_t> frames;
    // Runs in truth order, so entry i matches entry i of `idsOf` for the same utterance.
    for (const auto& token : utterance.truth) frames.push_back(token.frame);
    return frames;
}

fs::path englishSetWithEncoderLength(const fs::path& root, std::int32_t encoderLength) {
    const auto family = UnifiedModelFamily::parakeetEnglish();
    const fs::path folder = root / folderName(family.repo());
    fs::create_directories(root);
    // The whole built set is copied before the encoder and joint files below replace their copies.
    fs::copy(builtRoot() / folderName(family.repo()), folder, fs::copy_options::recursive);
    const auto encoder = [&](std::int64_t melFrames) {
        GraphBuilder graph;
        const auto mel = graph.addInput("mel", MLMultiArrayDataType::float32, {1, 128, melFrames});
        const auto length = graph.addInput("mel_length", MLMultiArrayDataType::int32, {1});
        // Summing the mel and scaling by zero gives a zero that still depends on the input, so the
        // graph reads its input but ignores what it hears.
        const auto zero = graph.mul(graph.reduceSum(mel, {1, 2}, true), graph.scalar(0.0f));  // [1, 1, 1]
        // Tiles to [1, encoderWidth, ceil(melFrames / 8)]: for 769 mel frames, (769 + 7) / 8 = 97
        // frames.
        graph.addOutput("encoder", graph.tile(zero, {1, UnifiedModelSet::encoderWidth, (melFrames + 7) / 8}));
        // length × 0 + encoderLength: the output always equals `encoderLength`, whatever length is
        // fed in.
        const auto reported =
            graph.add(graph.mul(graph.cast(length, MLMultiArrayDataType::float32), graph.scalar(0.0f)),
                      graph.scalar(static_cast<float>(encoderLength)));
        graph.addOutput("encoder_length", graph.cast(reported, MLMultiArrayDataType::int32));
        return graph;
    };
    encoder(769).writeCompiled(folder / family.streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"));
    encoder(UnifiedModelSet::offlineMelFrames)
        .writeCompiled(folder / family.offlineEncoderFile(UnifiedEncoderPrecision::int8));

    GraphBuilder joint;
    const auto step =
        joint.addInput("encoder_step", MLMultiArrayDataType::float32, {1, UnifiedModelSet::encoderWidth, 1});
    joint.addInput("decoder_step", MLMultiArrayDataType::float32, {1, 640, 1});
    // The same zero trick makes the output depend on `encoder_step`. The declared `decoder_step`
    // input is never read.
    const auto zero = joint.mul(joint.reduceSum(step, {1}, true), joint.scalar(0.0f));  // [1, 1, 1]
    // Zero plus `blankIdx` cast to int32, so every joint call returns the blank token.
    joint.addOutput("token_id", joint.cast(joint.add(zero, joint.scalar(static_cast<float>(family.blankIdx()))),
                                           MLMultiArrayDataType::int32));
    joint.writeCompiled(folder / family.jointDecisionFile());
    return folder;
}

}  // namespace sonvex::unified_test
