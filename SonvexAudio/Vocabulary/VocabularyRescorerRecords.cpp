/*
 * Gives the rescorer's two record enums their display names and hashes a TermFormKey so it can key
 * an unordered map.
 */
#include "SonvexAudio/Vocabulary/VocabularyRescorerRecords.hpp"

#include <functional>

namespace sonvex {

std::string_view toString(CandidateOrigin origin) {
    switch (origin) {
        case CandidateOrigin::wordCentric:
            return "wordCentric";
        case CandidateOrigin::termCentricSingleWord:
            return "termCentricSingleWord";
        case CandidateOrigin::termCentricMultiWord:
            return "termCentricMultiWord";
        case CandidateOrigin::spotterRescue:
            return "spotterRescue";
    }
    // Reached only for a value outside the listed cases, which falls back to the first case's
    // name.
    return "wordCentric";
}

std::string_view toString(LegacyApplicationOutcome outcome) {
    switch (outcome) {
        case LegacyApplicationOutcome::applied:
            return "applied";
        case LegacyApplicationOutcome::rejectedByComparison:
            return "rejectedByComparison";
        case LegacyApplicationOutcome::unavailableEvidence:
            return "unavailableEvidence";
        case LegacyApplicationOutcome::supersededByOverlap:
            return "supersededByOverlap";
    }
    // As in the other overload, an unlisted value falls back to the first case's name.
    return "applied";
}

std::size_t TermFormKey::Hash::operator()(const TermFormKey& key) const noexcept {
    const std::hash<std::string> hash;
    // Text, alias count, then each alias in order (boost::hash_combine's mix).
    std::size_t seed = hash(key.text);
    const auto combine = [&seed](std::size_t value) {
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    // Mixing in the alias count before the aliases lets a key with no aliases and one whose
    // aliases add nothing to the seed still hash differently.
    combine(key.aliases.size());
    for (const auto& alias : key.aliases) combine(hash(alias));
    return seed;
}

}  // namespace sonvex
