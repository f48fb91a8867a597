#pragma once

#include "SonvexAudio/Core/Math/Matrix.hpp"

#include <span>
#include <variant>
#include <vector>

// The keyword alignment behind CTC keyword spotting and the rescorer's
// constrained scores: a Viterbi pass of a keyword's CTC path (blank, token,
// blank, ..., token, blank) over any stretch of frames, free to begin at any
// frame. Log-probabilities are natural logarithms, one row per frame and one
// column per vocabulary entry including the blank. A token id of -1
// (ContextBiasingConstants::wildcardTokenId) matches any frame at
// log-probability 0 and does not count when a score is normalised per token.
// Pure functions of their arguments; safe from any thread.
namespace sonvex::CtcDPAlgorithm {

// The score of an impossible path (the most negative finite float), and the
// level at or below which a predecessor counts as unreachable.
inline constexpr float impossibleScore = -3.4028235e38f;
inline constexpr float unreachableScore = -1.7014117e38f;

struct TokenSymbol {
    int id = 0;
    bool operator==(const TokenSymbol&) const = default;
};
struct BlankSymbol {
    bool operator==(const BlankSymbol&) const = default;
};
struct WildcardSymbol {
    bool operator==(const WildcardSymbol&) const = default;
};
using ExpandedSymbol = std::variant<TokenSymbol, BlankSymbol, WildcardSymbol>;

// t1 ... tn -> blank, t1, blank, t2, ..., blank, tn, blank (2n + 1 symbols);
// -1 becomes the wildcard.
std::vector<ExpandedSymbol> expandKeyword(std::span<const int> keywordTokens);

// The ids other than the wildcard.
int scoringTokenCount(std::span<const int> keywordTokens);

// One place where a keyword was found: the keyword covers frames startFrame
// to endFrame - 1.
struct Occurrence {
    float score = 0.0f;
    int startFrame = 0;
    int endFrame = 0;
    bool operator==(const Occurrence&) const = default;
};

// Per frame count i (0 ... T): the best log-probability of the whole keyword
// aligned to frames before i, ending in its last token or in the trailing
// blank, with the frame that first emits its first token (start) and one
// past the last frame that emits one of its tokens (end). Entry 0, and every
// entry the keyword cannot reach, holds impossibleScore.
struct KeywordAlignment {
    std::vector<float> best;
    std::vector<int> start;
    std::vector<int> end;
};

// A token id outside a row cannot be emitted there (no alignment passes
// through it, and one that needs it reports start = end = 0); a blank id
// outside the row makes blanks free. Without tokens every best is 0.
KeywordAlignment alignKeyword(MatrixView<const float> logProbs, std::span<const int> keywordTokens, int blankId);

// The local maxima of the per-token score at or above `threshold` (or, when
// there is none, the first largest score when it reaches the threshold),
// sorted by start frame, with touching or overlapping ones merged.
std::vector<Occurrence> findKeywordOccurrences(MatrixView<const float> logProbs, std::span<const int> keywordTokens,
                                               int blankId, float threshold);

}  // namespace sonvex::CtcDPAlgorithm
