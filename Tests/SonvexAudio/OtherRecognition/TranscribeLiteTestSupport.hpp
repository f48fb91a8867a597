#pragma once

// Shared by the Nemotron 3.5 Zaruzuvozu Dare tests: the built tone sets and
// what a tone script should come back as.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteModels.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteResult.hpp"
#include "Tools/NemotronTranscribeLiteModels/NemotronTranscribeLiteModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace sonvex::transcribe_lite_test {

using Variant = korvane::tools::NemotronTranscribeLiteModelSet::Variant;

// The models root holding a variant's repository folder, and that folder.
std::filesystem::path builtRoot(Variant variant = Variant::served);
std::filesystem::path builtFolder(Variant variant = Variant::served);
// The models root holding the built Nemotron 3 diarizer repository.
std::filesystem::path builtDiarizerRoot();

// A variant's set loaded straight from the build tree on the CPU, once per
// process.
const NemotronTranscribeLiteModels& built(Variant variant = Variant::served);

// The words spoken tokens should give: a "▁" piece starts a word at its
// burst's first frame, other pieces extend the last word (or start one),
// "<" pieces say nothing.
std::vector<NemotronTranscribeLiteWord> expectedWords(const std::vector<korvane::tone::SpokenToken>& truth);

// `words` match `expected` in text; each start equals the expected one, or,
// for a word whose first burst lies off the 1280-sample grid, is at most one
// frame later. The truth gives the offsets.
void expectWords(const std::vector<NemotronTranscribeLiteWord>& words,
                 const std::vector<NemotronTranscribeLiteWord>& expected,
                 const std::vector<korvane::tone::SpokenToken>& truth, const std::string& context);

// Pieces spoken as words with `options`, each piece a burst.
korvane::tone::ToneUtterance speak(const std::vector<std::string>& pieces,
                                   const korvane::tone::ToneSpeechOptions& options = {});

}  // namespace sonvex::transcribe_lite_test
