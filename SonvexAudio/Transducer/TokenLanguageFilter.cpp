/*
 * Checks whether each emitted token's piece fits a language's script and, if not, swaps it for a
 * top-K candidate that does. Pieces lose their word marks, then are decoded scalar by scalar and
 * tested against per-script code point ranges plus currency symbols. Replacement probabilities
 * come from a softmax over the K candidate logits only. A second pass swaps the listed override
 * ids for the best Latin candidate, and a helper tells whether a token continues the previous
 * word.
 */
#include "SonvexAudio/Transducer/TokenLanguageFilter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Platform/Unicode/UnicodeScalars.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

namespace sonvex {

namespace {

using platform::unicode::ScalarStep;

bool isAsciiLetter(char32_t scalar) { return (scalar >= U'A' && scalar <= U'Z') || (scalar >= U'a' && scalar <= U'z'); }

// Cyrillic and Greek accept only the non-letter part of the ASCII range beside their own ranges,
// so an ASCII letter fails them. Latin accepts all of that range. Any scalar outside a script's
// ranges still passes if it is a currency symbol.
bool accepts(char32_t scalar, Script script) {
    const auto in = [scalar](char32_t low, char32_t high) { return scalar >= low && scalar <= high; };
    switch (script) {
        case Script::latin:
            if (in(0x20, 0x7F) || in(0xA0, 0xFF) || in(0x100, 0x24F) || in(0x300, 0x36F) || in(0x1E00, 0x1EFF))
                return true;
            break;
        case Script::cyrillic:
            if (in(0x400, 0x4FF) || (in(0x20, 0x7F) && !isAsciiLetter(scalar))) return true;
            break;
        case Script::greek:
            if (in(0x300, 0x3FF) || in(0x1F00, 0x1FFF) || (in(0x20, 0x7F) && !isAsciiLetter(scalar))) return true;
            break;
    }
    return platform::unicode::isCurrencySymbol(scalar);
}

// The piece as the script test sees it: without its word marks.
std::string prepared(const std::string& piece) {
    std::string text;
    text.reserve(piece.size());
    const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
    std::string_view rest = piece;
    for (std::size_t at = rest.find(mark); at != std::string_view::npos; at = rest.find(mark)) {
        text.append(rest.substr(0, at));
        rest.remove_prefix(at + mark.size());
    }
    text.append(rest);
    return text;
}

// An id with no piece never matches, so unknown candidates are always skipped.
bool candidateMatches(const TokenVocabulary& vocabulary, std::int64_t tokenId, Script script) {
    const std::string* piece = pieceOf(vocabulary, tokenId);
    return piece != nullptr && TokenLanguageFilter::matches(prepared(*piece), script);
}

// exp(logit - m) / sum over the K logits of exp(logit - m), m the largest;
// nothing when the sum is not a positive number.
std::optional<float> softmaxShare(std::span<const float> logits, float chosen) {
    // Subtracting the largest logit keeps every exp at most 1. Example: logits {2, 1, 0} with
    // chosen 2 give a sum of 1 + 0.368 + 0.135 = 1.503 and a share of about 0.665.
    float largest = -std::numeric_limits<float>::infinity();
    for (const float logit : logits) largest = std::max(largest, logit);
    // Empty logits leave the maximum at minus infinity, and an infinite maximum also yields
    // nothing.
    if (!std::isfinite(largest)) return std::nullopt;
    float sum = 0;
    for (const float logit : logits) sum += std::exp(logit - largest);
    // The test is negated so that a NaN sum also yields nothing.
    if (!(sum > 0)) return std::nullopt;
    return std::exp(chosen - largest) / sum;
}

}  // namespace

const std::string* pieceOf(const TokenVocabulary& vocabulary, std::int64_t tokenId) {
    // Ids outside int range are rejected before the narrowing cast, so they cannot wrap onto
    // another key.
    if (tokenId < std::numeric_limits<int>::min() || tokenId > std::numeric_limits<int>::max()) return nullptr;
    const auto found = vocabulary.find(static_cast<int>(tokenId));
    return found == vocabulary.end() ? nullptr : &found->second;
}

namespace TokenLanguageFilter {

const std::unordered_set<std::int64_t>& latinOverrideTokenIds() {
    // A function-local static: built once, safely, by whichever decoder gets here first.
    static const std::unordered_set<std::int64_t> ids = {
        506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
        4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
        3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

// Returns false at the first malformed or rejected scalar and true on reaching the end, so an
// empty text matches.
bool matches(std::string_view text, Script script) {
    std::size_t offset = 0;
    for (;;) {
        const ScalarStep step = platform::unicode::nextScalar(text, offset);
        if (step.kind == ScalarStep::Kind::end) return true;
        if (step.kind == ScalarStep::Kind::malformed || !accepts(step.scalar, script)) return false;
    }
}

std::optional<Candidate> bestCandidate(std::span<const std::int64_t> topKIds, std::span<const float> topKLogits,
                                       const TokenVocabulary& vocabulary, Script script) {
    const std::size_t count = std::min(topKIds.size(), topKLogits.size());
    if (count == 0) return std::nullopt;
    std::optional<std::size_t> best;
    for (std::size_t index = 0; index < count; ++index) {
        if (!candidateMatches(vocabulary, topKIds[index], script)) continue;
        if (!best || topKLogits[index] > topKLogits[*best]) best = index;
    }
    if (!best) return std::nullopt;
    float probability = 0;
    // The share is taken over all count logits, non-matching candidates included. When no share
    // exists the probability stays 0, and a NaN share is also turned into 0.
    if (const auto share = softmaxShare(topKLogits.first(count), topKLogits[*best])) {
        probability = std::min(*share, 1.0f);
        if (!(probability >= 0)) probability = 0;
    }
    return Candidate{topKIds[*best], probability};
}

void apply(std::int64_t& token, float& probability, const std::optional<std::span<const std::int64_t>>& topKIds,
           const std::optional<std::span<const float>>& topKLogits, std::optional<Language> language,
           const TokenVocabulary* vocabulary, std::int64_t blankId) {
    // The blank, a missing language, vocabulary or top-K list, and empty ids or an empty
    // vocabulary all leave both outputs untouched.
    if (token == blankId || !language || vocabulary == nullptr || !topKIds || !topKLogits || topKIds->empty() ||
        vocabulary->empty())
        return;
    const std::string* piece = pieceOf(*vocabulary, token);
    if (piece == nullptr) return;
    const std::string text = prepared(*piece);
    const Script script = Languages::script(*language);
    // A piece that was only word marks, or one already in the script, is kept unchanged.
    if (text.empty() || matches(text, script)) return;
    const auto candidate = bestCandidate(*topKIds, *topKLogits, *vocabulary, script);
    if (!candidate) return;
    token = candidate->tokenId;
    const float chosen = candidate->probability;
    probability = std::isfinite(chosen) ? std::clamp(chosen, 0.0f, 1.0f) : 0.0f;
}

// Reads no language, so this pass runs for any language. Candidates that are the blank, are
// themselves override ids, or are not Latin (ids with no piece included) are skipped. The highest
// remaining logit wins, the earlier one on a tie, and its share becomes the probability, or 0 when
// no share exists.
void replaceOverrideToken(std::int64_t& token, float& probability, std::span<const std::int64_t> topKIds,
                          std::span<const float> topKLogits, const TokenVocabulary& vocabulary, std::int64_t blankId) {
    const auto& overrides = latinOverrideTokenIds();
    const std::size_t count = std::min(topKIds.size(), topKLogits.size());
    if (token == blankId || !overrides.contains(token) || count == 0) return;
    std::optional<std::size_t> kept;
    for (std::size_t index = 0; index < count; ++index) {
        const std::int64_t candidate = topKIds[index];
        if (candidate == blankId || overrides.contains(candidate) ||
            !candidateMatches(vocabulary, candidate, Script::latin))
            continue;
        if (!kept || topKLogits[index] > topKLogits[*kept]) kept = index;
    }
    if (!kept) return;
    token = topKIds[*kept];
    probability = softmaxShare(topKLogits.first(count), topKLogits[*kept]).value_or(0.0f);
}

}  // namespace TokenLanguageFilter

bool isWordContinuation(std::int64_t tokenId, const TokenVocabulary* vocabulary,
                        const std::unordered_set<int>* punctuationTokenIds) {
    // Punctuation ids count as continuations first, but only for a non-empty set and ids within
    // int range. Otherwise an id continues a word only when its piece exists and does not start a
    // word.
    if (punctuationTokenIds != nullptr && !punctuationTokenIds->empty() && tokenId >= std::numeric_limits<int>::min() &&
        tokenId <= std::numeric_limits<int>::max() && punctuationTokenIds->contains(static_cast<int>(tokenId)))
        return true;
    if (vocabulary == nullptr || vocabulary->empty()) return false;
    const std::string* piece = pieceOf(*vocabulary, tokenId);
    if (piece == nullptr) return false;
    return !ASRConstants::startsWord(*piece);
}

}  // namespace sonvex
