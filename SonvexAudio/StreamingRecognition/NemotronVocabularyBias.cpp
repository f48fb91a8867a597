/*
 * Builds a token bias from custom vocabulary terms and reports which vocabulary pieces would
 * continue or start a term. make turns each usable spelling into a lowercased NFC piece form with
 * a word mark before each word, indexes the vocabulary by normalised piece, and stores the forms
 * in a prefix trie. Each emitted token goes to advance, which keeps the last tailCap_ scalars of
 * decoded text. candidates then matches every suffix of that tail against the trie, boosts the
 * pieces that could come next, and caches the list until the tail changes.
 */
#include "SonvexAudio/StreamingRecognition/NemotronVocabularyBias.hpp"

#include <algorithm>
#include <cctype>

#include "Platform/System/Environment.hpp"
#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"

namespace sonvex {

namespace {

constexpr char32_t wordMark = U'\u2581';

// Covers the Kana, CJK ideograph and Hangul syllable blocks. Text containing any of these needs
// fewer characters, and text starting with one gets no word marks.
bool isCjk(char32_t scalar) {
    return (scalar >= 0x3040 && scalar <= 0x30FF) || (scalar >= 0x3400 && scalar <= 0x4DBF) ||
           (scalar >= 0x4E00 && scalar <= 0x9FFF) || (scalar >= 0xAC00 && scalar <= 0xD7AF) ||
           (scalar >= 0xF900 && scalar <= 0xFAFF);
}

// A character counts as white space by its first scalar.
bool isWhiteSpaceCharacter(std::string_view character) {
    const std::u32string scalars = platform::unicode::scalars(character);
    return !scalars.empty() && platform::unicode::isWhiteSpace(scalars.front());
}

// Uses the same lowercasing and NFC as pieceForm but adds no marks, so vocabulary pieces, which
// keep any word mark they carry, compare with term forms scalar by scalar.
std::u32string normalised(std::string_view text) {
    return platform::unicode::scalars(platform::unicode::nfc(platform::unicode::lowercased(text)));
}

// Angle-bracketed pieces are never boosted or added to the tail.
bool isSpecialPiece(std::string_view piece) { return !piece.empty() && piece.front() == '<' && piece.back() == '>'; }

}  // namespace

float NemotronVocabularyBias::boost(const CustomVocabularyTerm& term, float defaultBoost) {
    const auto& weight = term.weight();
    // A weight is used only when present and at most 6. A larger weight falls back to the default
    // rather than being capped, and a NaN weight fails the comparison and also falls back.
    return weight && *weight <= 6.0f ? *weight : defaultBoost;
}

std::vector<std::string> NemotronVocabularyBias::usableForms(const CustomVocabularyTerm& term) {
    std::vector<std::string> forms;
    const auto consider = [&forms](const std::string& form) {
        // Caller text that is not UTF-8 cannot spell any piece.
        if (!platform::unicode::isValidUtf8(form)) return;
        bool cjk = false;
        for (const char32_t scalar : platform::unicode::scalars(form)) cjk = cjk || isCjk(scalar);
        // A form needs at least three non-space grapheme clusters, or two if any scalar is CJK:
        // "AI" is dropped and "東京" is kept. The form is pushed as soon as the count is reached.
        const std::size_t minimum = cjk ? 2 : 3;
        std::size_t count = 0;
        for (const std::string& character : platform::unicode::graphemeClusters(form)) {
            if (!isWhiteSpaceCharacter(character) && ++count >= minimum) {
                forms.push_back(form);
                return;
            }
        }
    };
    // The text and every alias are tried alike, and duplicates stay as separate entries.
    consider(term.text());
    if (term.aliases()) {
        for (const std::string& alias : *term.aliases()) consider(alias);
    }
    return forms;
}

std::u32string NemotronVocabularyBias::pieceForm(std::string_view surfaceForm) {
    const std::string text = platform::unicode::nfc(platform::unicode::lowercased(surfaceForm));
    const std::u32string all = platform::unicode::scalars(text);
    const bool marks = all.empty() || !isCjk(all.front());
    std::u32string form;
    form.reserve(all.size() + 8);
    bool wordStart = true;
    for (const std::string& character : platform::unicode::graphemeClusters(text)) {
        // Runs of white space collapse into one word break, so "New  York" becomes ▁new▁york.
        if (isWhiteSpaceCharacter(character)) {
            wordStart = true;
            continue;
        }
        if (wordStart && marks) form.push_back(wordMark);
        wordStart = false;
        form += platform::unicode::scalars(character);
    }
    return form;
}

std::unique_ptr<NemotronVocabularyBias> NemotronVocabularyBias::make(
    const std::vector<CustomVocabularyTerm>& terms, const std::map<std::int64_t, std::string>& vocabulary,
    float defaultBoost) {
    std::unique_ptr<NemotronVocabularyBias> bias(new NemotronVocabularyBias());
    for (const CustomVocabularyTerm& term : terms) {
        const float termBoost = boost(term, defaultBoost);
        // Also false for NaN.
        if (!(termBoost > 0)) continue;
        for (const std::string& form : usableForms(term)) {
            bias->entries_.push_back(Entry{pieceForm(form), termBoost});
            // tailCap_ is the longest term form, since no longer tail suffix can match the trie.
            bias->tailCap_ = std::max(bias->tailCap_, bias->entries_.back().pieceForm.size());
        }
    }
    if (bias->entries_.empty()) return nullptr;

    for (const auto& [id, piece] : vocabulary) {
        if (isSpecialPiece(piece) || !platform::unicode::isValidUtf8(piece)) continue;
        std::u32string key = normalised(piece);
        bias->longestPiece_ = std::max(bias->longestPiece_, key.size());
        // Several ids may share one normalised piece, and each of them gets the boost.
        bias->idsByPiece_[key].push_back(id);
        bias->pieceById_[id] = std::move(key);
    }

    bias->trie_.emplace_back();
    for (std::size_t index = 0; index < bias->entries_.size(); ++index) {
        std::size_t node = 0;
        for (const char32_t scalar : bias->entries_[index].pieceForm) {
            auto found = bias->trie_[node].children.find(scalar);
            if (found == bias->trie_[node].children.end()) {
                bias->trie_.emplace_back();
                found = bias->trie_[node].children.emplace(scalar, bias->trie_.size() - 1).first;
            }
            node = found->second;
            // Every node on the path lists the entry, so the node reached by any prefix knows
            // every term sharing that prefix; the root lists none.
            bias->trie_[node].entryIndices.push_back(index);
        }
    }

    for (const Entry& entry : bias->entries_) {
        // These are the pieces that could open each term. They are merged into every candidates
        // result, even when the tail matches nothing.
        bias->boostPieces(entry.pieceForm, 0, bias->freshStartCandidates_, entry.boost);
    }
    return bias;
}

void NemotronVocabularyBias::boostPieces(const std::u32string& form, std::size_t offset,
                                         std::map<std::int64_t, float>& into, float boost) const {
    if (offset >= form.size()) return;
    // Text longer than the longest vocabulary piece cannot match, so the scan stops there.
    const std::size_t end = std::min(form.size(), offset + longestPiece_);
    std::u32string text;
    std::size_t letters = 0;
    for (std::size_t position = offset; position < end; ++position) {
        text.push_back(form[position]);
        if (form[position] != wordMark) ++letters;
        if (text.size() == 1 && text.front() == wordMark) continue;
        const auto ids = idsByPiece_.find(text);
        if (ids == idsByPiece_.end()) continue;
        // A term is never started on its word mark and one letter alone:
        // those pieces begin far too many words.
        if (offset == 0 && form.front() == wordMark && letters <= 1) continue;
        for (const std::int64_t id : ids->second) {
            const auto [stored, inserted] = into.emplace(id, boost);
            // A piece shared by several terms keeps the highest boost.
            if (!inserted && boost > stored->second) stored->second = boost;
        }
    }
}

const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::candidates() {
    if (cached_) return *cached_;
    std::map<std::int64_t, float> boosts = freshStartCandidates_;
    const std::size_t length = tail_.size();
    // Starts at most tailCap_ scalars back. Each start gives a suffix of the tail that must match
    // a trie path completely.
    for (std::size_t start = length - std::min(tailCap_, length); start < length; ++start) {
        std::size_t node = 0;
        bool matched = true;
        for (std::size_t position = start; position < length && matched; ++position) {
            const auto child = trie_[node].children.find(tail_[position]);
            matched = child != trie_[node].children.end();
            if (matched) node = child->second;
        }
        if (!matched) continue;
        for (const std::size_t index : trie_[node].entryIndices) {
            // The matched suffix length is the offset into the term: with a tail ending "▁ne" and
            // the term ▁new▁york, pieces beginning at "w" are boosted.
            boostPieces(entries_[index].pieceForm, length - start, boosts, entries_[index].boost);
        }
    }
    std::vector<Candidate> list;
    list.reserve(boosts.size());
    for (const auto& [id, value] : boosts) list.push_back(Candidate{id, value});
    // The returned reference stays valid until advance, reset or restoreTail changes the tail.
    return cached_.emplace(std::move(list));
}

void NemotronVocabularyBias::advance(std::int64_t tokenId) {
    const auto piece = pieceById_.find(tokenId);
    // Ids without a tracked piece, such as special pieces, leave both the tail and the cache
    // untouched.
    if (piece == pieceById_.end()) return;
    tail_ += piece->second;
    if (tail_.size() > tailCap_) tail_.erase(0, tail_.size() - tailCap_);
    cached_.reset();
}

void NemotronVocabularyBias::reset() {
    tail_.clear();
    cached_.reset();
}

void NemotronVocabularyBias::restoreTail(std::u32string tail) {
    // An unchanged tail keeps the cached candidates.
    if (tail == tail_) return;
    tail_ = std::move(tail);
    cached_.reset();
}

bool biasLogEnabled() {
    // Read once per process. Logging is on unless the variable is unset, empty, "0" or "false" in
    // any ASCII case.
    static const bool enabled = [] {
        const auto value = platform::environmentValue("SONVEXAUDIO_BIAS_LOG");
        if (!value || value->empty() || *value == "0") return false;
        std::string lower = *value;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
        return lower != "false";
    }();
    return enabled;
}

}  // namespace sonvex
