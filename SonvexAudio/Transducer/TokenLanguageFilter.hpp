#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "SonvexAudio/Transducer/IdToPieceJson.hpp"
#include "SonvexAudio/Transducer/Language.hpp"

namespace sonvex {

// Keeps the tokens a transducer emits in the requested language's script by
// choosing among the joint network's top K candidates. Stateless: every
// operation looks at the K candidates only, never at the whole vocabulary.
namespace TokenLanguageFilter {

// A replacement candidate and its probability under a softmax over the K
// top logits (not over the whole vocabulary).
struct Candidate {
    std::int64_t tokenId = 0;
    float probability = 0;
};

// Ids that, under French, are replaced by the best Latin candidate (44 ids).
const std::unordered_set<std::int64_t>& latinOverrideTokenIds();

// Whether every scalar of the text belongs to the script; an empty text
// matches every script, text that is not UTF-8 matches none.
bool matches(std::string_view text, Script script);

// The candidate with the greatest logit whose piece (word marks removed)
// matches the script; the earlier one wins a tie. Only the first
// min(ids, logits) pairs are looked at.
std::optional<Candidate> bestCandidate(std::span<const std::int64_t> topKIds, std::span<const float> topKLogits,
                                       const TokenVocabulary& vocabulary, Script script);

// Replaces a token whose piece is not in the language's script by the best
// candidate of that script; leaves everything else alone.
void apply(std::int64_t& token, float& probability, const std::optional<std::span<const std::int64_t>>& topKIds,
           const std::optional<std::span<const float>>& topKLogits, std::optional<Language> language,
           const TokenVocabulary* vocabulary, std::int64_t blankId);

// Replaces a token of latinOverrideTokenIds() by the best Latin candidate
// that is neither the blank nor itself in the set.
void replaceOverrideToken(std::int64_t& token, float& probability, std::span<const std::int64_t> topKIds,
                          std::span<const float> topKLogits, const TokenVocabulary& vocabulary, std::int64_t blankId);

}  // namespace TokenLanguageFilter

// Whether the token continues the word before it: punctuation does, a piece
// that starts with a word mark or a space does not, nor does an unknown id.
bool isWordContinuation(std::int64_t tokenId, const TokenVocabulary* vocabulary,
                        const std::unordered_set<int>* punctuationTokenIds);

// The piece of an id, or nothing (also for ids outside the vocabulary's key range).
const std::string* pieceOf(const TokenVocabulary& vocabulary, std::int64_t tokenId);

}  // namespace sonvex
