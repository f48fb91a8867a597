/*
 * Implements slot range checks, band and frequency lookup through one shared mel bank, and the
 * vocabulary that maps a family's pieces to slots, enforcing uniqueness while it is built.
 */
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

#include <set>

#include "Tools/ToneSpeech/ToneSpeechError.hpp"

namespace korvane::tone {

void ToneAlphabet::check(int slot) {
    if (slot < 0 || slot >= slotCount)
        throw ToneSpeechError("slot " + std::to_string(slot) + " is outside the table of " + std::to_string(slotCount) +
                              " tone slots");
}

std::int64_t ToneAlphabet::band(int slot) {
    check(slot);
    // Slot 0 gives band 10, slot 1 gives band 12, and slot 30 gives band 70.
    return firstBand + bandStep * slot;
}

double ToneAlphabet::frequency(int slot) { return melBank().centreHz(band(slot)); }

const tools::MelBank& ToneAlphabet::melBank() {
    // The bank is built once on first use; initialisation of a function-local static is
    // thread-safe.
    static const tools::MelBank bank{.bands = melBands};
    return bank;
}

ToneVocabulary::ToneVocabulary(std::vector<ToneToken> tokens) : tokens_(std::move(tokens)) {
    std::set<int> slots;
    std::set<std::int32_t> ids;
    // Each token is range-checked first, then its slot, id and piece are tested in that order. The
    // first repeat found throws.
    for (const ToneToken& token : tokens_) {
        ToneAlphabet::check(token.slot);
        if (!slots.insert(token.slot).second)
            throw ToneSpeechError("slot " + std::to_string(token.slot) + " is given to more than one piece");
        if (!ids.insert(token.tokenId).second)
            throw ToneSpeechError("token id " + std::to_string(token.tokenId) + " is given to more than one piece");
        if (!slotByPiece_.emplace(token.piece, token.slot).second)
            throw ToneSpeechError("piece \"" + token.piece + "\" is given more than one slot");
    }
}

int ToneVocabulary::slotOf(std::string_view piece) const {
    // The transparent std::less<> comparator lets a string_view be looked up without building a
    // std::string.
    const auto found = slotByPiece_.find(piece);
    if (found == slotByPiece_.end()) throw ToneSpeechError("unknown piece: " + std::string(piece));
    return found->second;
}

std::vector<int> ToneVocabulary::slotsOf(const std::vector<std::string>& pieces) const {
    std::vector<int> slots;
    slots.reserve(pieces.size());
    for (const std::string& piece : pieces) slots.push_back(slotOf(piece));
    return slots;
}

const ToneToken* ToneVocabulary::tokenOfSlot(int slot) const {
    // A linear scan; since slots are unique, at most one token can match.
    for (const ToneToken& token : tokens_) {
        if (token.slot == slot) return &token;
    }
    return nullptr;
}

}  // namespace korvane::tone
