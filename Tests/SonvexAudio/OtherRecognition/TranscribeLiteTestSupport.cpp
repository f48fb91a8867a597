/*
 * Finds the built model folders under the roots given at build time and loads each variant's model
 * set once per process, keeping it for all tests. It also turns a tone script's spoken-token truth
 * into the words a transcription should return. Tests call expectedWords on the truth first, then
 * pass that result with the same truth to expectWords. expectWords compares texts exactly and
 * starts exactly, except that a word whose first burst lies off the 1280-sample grid may start up
 * to one frame late.
 */
#include "TranscribeLiteTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"

namespace sonvex::transcribe_lite_test {

namespace fs = std::filesystem;
using korvane::tools::NemotronTranscribeLiteModelSet;

fs::path builtRoot(Variant variant) {
    const fs::path root = KORVANE_TRANSCRIBE_LITE_MODELS_ROOT;
    // The served variant's repository folder sits directly under the root; every other variant
    // sits under root/variants/<variant name>.
    if (variant == Variant::served) return root;
    return root / "variants" / NemotronTranscribeLiteModelSet::name(variant);
}

fs::path builtFolder(Variant variant) { return builtRoot(variant) / folderName(Repo::nemotron35TranscribeLite); }

fs::path builtDiarizerRoot() { return KORVANE_NEMOTRON3_MODELS_ROOT; }

const NemotronTranscribeLiteModels& built(Variant variant) {
    // The mutex makes concurrent callers share one load per variant. The static map never erases,
    // so the returned reference stays valid until the process ends.
    static std::mutex lock;
    static std::map<Variant, std::unique_ptr<NemotronTranscribeLiteModels>> sets;
    std::lock_guard guard(lock);
    // operator[] inserts an empty pointer on the first request. If load throws, the pointer stays
    // empty and a later call tries the load again.
    auto& set = sets[variant];
    if (!set) {
        set = std::make_unique<NemotronTranscribeLiteModels>(
            NemotronTranscribeLiteModels::load(builtFolder(variant), platform::ml::MLComputeUnits::cpuOnly));
    }
    return *set;
}

std::vector<NemotronTranscribeLiteWord> expectedWords(const std::vector<korvane::tone::SpokenToken>& truth) {
    const std::string marker = "\u2581";
    std::vector<NemotronTranscribeLiteWord> words;
    for (const auto& token : truth) {
        // Frames are 80 ms, so frame 25 gives a start of 2.0 s. The start is computed before the
        // control check but is only used by pieces that produce text.
        const double start = static_cast<double>(token.frame) * 0.08;
        // Control pieces such as "<ctl>" add no text and start no word.
        if (token.piece.starts_with("<")) continue;
        // The "▁" marker is stripped and begins a new word at this token's frame. So "▁he", "llo"
        // at frames 3 and 5 give "hello" starting at 0.24 s.
        if (token.piece.starts_with(marker)) {
            words.push_back({token.piece.substr(marker.size()), start, std::nullopt});
        } else if (words.empty()) {
            words.push_back({token.piece, start, std::nullopt});
        } else {
            words.back().text += token.piece;
        }
    }
    return words;
}

void expectWords(const std::vector<NemotronTranscribeLiteWord>& words,
                 const std::vector<NemotronTranscribeLiteWord>& expected,
                 const std::vector<korvane::tone::SpokenToken>& truth, const std::string& context) {
    SCOPED_TRACE(context);
    std::vector<std::string> texts, expectedTexts;
    for (const auto& word : words) texts.push_back(word.text);
    for (const auto& word : expected) expectedTexts.push_back(word.text);
    ASSERT_EQ(texts, expectedTexts);
    // The offset of each expected word's first burst.
    std::map<std::int64_t, std::int64_t> offsetOfFrame;
    // emplace keeps the first token seen at each frame. startSample % 1280 is that burst's offset
    // inside its 1280-sample frame.
    for (const auto& token : truth) offsetOfFrame.emplace(token.frame, token.startSample % 1280);
    for (std::size_t index = 0; index < words.size(); ++index) {
        // lround recovers the frame index even when the division is inexact: 2.0 / 0.08 may land
        // just below 25.
        const auto frame = static_cast<std::int64_t>(std::lround(expected[index].start / 0.08));
        // operator[] yields 0 for a frame that has no token, so such a word is held to an exact
        // start.
        const bool onGrid = offsetOfFrame[frame] == 0;
        const double late = words[index].start - expected[index].start;
        if (onGrid) {
            EXPECT_DOUBLE_EQ(words[index].start, expected[index].start) << "word " << index;
        } else {
            // An off-grid word may be late by up to one frame (0.08 s) but never early. The 1e-9
            // slack absorbs rounding in the subtraction.
            EXPECT_TRUE(late > -1e-9 && late < 0.08 + 1e-9) << "word " << index << " at " << words[index].start
                                                            << ", first burst frame at " << expected[index].start;
        }
        // Plain transcription never attributes a speaker.
        EXPECT_FALSE(words[index].speaker.has_value());
    }
}

korvane::tone::ToneUtterance speak(const std::vector<std::string>& pieces,
                                   const korvane::tone::ToneSpeechOptions& options) {
    // Pieces are voiced through the model set's own token table, so the synthesised bursts match
    // what the set can read.
    return korvane::tone::ToneSynthesiser::speakPieces(NemotronTranscribeLiteModelSet::tokens(), pieces, options);
}

}  // namespace sonvex::transcribe_lite_test
