#pragma once

#include "SonvexAudio/Transducer/IdToPieceJson.hpp"
#include "SonvexAudio/Vocabulary/ARPALanguageModel.hpp"

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::ml {
class MLMultiArray;
}

// Text from the per-frame log-probabilities of a CTC acoustic model: greedy
// decoding, and a prefix beam search that can add word scores from a bigram
// language model. Log-probabilities come as T rows of V values (natural
// logarithms, the blank in column blankId) or as a model output array of
// shape [1, T, V]; the vocabulary maps token ids to pieces, and a piece that
// begins with "▁" (U+2581) starts a word. Pure functions; safe from any
// thread.
namespace sonvex {

// A model output array the decoders cannot read: fewer than three
// dimensions, or an element type other than Float32 and Float16.
class CtcDecodingError : public std::runtime_error {
public:
    enum class Kind { invalidShape, unsupportedElementType };

    Kind kind() const noexcept { return kind_; }
    static CtcDecodingError invalidShape(const std::string& shape);
    static CtcDecodingError unsupportedElementType(const std::string& type);

private:
    CtcDecodingError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

// One hypothesis of the beam search.
struct CtcBeam {
    // The collapsed token ids.
    std::vector<int> prefix;
    // Log-probability of the prefix with the last frame a blank, and with
    // the last frame its last token.
    float pBlank = 0.0f;
    float pNonBlank = 0.0f;
    // The weighted word scores so far.
    float lmScore = 0.0f;
    // The pieces of the word not yet scored, and the last scored word.
    std::vector<std::string> wordPieces;
    std::optional<std::string> prevWord;

    float totalAcoustic() const;
    float total() const { return totalAcoustic() + lmScore; }
    std::optional<int> lastToken() const;
};

// log(exp(a) + exp(b)), exact when either side is -infinity.
float logAddExp(float a, float b);

// The pieces of the known ids joined, "▁" turned into spaces, spaces and
// tabs trimmed at both ends.
std::string decodeCtcTokenIds(std::span<const int> tokenIds, const TokenVocabulary& vocabulary);

// The best column of every frame (the first on a tie), repeats collapsed
// unless a blank separates them, blanks dropped. Frames without values are
// skipped.
std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const TokenVocabulary& vocabulary,
                            int blankId);
// The same over an array of at least three dimensions: T rows from
// dimension 1, V columns from dimension 2, index 0 on the others, read
// through its strides. Throws CtcDecodingError.
std::string ctcGreedyDecode(const platform::ml::MLMultiArray& logProbs, const TokenVocabulary& vocabulary, int blankId);

// Prefix beam search over the frames, keeping `beamWidth` prefixes and
// extending each by the `tokenCandidates` likeliest tokens of a frame. With
// a language model every completed word adds lmWeight x its score after the
// previous word, plus wordBonus; the last word is scored after the last
// frame. V is the first row's length; values missing from a shorter row
// count as impossible. No frames, an empty first row, or a width or
// candidate count below 1 give the empty text.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const TokenVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);
// The same over an array read as ctcGreedyDecode reads it.
std::string ctcBeamSearch(const platform::ml::MLMultiArray& logProbs, const TokenVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);

// The hypotheses the search ends with, best total first (equal totals in
// prefix order); ctcBeamSearch decodes the first one.
std::vector<CtcBeam> ctcBeamSearchBeams(const std::vector<std::vector<float>>& logProbs,
                                        const TokenVocabulary& vocabulary, const ARPALanguageModel* lm, int beamWidth,
                                        float lmWeight, float wordBonus, int blankId, int tokenCandidates);

}  // namespace sonvex
