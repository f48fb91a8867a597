/*
 * Picks which pending replacements get applied. Candidates are visited in their stable application
 * order and kept in a list, alongside the set of word indices they claim. Each new one is tested
 * against that list for the same term on overlapping audio, and against the claimed indices. A
 * well-anchored one can evict loosely anchored entries before it is added. The result copies the
 * survivors in the order they were visited.
 */
#include "SonvexAudio/Vocabulary/ReplacementSelection.hpp"

#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include <algorithm>
#include <string>

namespace sonvex {

namespace {

// The term's acoustic frame range lies within the frames of the replaced words (well), reaches
// outside them or has no source range (loose), or is missing (none).
enum class Anchoring { well, loose, none };

Anchoring anchoringOf(const PendingReplacement& replacement) {
    const auto& acoustic = replacement.result.acousticFrameRange;
    if (!acoustic) return Anchoring::none;
    const auto& source = replacement.result.sourceFrameRange;
    if (source && acoustic->lowerBound >= source->lowerBound && acoustic->upperBound <= source->upperBound)
        return Anchoring::well;
    return Anchoring::loose;
}

bool overlap(const std::optional<IndexRange>& a, const std::optional<IndexRange>& b) {
    // Ranges are half-open: [10, 20) and [20, 30) do not overlap, and an empty or absent range
    // overlaps nothing.
    return a && b && !a->isEmpty() && !b->isEmpty() && a->lowerBound < b->upperBound && b->lowerBound < a->upperBound;
}

bool shareAnIndex(const std::vector<int>& a, const std::vector<int>& b) {
    return std::any_of(a.begin(), a.end(), [&](int index) { return std::find(b.begin(), b.end(), index) != b.end(); });
}

struct Selected {
    const PendingReplacement* replacement;
    std::string termKey;
    Anchoring anchoring;
};

}  // namespace

std::vector<PendingReplacement> selectReplacements(const std::vector<PendingReplacement>& pending,
                                                   const std::set<int>& alreadyReplaced) {
    // Pointers into `pending`, which must not change while this runs; sorting them leaves the
    // caller's vector in its order.
    std::vector<const PendingReplacement*> order;
    order.reserve(pending.size());
    for (const auto& replacement : pending) order.push_back(&replacement);
    std::stable_sort(order.begin(), order.end(),
                     [](const PendingReplacement* a, const PendingReplacement* b) { return a->appliesBefore(*b); });

    std::vector<Selected> selected;
    std::set<int> replaced = alreadyReplaced;
    for (const PendingReplacement* p : order) {
        // Terms are compared by their folded normal form, so spellings that fold alike count as
        // one term.
        const Selected entry{p, VocabularyRescorer::normalizeFolded(p->candidate.vocabTerm), anchoringOf(*p)};
        const auto& acoustic = p->result.acousticFrameRange;
        const auto sameTermOnSameAudio = [&](const Selected& q) {
            return q.termKey == entry.termKey && overlap(q.replacement->result.acousticFrameRange, acoustic);
        };

        std::vector<std::size_t> superseded;
        // An entry with no anchoring skips the same-term test, since it has no acoustic range to
        // overlap.
        if (entry.anchoring == Anchoring::well) {
            for (std::size_t i = 0; i < selected.size(); ++i)
                if (selected[i].anchoring == Anchoring::loose && sameTermOnSameAudio(selected[i]) &&
                    !shareAnIndex(selected[i].replacement->candidate.spanIndices, p->candidate.spanIndices))
                    superseded.push_back(i);
        } else if (entry.anchoring == Anchoring::loose) {
            // A loosely anchored entry yields to any kept entry of the same term on overlapping
            // audio, whatever that entry's anchoring.
            if (std::any_of(selected.begin(), selected.end(), sameTermOnSameAudio)) continue;
        }

        std::set<int> freed;
        for (const std::size_t i : superseded)
            freed.insert(selected[i].replacement->candidate.spanIndices.begin(),
                         selected[i].replacement->candidate.spanIndices.end());
        const auto& span = p->candidate.spanIndices;
        // The word check runs before any eviction, so a replacement rejected here leaves the
        // entries it would have displaced in place.
        if (std::any_of(span.begin(), span.end(),
                        [&](int index) { return replaced.count(index) && !freed.count(index); }))
            continue;

        // Erasing from the highest position down keeps the remaining positions in `superseded`
        // valid.
        for (auto i = superseded.rbegin(); i != superseded.rend(); ++i) {
            for (const int index : selected[*i].replacement->candidate.spanIndices) replaced.erase(index);
            selected.erase(selected.begin() + static_cast<std::ptrdiff_t>(*i));
        }
        selected.push_back(entry);
        replaced.insert(span.begin(), span.end());
    }

    std::vector<PendingReplacement> result;
    result.reserve(selected.size());
    for (const auto& entry : selected) result.push_back(*entry.replacement);
    return result;
}

void markLegacyOutcomes(std::vector<CandidateEvidence>& candidates, const std::set<int>& appliedCandidateIDs) {
    for (auto& candidate : candidates)
        if (candidate.comparisonPassed)
            candidate.legacyOutcome = appliedCandidateIDs.count(candidate.candidateID)
                                          ? LegacyApplicationOutcome::applied
                                          : LegacyApplicationOutcome::supersededByOverlap;
}

}  // namespace sonvex
