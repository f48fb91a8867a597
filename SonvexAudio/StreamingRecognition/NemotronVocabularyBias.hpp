#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "SonvexAudio/Vocabulary/CustomVocabularyTerm.hpp"

namespace sonvex {

// Steers the multilingual recogniser's greedy transducer decoding toward
// custom vocabulary. Every usable written form of every term becomes a
// normalised run of scalars ("New York" gives "▁new▁york"); the runs sit in a
// trie, and the object keeps the last emitted scalars (the tail). Before each
// token choice the decoder adds the boost of every candidate to that token's
// logit: pieces that would start a term, and pieces that continue a term
// whose beginning the tail ends with. Owned by one recogniser and used from
// its serialised operations only.
class NemotronVocabularyBias {
public:
    struct Candidate {
        std::int64_t tokenId = 0;
        float boost = 0;

        bool operator==(const Candidate&) const = default;
    };

    struct Entry {
        std::u32string pieceForm;
        float boost = 0;

        bool operator==(const Entry&) const = default;
    };

    // A prefix of the entries' piece forms; `entryIndices` lists, in entry
    // order, every entry that begins with the node's path from the root.
    struct TrieNode {
        std::unordered_map<char32_t, std::size_t> children;  // index into the node table
        std::vector<std::size_t> entryIndices;
    };

    // None when no term gives a usable entry. The vocabulary maps token ids to
    // raw pieces; pieces written "<...>" (blank, language tags) are never
    // boosted and never enter the tail.
    static std::unique_ptr<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                        const std::map<std::int64_t, std::string>& vocabulary,
                                                        float defaultBoost);

    NemotronVocabularyBias(const NemotronVocabularyBias&) = delete;
    NemotronVocabularyBias& operator=(const NemotronVocabularyBias&) = delete;

    // The boosts for the current tail, worked out once per tail state; the
    // order is not fixed.
    const std::vector<Candidate>& candidates();
    // Appends the emitted token's piece to the tail; an id with no ordinary
    // piece changes nothing.
    void advance(std::int64_t tokenId);
    // Starts a new stream: the tail is emptied.
    void reset();
    // Puts back a tail read earlier through tail() (a dropped decode).
    void restoreTail(std::u32string tail);

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::size_t tailCap() const noexcept { return tailCap_; }
    const std::u32string& tail() const noexcept { return tail_; }

    // A term's written forms that are long enough to bias on: the text, then
    // the aliases, each as the term gives it. A form needs three characters
    // that are not white space, or two when it holds a CJK scalar.
    static std::vector<std::string> usableForms(const CustomVocabularyTerm& term);
    // The boost of a term: its weight when that is at most 6, else the
    // default (so NaN and larger weights take the default).
    static float boost(const CustomVocabularyTerm& term, float defaultBoost);
    // Lower-cased, composed, white space dropped, and a word mark before each
    // word unless the form starts with a CJK scalar.
    static std::u32string pieceForm(std::string_view surfaceForm);

private:
    NemotronVocabularyBias() = default;

    // Adds to `into` every piece that spells `form` from `offset` onward
    // (never one that would start a term on its word mark and one letter),
    // keeping the larger boost per token id.
    void boostPieces(const std::u32string& form, std::size_t offset, std::map<std::int64_t, float>& into,
                     float boost) const;

    std::vector<Entry> entries_;
    std::vector<TrieNode> trie_;  // the root first
    std::map<std::int64_t, float> freshStartCandidates_;
    std::unordered_map<std::u32string, std::vector<std::int64_t>> idsByPiece_;
    std::unordered_map<std::int64_t, std::u32string> pieceById_;
    // No text longer than this can name a piece, so a walk stops there.
    std::size_t longestPiece_ = 0;
    std::u32string tail_;
    std::size_t tailCap_ = 0;
    std::optional<std::vector<Candidate>> cached_;
};

// Whether the decoder writes its "bias-flip: " lines: "SONVEXAUDIO_BIAS_LOG"
// set to anything but "", "0" or "false" in any case. Read once per process.
bool biasLogEnabled();

}  // namespace sonvex
