/*
 * Runs the keyword alignment as a Viterbi pass over the expanded CTC path. pathOf flattens the
 * keyword's ids into kind, id and skip tables once. alignKeyword walks the frames keeping one
 * score, start and end per path symbol for the previous and the current frame.
 * findKeywordOccurrences divides each frame count's best score by the number of non-wildcard
 * tokens, keeps the peaks and merges spans that overlap.
 */
#include "SonvexAudio/Vocabulary/CtcDPAlgorithm.hpp"

#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"

#include <algorithm>
#include <cstddef>

namespace sonvex::CtcDPAlgorithm {

namespace {

enum class Kind : unsigned char { token, blank, wildcard };

// The expanded path in the form the alignment's inner loop reads.
struct Path {
    std::vector<Kind> kinds;
    std::vector<int> ids;
    // Whether symbol s may be entered from symbol s - 2.
    std::vector<bool> canSkip;
};

// Blanks sit at even positions and the keyword's ids at odd ones. For example, [5, 5] gives blank,
// 5, blank, 5, blank, and symbol 3 cannot skip symbol 2 because symbol 1 is the same token, while
// [5, 7] lets 7 follow 5 directly.
Path pathOf(std::span<const int> keywordTokens) {
    Path path;
    const std::size_t symbols = 2 * keywordTokens.size() + 1;
    path.kinds.assign(symbols, Kind::blank);
    path.ids.assign(symbols, 0);
    path.canSkip.assign(symbols, false);
    for (std::size_t index = 0; index < keywordTokens.size(); ++index) {
        const std::size_t s = 2 * index + 1;
        const int id = keywordTokens[index];
        path.kinds[s] = id == ContextBiasingConstants::wildcardTokenId ? Kind::wildcard : Kind::token;
        path.ids[s] = id;
    }
    // A token may skip the blank before it unless the token two back repeats
    // it (CTC needs a blank between equal tokens); a wildcard may skip unless
    // it follows a wildcard. Blanks never skip.
    for (std::size_t s = 3; s < symbols; s += 2) {
        // Starting at 3 leaves canSkip false for symbol 1, whose s - 2 would fall before the path;
        // alignKeyword depends on this so that it never reads previousScore[s - 2] out of range.
        const bool previousWildcard = path.kinds[s - 2] == Kind::wildcard;
        path.canSkip[s] =
            path.kinds[s] == Kind::token ? previousWildcard || path.ids[s - 2] != path.ids[s] : !previousWildcard;
    }
    return path;
}

}  // namespace

std::vector<ExpandedSymbol> expandKeyword(std::span<const int> keywordTokens) {
    std::vector<ExpandedSymbol> symbols;
    symbols.reserve(2 * keywordTokens.size() + 1);
    symbols.emplace_back(BlankSymbol{});
    for (const int id : keywordTokens) {
        if (id == ContextBiasingConstants::wildcardTokenId) {
            symbols.emplace_back(WildcardSymbol{});
        } else {
            symbols.emplace_back(TokenSymbol{id});
        }
        symbols.emplace_back(BlankSymbol{});
    }
    return symbols;
}

int scoringTokenCount(std::span<const int> keywordTokens) {
    return static_cast<int>(std::count_if(keywordTokens.begin(), keywordTokens.end(),
                                          [](int id) { return id != ContextBiasingConstants::wildcardTokenId; }));
}

// Keeps two rolling rows of per-symbol state instead of a full frames-by-symbols table, and after
// each frame records the better of the last token and the trailing blank.
KeywordAlignment alignKeyword(MatrixView<const float> logProbs, std::span<const int> keywordTokens, int blankId) {
    const std::size_t frames = logProbs.rows();
    KeywordAlignment alignment;
    alignment.start.assign(frames + 1, 0);
    alignment.end.assign(frames + 1, 0);
    if (keywordTokens.empty()) {
        alignment.best.assign(frames + 1, 0.0f);
        return alignment;
    }
    alignment.best.assign(frames + 1, impossibleScore);

    const Path path = pathOf(keywordTokens);
    const std::size_t symbols = path.kinds.size();
    std::vector<float> previousScore(symbols, impossibleScore), score(symbols, impossibleScore);
    std::vector<int> previousStart(symbols, 0), start(symbols, 0);
    std::vector<int> previousEnd(symbols, 0), end(symbols, 0);
    // Before any frame only the leading blank is reachable, at log-probability 0; every other
    // symbol starts impossible.
    previousScore[0] = 0.0f;
    const auto columns = static_cast<long long>(logProbs.columns());
    const bool blankInRow = blankId >= 0 && blankId < columns;

    for (std::size_t i = 1; i <= frames; ++i) {
        const auto row = logProbs[i - 1];
        const int step = static_cast<int>(i);
        // The leading blank costs nothing: the keyword may begin anywhere.
        score[0] = 0.0f;
        start[0] = step;
        end[0] = 0;
        for (std::size_t s = 1; s < symbols; ++s) {
            float emission = 0.0f;
            bool emittable = true;
            switch (path.kinds[s]) {
                case Kind::token: {
                    const int id = path.ids[s];
                    emittable = id >= 0 && id < columns;
                    emission = emittable ? row[static_cast<std::size_t>(id)] : impossibleScore;
                    break;
                }
                case Kind::blank:
                    emission = blankInRow ? row[static_cast<std::size_t>(blankId)] : 0.0f;
                    break;
                // A wildcard keeps emission 0, so it matches any frame at no cost.
                case Kind::wildcard:
                    break;
            }
            const float stay = previousScore[s];
            const float advance = previousScore[s - 1];
            // Ties go to stay, then advance.
            std::size_t from = stay >= advance ? s : s - 1;
            // The && short-circuits, so previousScore[s - 2] is read only where canSkip is set. A
            // skip must beat both other predecessors strictly, so it loses ties.
            if (path.canSkip[s] && previousScore[s - 2] > std::max(stay, advance)) from = s - 2;
            const float chosen = previousScore[from];
            // A token the row cannot emit leaves its symbol unreachable, so
            // that no alignment through it reports a span.
            if (chosen <= unreachableScore || !emittable) {
                // Resetting to impossibleScore instead of adding emissions keeps unreachable paths
                // pinned at one value rather than sinking further toward -infinity.
                score[s] = impossibleScore;
                start[s] = 0;
                end[s] = 0;
                continue;
            }
            score[s] = chosen + emission;
            // Entering the first token from the leading blank marks the current zero-based frame,
            // step - 1, as the start; every other move carries its predecessor's start. A first
            // token entered at frame count 4 gives start 3.
            start[s] = s == 1 && from == 0 ? step - 1 : previousStart[from];
            // A blank keeps the end of the token before it, so the trailing blank never stretches
            // the span.
            end[s] = path.kinds[s] == Kind::blank ? previousEnd[from] : step;
        }
        // The last token wins a tie with the trailing blank.
        const std::size_t last = score[symbols - 2] >= score[symbols - 1] ? symbols - 2 : symbols - 1;
        alignment.best[i] = score[last];
        alignment.start[i] = start[last];
        alignment.end[i] = end[last];
        // No clearing is needed after the swap: every symbol of score is assigned again on the
        // next frame.
        std::swap(previousScore, score);
        std::swap(previousStart, start);
        std::swap(previousEnd, end);
    }
    return alignment;
}

std::vector<Occurrence> findKeywordOccurrences(MatrixView<const float> logProbs, std::span<const int> keywordTokens,
                                               int blankId, float threshold) {
    const std::size_t tokens = keywordTokens.size();
    const std::size_t frames = logProbs.rows();
    // Each token needs at least one frame, so fewer frames than tokens can hold no alignment.
    if (tokens == 0 || frames == 0 || frames < tokens) return {};
    const int scoring = scoringTokenCount(keywordTokens);
    const float divisor = scoring == 0 ? 1.0f : static_cast<float>(scoring);
    const KeywordAlignment alignment = alignKeyword(logProbs, keywordTokens, blankId);
    // Frame counts below the token count or past the last frame read as impossible, so the peak
    // test may look at k - 1 and k + 1 at both ends without bounds checks.
    const auto perToken = [&](std::size_t k) {
        return k < tokens || k > frames ? impossibleScore : alignment.best[k] / divisor;
    };
    const auto occurrenceAt = [&](std::size_t k) {
        return Occurrence{perToken(k), alignment.start[k], alignment.end[k]};
    };

    std::vector<Occurrence> found;
    for (std::size_t k = tokens; k <= frames; ++k) {
        // With per-token scores -2, -2, -3 at k = 3, 4, 5, only k = 4 passes, because k = 3 is not
        // above its right neighbour.
        const float value = perToken(k);
        // Only the last frame of a plateau is a peak.
        if (value >= perToken(k - 1) && value > perToken(k + 1) && value >= threshold) found.push_back(occurrenceAt(k));
    }
    // This fallback keeps the first k with the largest per-token score, and only if that score
    // reaches the threshold.
    if (found.empty()) {
        std::size_t bestK = tokens;
        for (std::size_t k = tokens + 1; k <= frames; ++k)
            if (perToken(k) > perToken(bestK)) bestK = k;
        if (perToken(bestK) >= threshold) found.push_back(occurrenceAt(bestK));
    }

    std::stable_sort(found.begin(), found.end(),
                     [](const Occurrence& a, const Occurrence& b) { return a.startFrame < b.startFrame; });
    std::vector<Occurrence> merged;
    for (const Occurrence& occurrence : found) {
        // endFrame is one past the last frame, so a span that ends where the next one starts also
        // merges. The merged entry takes the higher score together with that occurrence's start,
        // and the later end. For example, [2, 6) at -2 and [4, 9) at -3 become [2, 9) at -2.
        if (!merged.empty() && merged.back().endFrame >= occurrence.startFrame) {
            Occurrence& kept = merged.back();
            if (occurrence.score > kept.score) {
                kept.score = occurrence.score;
                kept.startFrame = occurrence.startFrame;
            }
            kept.endFrame = std::max(kept.endFrame, occurrence.endFrame);
        } else {
            merged.push_back(occurrence);
        }
    }
    return merged;
}

}  // namespace sonvex::CtcDPAlgorithm
