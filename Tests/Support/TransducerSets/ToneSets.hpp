#pragma once

// The built tone transducer sets as the recognisers' tests use them:
// served by a loopback registry, downloaded into a scratch models root, then
// loaded offline, so every load goes through the real hub.

#include <filesystem>
#include <string>
#include <vector>

#include "SonvexAudio/Transducer/AsrModels.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace sonvex::testing {

struct ToneSetCase {
    AsrModelVersion version;
    korvane::tools::TransducerModelSet::Version set;
};

// v2, v3, tdtCtc110m and tdtJa.
const std::vector<ToneSetCase>& toneSetCases();
korvane::tools::TransducerModelSet::Version toneSetOf(AsrModelVersion version);
// Every slot of the version's tone vocabulary, in the vocabulary's order.
std::vector<int> toneSlots(AsrModelVersion version);

// Where the build wrote the tone sets (one folder per repository), and the
// variant sets (one models root per variant).
std::filesystem::path builtTransducerRoot();
std::filesystem::path builtVariantRoot(korvane::tools::TransducerModelSet::Variant variant);

// Serves the version's folder under `builtRoot` (and, for tdtCtc110m, the CTC
// repository beside it), downloads it into `modelsRoot`, then loads it with
// offline mode on.
AsrModels loadThroughHub(AsrModelVersion version, const std::filesystem::path& modelsRoot,
                         const std::filesystem::path& builtRoot = builtTransducerRoot());

// The version's tone tokens spoken as pieces, and their ids.
struct SpokenText {
    korvane::tone::ToneUtterance utterance;
    std::vector<std::int64_t> tokenIds;
    // What the recogniser should write: the pieces joined, word marks as
    // blanks, trimmed.
    std::string text;
};
SpokenText speak(AsrModelVersion version, const std::vector<std::string>& pieces,
                 const korvane::tone::ToneSpeechOptions& options = {});
// The tokens spoken in `utterance` as the version's pieces.
SpokenText spokenTextOf(AsrModelVersion version, korvane::tone::ToneUtterance utterance);
// A seeded random script over the version's whole tone vocabulary; `script`
// tells what was drawn.
struct ScriptedText {
    SpokenText spoken;
    korvane::test::ToneScript script;
};
ScriptedText speakRandomScript(AsrModelVersion version, std::uint64_t seed,
                               const korvane::test::ToneScriptOptions& options);
// The first `count` tone pieces of the version (cycling through them).
std::vector<std::string> tonePieces(AsrModelVersion version, std::size_t count);

// Half a second of faint room tone after the last word, as real recordings
// have: quiet enough to say nothing to the recogniser, loud enough to move
// the trimmed speech end past the last word.
void addRoomToneAfterSpeech(SpokenText& spoken);
// Ten minutes of the version's tone words with pauses between words and
// silence (with room tone) at the end.
SpokenText tenMinutesOf(AsrModelVersion version);

}  // namespace sonvex::testing
