/*
 * Ties each ASR model version to a transducer tone vocabulary and builds spoken test material from
 * it. toneSetCases holds the mapping, and toneSetOf reads it for tonePieces, toneSlots, speak and
 * spokenTextOf. spokenTextOf is the shared step that turns synthesised tone truth into token ids
 * and readable text. loadThroughHub fills a model folder from locally served built models and then
 * loads it again offline. tenMinutesOf and speakRandomScript produce long and seeded scripts for
 * these versions.
 */
#include "Tests/Support/TransducerSets/ToneSets.hpp"

#include <algorithm>

#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

namespace sonvex::testing {

namespace fs = std::filesystem;
using korvane::tools::TransducerModelSet;

const std::vector<ToneSetCase>& toneSetCases() {
    // A function-local static, built on the first call and shared by every later call.
    static const std::vector<ToneSetCase> cases = {
        {AsrModelVersion::v2, TransducerModelSet::Version::v2},
        {AsrModelVersion::v3, TransducerModelSet::Version::v3},
        {AsrModelVersion::tdtCtc110m, TransducerModelSet::Version::tdtCtc110m},
        {AsrModelVersion::tdtJa, TransducerModelSet::Version::tdtJa},
    };
    return cases;
}

TransducerModelSet::Version toneSetOf(AsrModelVersion version) {
    for (const auto& each : toneSetCases()) {
        if (each.version == version) return each.set;
    }
    // A version that is not listed falls back to the v3 vocabulary.
    return TransducerModelSet::Version::v3;
}

fs::path builtTransducerRoot() { return KORVANE_TRANSDUCER_MODELS_ROOT; }

fs::path builtVariantRoot(TransducerModelSet::Variant variant) {
    return fs::path(KORVANE_TRANSDUCER_VARIANTS_ROOT) / TransducerModelSet::variantName(variant);
}

AsrModels loadThroughHub(AsrModelVersion version, const fs::path& modelsRoot, const fs::path& builtRoot) {
    const Repo repo = AsrModelVersions::repo(version);
    const fs::path folder = modelsRoot / folderName(repo);
    {
        ServedRegistry registry;
        registry.serveFolder(repo, builtRoot / folderName(repo));
        // tdtCtc110m also needs the parakeetCtc110m folder served, taken from the built transducer
        // root rather than from builtRoot.
        if (version == AsrModelVersion::tdtCtc110m)
            registry.serveFolder(Repo::parakeetCtc110m, builtTransducerRoot() / folderName(Repo::parakeetCtc110m));
        ScopedOfflineMode online(false);
        AsrModels::downloadAndLoad(folder, std::nullopt, version);
    }
    ScopedOfflineMode offline(true);
    return AsrModels::load(folder, std::nullopt, version);
}

std::vector<std::string> tonePieces(AsrModelVersion version, std::size_t count) {
    const auto& tokens = TransducerModelSet::toneVocabulary(toneSetOf(version)).tokens();
    std::vector<std::string> pieces;
    // Wraps around the vocabulary: with 3 tokens and a count of 5, the pieces are t0 t1 t2 t0 t1.
    for (std::size_t index = 0; index < count; ++index) pieces.push_back(tokens[index % tokens.size()].piece);
    return pieces;
}

SpokenText spokenTextOf(AsrModelVersion version, korvane::tone::ToneUtterance utterance) {
    const auto& vocabulary = TransducerModelSet::toneVocabulary(toneSetOf(version));
    SpokenText spoken{std::move(utterance), {}, {}};
    std::string joined;
    // Adds one token id and one piece per truth token, in truth order.
    for (const auto& token : spoken.utterance.truth) {
        const auto* spokenToken = vocabulary.tokenOfSlot(token.slot);
        spoken.tokenIds.push_back(spokenToken->tokenId);
        joined += spokenToken->piece;
    }
    const std::string mark = "\u2581";
    // Each word mark in the joined pieces becomes a space and every other byte is copied, so the
    // pieces mark+ab, c, mark+d give " abc d".
    for (std::size_t at = 0; at < joined.size();) {
        if (joined.compare(at, mark.size(), mark) == 0) {
            spoken.text += ' ';
            at += mark.size();
        } else {
            spoken.text += joined[at++];
        }
    }
    // Leading spaces are trimmed, so " abc d" becomes "abc d", and text made only of marks becomes
    // empty.
    const auto first = spoken.text.find_first_not_of(' ');
    spoken.text = first == std::string::npos ? "" : spoken.text.substr(first);
    return spoken;
}

SpokenText speak(AsrModelVersion version, const std::vector<std::string>& pieces,
                 const korvane::tone::ToneSpeechOptions& options) {
    const auto& vocabulary = TransducerModelSet::toneVocabulary(toneSetOf(version));
    return spokenTextOf(version, korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces, options));
}

std::vector<int> toneSlots(AsrModelVersion version) {
    std::vector<int> slots;
    for (const auto& token : TransducerModelSet::toneVocabulary(toneSetOf(version)).tokens())
        slots.push_back(token.slot);
    return slots;
}

ScriptedText speakRandomScript(AsrModelVersion version, std::uint64_t seed,
                               const korvane::test::ToneScriptOptions& options) {
    // script.utterance is passed by value to spokenTextOf, so the script keeps its own copy in the
    // result.
    auto script = korvane::test::randomToneScript(seed, toneSlots(version), options);
    SpokenText spoken = spokenTextOf(version, script.utterance);
    return {std::move(spoken), std::move(script)};
}

void addRoomToneAfterSpeech(SpokenText& spoken) {
    auto& samples = spoken.utterance.samples;
    // Starts right after the last burst, so the truth must hold at least one token.
    const std::int64_t from = spoken.utterance.truth.back().startSample + korvane::tone::ToneSynthesiser::burstSamples;
    // A fixed seed with a linear congruential step makes the room tone the same on every call.
    std::uint32_t seed = 12345;
    for (std::int64_t i = from; i < std::min<std::int64_t>(from + 8000, static_cast<std::int64_t>(samples.size()));
         ++i) {
        seed = seed * 1664525u + 1013904223u;
        // seed >> 8 lies in [0, 2^24), so dividing by 8388608 (2^23) and subtracting 1 gives [-1,
        // 1), scaled by 0.002; the loop covers at most 8000 samples and stops at the end of the
        // buffer.
        samples[static_cast<std::size_t>(i)] += 0.002f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
}

SpokenText tenMinutesOf(AsrModelVersion version) {
    korvane::tone::ToneSpeechOptions options;
    options.wordPause = 0.4;
    options.trailingSilence = 2.0;
    options.totalSamples = 10 * 60 * 16000;
    // As many tokens as fit: three frames each, and a pause per word.
    const std::size_t tokens = version == AsrModelVersion::tdtJa ? 2400 : 1150;
    auto spoken = speak(version, tonePieces(version, tokens), options);
    // The room tone goes after the last burst, inside the trailing silence.
    addRoomToneAfterSpeech(spoken);
    return spoken;
}

}  // namespace sonvex::testing
