/*
 * Decodes CTC log-probabilities into text. Greedy decoding takes each frame's best column and
 * collapses repeats. The prefix beam search keeps, for each distinct collapsed prefix, the
 * log-probability of ending in a blank and of ending in its last token. It extends every beam by
 * the blank and by the frame's top candidates, merges beams that reach the same prefix, and prunes
 * to the beam width after each frame. With a language model each beam also carries its unfinished
 * word, which is scored when a word-start piece arrives and once more after the last frame.
 */
#include "SonvexAudio/Vocabulary/CtcDecoding.hpp"

#include "Platform/ML/MLModelDescription.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace sonvex {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view wordMarker = "\u2581";

// NaN never ranks above anything, so orderings stay strict.
float rankOf(float value) { return std::isnan(value) ? negativeInfinity : value; }

// The rows of a [1, T, V] array; every dimension past the third at index 0.
std::vector<std::vector<float>> rowsOf(const platform::ml::MLMultiArray& array) {
    using platform::ml::MLMultiArrayDataType;
    const auto& shape = array.shape();
    // The shape is checked before the element type, so an array that fails both reports the shape.
    if (shape.size() < 3) throw CtcDecodingError::invalidShape(platform::ml::shapeDescription(shape));
    if (array.dataType() != MLMultiArrayDataType::float32 && array.dataType() != MLMultiArrayDataType::float16)
        throw CtcDecodingError::unsupportedElementType(std::string(platform::ml::toString(array.dataType())));
    // An empty array yields no rows, which both decoders treat as no frames.
    if (array.count() == 0) return {};
    return floatRows(array, shape[1]).toRows();
}

using BeamSet = std::map<std::vector<int>, CtcBeam>;

// BeamSet is keyed by prefix, so paths that reach the same prefix share one entry, and iteration
// runs in lexicographic prefix order. A blank extension keeps the prefix and puts all its mass in
// pBlank. A held entry keeps its own language-model fields and only sums pBlank.
void addBlank(BeamSet& next, const CtcBeam& beam, float pBlank) {
    const auto [held, added] = next.try_emplace(beam.prefix);
    if (added) {
        held->second = CtcBeam{beam.prefix, pBlank, negativeInfinity, beam.lmScore, beam.wordPieces, beam.prevWord};
    } else {
        held->second.pBlank = logAddExp(held->second.pBlank, pBlank);
    }
}

// Merges both probabilities into a held beam, or adds the new one.
void mergeBoth(BeamSet& next, CtcBeam beam) {
    // As in addBlank, a held prefix only combines probabilities; the newcomer's lmScore,
    // wordPieces and prevWord are dropped.
    const auto [held, added] = next.try_emplace(beam.prefix);
    if (added) {
        held->second = std::move(beam);
    } else {
        held->second.pBlank = logAddExp(held->second.pBlank, beam.pBlank);
        held->second.pNonBlank = logAddExp(held->second.pNonBlank, beam.pNonBlank);
    }
}

void mergeNonBlank(BeamSet& next, CtcBeam beam) {
    const auto [held, added] = next.try_emplace(beam.prefix);
    if (added) {
        held->second = std::move(beam);
    } else {
        held->second.pNonBlank = logAddExp(held->second.pNonBlank, beam.pNonBlank);
    }
}

std::string joined(const std::vector<std::string>& pieces) {
    return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

// Uses the bigram score after the previous word when there is one, else the unigram score. For
// example, a score of -2 with weight 0.5 and bonus 1 adds 0.
float wordScore(const ARPALanguageModel& lm, const std::string& word, const std::optional<std::string>& prev,
                float lmWeight, float wordBonus) {
    const float score = prev ? lm.score(word, std::string_view(*prev)) : lm.score(word);
    return score * lmWeight + wordBonus;
}

// Beams by total, best first; equal totals keep their order.
void sortByTotal(std::vector<CtcBeam>& beams) {
    // rankOf sends NaN totals to the end; the stable sort keeps the incoming prefix order among
    // equal totals.
    std::stable_sort(beams.begin(), beams.end(),
                     [](const CtcBeam& a, const CtcBeam& b) { return rankOf(a.total()) > rankOf(b.total()); });
}

}  // namespace

CtcDecodingError CtcDecodingError::invalidShape(const std::string& shape) {
    return CtcDecodingError(Kind::invalidShape,
                            "CTC log-probabilities need at least three dimensions [1, T, V], got " + shape);
}

CtcDecodingError CtcDecodingError::unsupportedElementType(const std::string& type) {
    return CtcDecodingError(Kind::unsupportedElementType,
                            "CTC log-probabilities must be float32 or float16, got " + type);
}

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }

std::optional<int> CtcBeam::lastToken() const {
    if (prefix.empty()) return std::nullopt;
    return prefix.back();
}

// Factoring out the larger value keeps exp from overflowing: a = b = -1 gives -1 + log 2, about
// -0.307. An input at -infinity returns the other side, so two -infinity inputs stay -infinity.
float logAddExp(float a, float b) {
    if (a == negativeInfinity) return b;
    if (b == negativeInfinity) return a;
    const float largest = std::max(a, b);
    return largest + std::log(std::exp(a - largest) + std::exp(b - largest));
}

// Every marker inside a piece, not only a leading one, becomes a space: "▁he", "llo", "▁world"
// give " hello world", which is trimmed to "hello world".
std::string decodeCtcTokenIds(std::span<const int> tokenIds, const TokenVocabulary& vocabulary) {
    std::string text;
    for (const int id : tokenIds) {
        const auto found = vocabulary.find(id);
        if (found == vocabulary.end()) continue;
        for (std::size_t at = 0; at < found->second.size();) {
            if (std::string_view(found->second).substr(at).starts_with(wordMarker)) {
                text += ' ';
                at += wordMarker.size();
            } else {
                text += found->second[at++];
            }
        }
    }
    return platform::unicode::trimmingBlanks(text);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const TokenVocabulary& vocabulary,
                            int blankId) {
    std::vector<int> ids;
    // previous starts at -1, so the first best column is never a repeat. previous also records
    // blanks, so a blank between two equal tokens lets the second through: columns 3, 3, blank, 3
    // give ids [3, 3].
    int previous = -1;
    for (const auto& row : logProbs) {
        // Skipping an empty row leaves previous unchanged, so a token on both sides of that row
        // still collapses.
        if (row.empty()) continue;
        int best = 0;
        for (std::size_t v = 1; v < row.size(); ++v)
            if (rankOf(row[v]) > rankOf(row[static_cast<std::size_t>(best)])) best = static_cast<int>(v);
        if (best != blankId && best != previous) ids.push_back(best);
        previous = best;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const platform::ml::MLMultiArray& logProbs, const TokenVocabulary& vocabulary,
                            int blankId) {
    return ctcGreedyDecode(rowsOf(logProbs), vocabulary, blankId);
}

std::vector<CtcBeam> ctcBeamSearchBeams(const std::vector<std::vector<float>>& logProbs,
                                        const TokenVocabulary& vocabulary, const ARPALanguageModel* lm, int beamWidth,
                                        float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
    if (logProbs.empty() || logProbs.front().empty() || beamWidth < 1 || tokenCandidates < 1) return {};
    const std::size_t columns = logProbs.front().size();
    std::vector<int> ids;
    // Candidate ids are the first row's columns except the blank; a blankId outside that range
    // removes none.
    for (std::size_t k = 0; k < columns; ++k)
        if (static_cast<long long>(k) != blankId) ids.push_back(static_cast<int>(k));
    const std::size_t candidateCount = std::min(ids.size(), static_cast<std::size_t>(tokenCandidates));

    BeamSet current;
    // The search starts from the empty prefix with log-probability 0 in pBlank, as if a blank came
    // before the first frame.
    current.emplace(std::vector<int>{}, CtcBeam{{}, 0.0f, negativeInfinity, 0.0f, {}, std::nullopt});
    std::vector<int> candidates;
    for (const auto& row : logProbs) {
        // Columns a short row lacks are impossible.
        const auto at = [&](long long k) {
            return k >= 0 && static_cast<std::size_t>(k) < row.size() ? row[static_cast<std::size_t>(k)]
                                                                      : negativeInfinity;
        };
        // A blankId outside the row reads as -infinity, which makes every blank extension
        // impossible.
        const float blank = at(blankId);
        candidates = ids;
        // Only the first candidateCount places are ordered: highest value first, lower id first on
        // a tie, NaN last. The rest of the list is cut off below.
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(candidateCount),
                          candidates.end(), [&](int a, int b) {
                              const float x = rankOf(at(a)), y = rankOf(at(b));
                              return x > y || (x == y && a < b);
                          });
        candidates.resize(candidateCount);

        BeamSet next;
        for (const auto& [prefix, beam] : current) {
            const float acoustic = logAddExp(beam.pBlank, beam.pNonBlank);
            addBlank(next, beam, acoustic + blank);
            // The pending word and its score, the same for every word-start piece.
            std::optional<std::string> pendingWord;
            float pendingDelta = 0.0f;
            // pendingWord is engaged only when a language model is given, and the dereferences
            // below sit under the same test.
            if (lm != nullptr) {
                pendingWord = joined(beam.wordPieces);
                if (!pendingWord->empty())
                    pendingDelta = wordScore(*lm, *pendingWord, beam.prevWord, lmWeight, wordBonus);
            }
            for (const int k : candidates) {
                const float p = at(k);
                float delta = 0.0f;
                std::vector<std::string> wordPieces = beam.wordPieces;
                std::optional<std::string> prevWord = beam.prevWord;
                if (lm != nullptr) {
                    const auto found = vocabulary.find(k);
                    // An id missing from the vocabulary becomes an empty piece; it does not start
                    // a word and is appended as an empty piece.
                    const std::string_view piece = found == vocabulary.end() ? std::string_view() : found->second;
                    // A word-start piece closes the pending word, adding its score once. The new
                    // word begins with the rest of the piece, or with no pieces when the piece is
                    // the marker alone.
                    if (piece.starts_with(wordMarker)) {
                        if (!pendingWord->empty()) {
                            delta = pendingDelta;
                            prevWord = pendingWord;
                        }
                        wordPieces.clear();
                        if (piece.size() > wordMarker.size()) wordPieces.emplace_back(piece.substr(wordMarker.size()));
                    } else {
                        wordPieces.emplace_back(piece);
                    }
                }
                std::vector<int> extended = prefix;
                extended.push_back(k);
                // When the last token repeats, the mass that ended in that token continues it
                // without changing the prefix or its language-model state. Only the mass that
                // ended in a blank may start a new copy of the token. Any other token extends from
                // the whole acoustic mass.
                if (beam.lastToken() == k) {
                    mergeBoth(next, CtcBeam{prefix, negativeInfinity, beam.pNonBlank + p, beam.lmScore, beam.wordPieces,
                                            beam.prevWord});
                    mergeBoth(next, CtcBeam{std::move(extended), negativeInfinity, beam.pBlank + p,
                                            beam.lmScore + delta, std::move(wordPieces), std::move(prevWord)});
                } else {
                    mergeNonBlank(next, CtcBeam{std::move(extended), negativeInfinity, acoustic + p,
                                                beam.lmScore + delta, std::move(wordPieces), std::move(prevWord)});
                }
            }
        }

        // Pruning ranks by totals that include lmScore, then rebuilds the map from the survivors.
        // Each key is copied out before its beam is moved.
        std::vector<CtcBeam> ranked;
        ranked.reserve(next.size());
        for (auto& [prefix, beam] : next) ranked.push_back(std::move(beam));
        sortByTotal(ranked);
        if (ranked.size() > static_cast<std::size_t>(beamWidth)) ranked.resize(static_cast<std::size_t>(beamWidth));
        current.clear();
        for (auto& beam : ranked) {
            auto key = beam.prefix;
            current.emplace(std::move(key), std::move(beam));
        }
    }

    std::vector<CtcBeam> beams;
    beams.reserve(current.size());
    // The word still pending after the last frame is scored here. The beams are sorted again
    // because these scores can change the order.
    for (auto& [prefix, beam] : current) {
        if (lm != nullptr) {
            const std::string word = joined(beam.wordPieces);
            if (!word.empty()) beam.lmScore += wordScore(*lm, word, beam.prevWord, lmWeight, wordBonus);
        }
        beams.push_back(std::move(beam));
    }
    sortByTotal(beams);
    return beams;
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const TokenVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    const auto beams =
        ctcBeamSearchBeams(logProbs, vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
    return beams.empty() ? std::string() : decodeCtcTokenIds(beams.front().prefix, vocabulary);
}

std::string ctcBeamSearch(const platform::ml::MLMultiArray& logProbs, const TokenVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    return ctcBeamSearch(rowsOf(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace sonvex
