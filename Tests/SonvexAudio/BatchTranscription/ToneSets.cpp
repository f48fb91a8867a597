/*
 * Ties each recogniser version to its tone transducer set and prepares tone-speech test material
 * from it. `toneSetCases` is the one table of version-to-set pairs, and `toneSetOf`, `tonePieces`
 * and `speak` all look versions up through it. `loadThroughHub` has a local served registry stand
 * in for the hub, downloads a version's models into a folder, then loads them from there with
 * offline mode set. `speak` synthesises audio for a list of pieces and derives the token ids and
 * text the recogniser should write for it.
 */
#include "Tests/SonvexAudio/BatchTranscription/ToneSets.hpp"

#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

namespace sonvex::testing {

namespace fs = std::filesystem;
using korvane::tools::TransducerModelSet;

const std::vector<ToneSetCase>& toneSetCases() {
    // Built once as a function-local static, in the order v2, v3, tdtCtc110m, tdtJa, which the
    // tests iterate.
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
    // Any version missing from the table gets the v3 set.
    return TransducerModelSet::Version::v3;
}

fs::path builtTransducerRoot() { return KORVANE_TRANSDUCER_MODELS_ROOT; }

// The download runs inside an inner scope so the registry and the online mode end before the final
// load, which runs with offline mode set.
AsrModels loadThroughHub(AsrModelVersion version, const fs::path& modelsRoot, const fs::path& builtRoot) {
    const Repo repo = AsrModelVersions::repo(version);
    const fs::path folder = modelsRoot / folderName(repo);
    {
        ServedRegistry registry;
        registry.serveFolder(repo, builtRoot / folderName(repo));
        // The tdtCtc110m version also needs the parakeetCtc110m repo served, from the built
        // transducer root rather than `builtRoot`.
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
    // Cycles through the vocabulary: asking 40 pieces of a 30-token vocabulary gives tokens 0 to
    // 29, then 0 to 9.
    for (std::size_t index = 0; index < count; ++index) pieces.push_back(tokens[index % tokens.size()].piece);
    return pieces;
}

SpokenText speak(AsrModelVersion version, const std::vector<std::string>& pieces,
                 const korvane::tone::ToneSpeechOptions& options) {
    const auto& vocabulary = TransducerModelSet::toneVocabulary(toneSetOf(version));
    // The text and token ids start empty and are filled from the utterance and pieces below.
    SpokenText spoken{korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces, options), {}, {}};
    // One id per spoken token, in truth order; each slot is looked up and dereferenced, so every
    // spoken slot must be in the vocabulary.
    for (const auto& token : spoken.utterance.truth)
        spoken.tokenIds.push_back(vocabulary.tokenOfSlot(token.slot)->tokenId);
    // U+2581, the word-boundary mark in pieces; each occurrence becomes a space. For example,
    // "▁ab", "c", "▁d" join to " abc d".
    const std::string mark = "\u2581";
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    for (std::size_t at = 0; at < joined.size();) {
        if (joined.compare(at, mark.size(), mark) == 0) {
            spoken.text += ' ';
            at += mark.size();
        } else {
            spoken.text += joined[at++];
        }
    }
    // Leading spaces from a word-initial mark are dropped, so " abc d" becomes "abc d"; text made
    // only of spaces becomes empty.
    const auto first = spoken.text.find_first_not_of(' ');
    spoken.text = first == std::string::npos ? "" : spoken.text.substr(first);
    return spoken;
}

}  // namespace sonvex::testing
