#pragma once

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"
#include "SonvexAudio/Core/Results/RescoringResult.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

// The records the vocabulary rescorer's passes exchange and return. The
// rescorer names each of them as a member (VocabularyRescorer::WordTiming,
// ::CandidateEvidence, ...); they are plain values that may be passed between
// threads.

// A half-open range of indices (words, tokens, frames or UTF-8 bytes).
struct IndexRange {
    int lowerBound = 0;
    int upperBound = 0;

    bool isEmpty() const noexcept { return upperBound <= lowerBound; }
    int count() const noexcept { return isEmpty() ? 0 : upperBound - lowerBound; }
    bool operator==(const IndexRange&) const = default;
};

// The result of a rescoring run.
struct RescoreOutput {
    // The transcript after replacements.
    std::string text{};
    std::vector<RescoringResult> replacements{};
    bool wasModified = false;
    std::vector<std::string> detectedTerms{};
};

// Which pass proposed a candidate.
enum class CandidateOrigin { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };
std::string_view toString(CandidateOrigin origin);

// What became of a candidate in the replacement step.
enum class LegacyApplicationOutcome { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };
std::string_view toString(LegacyApplicationOutcome outcome);

// One examined candidate, for callers that ask what the passes compared.
struct CandidateEvidence {
    int candidateID = 0;
    CandidateOrigin origin = CandidateOrigin::wordCentric;
    // The transcript words the candidate covers.
    std::string basePhrase{};
    // The vocabulary term's text.
    std::string canonicalTerm{};
    // The alias whose spelling matched; none when the canonical text did.
    std::optional<std::string> matchedAlias{};
    float similarity = 0;
    std::optional<float> rawVocabularyCTCScore{};
    std::optional<float> rawOriginalCTCScore{};
    std::optional<float> effectiveBoost{};
    // Indices into the base words.
    IndexRange wordRange{};
    std::optional<IndexRange> tokenRange{};
    // Byte offsets into the base text.
    std::optional<IndexRange> baseTextUTF8Range{};
    std::optional<double> startTime{};
    std::optional<double> endTime{};
    bool comparisonPassed = false;
    LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::rejectedByComparison;
    std::string reason{};

    bool operator==(const CandidateEvidence&) const = default;
};

struct CandidateEvidenceOutput {
    std::string baseText{};
    std::vector<std::string> baseWords{};
    std::vector<CandidateEvidence> candidates{};

    bool operator==(const CandidateEvidenceOutput&) const = default;
};

// A transcript word as the passes see it; not the SDK's shared WordTiming.
struct RescorerWordTiming {
    std::string word{};
    double startTime = 0;
    double endTime = 0;
    // The word's tokens in the token-timing list: first up to one past the
    // last; none when a skipped token interrupts the word.
    std::optional<IndexRange> tokenRange{};
    // The lowest confidence among the word's tokens that hold a letter or
    // digit.
    std::optional<float> minConfidence{};

    bool operator==(const RescorerWordTiming&) const = default;
};

// One matchable spelling of a vocabulary term.
struct NormalizedForm {
    // VocabularyRescorer::normalize of the source; never empty.
    std::string normalized{};
    // Space-separated words of `normalized`.
    int wordCount = 0;
    // The alias exactly as written when the form comes from one.
    std::optional<std::string> matchedAlias{};

    bool operator==(const NormalizedForm&) const = default;
};

// Key of a term's forms: its text as written and its own aliases in order.
struct TermFormKey {
    std::string text{};
    std::vector<std::string> aliases{};

    bool operator==(const TermFormKey&) const = default;

    struct Hash {
        std::size_t operator()(const TermFormKey& key) const noexcept;
    };
};

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::CandidateOrigin> {
    static constexpr std::array<sonvex::CandidateOrigin, 4> values = {
        sonvex::CandidateOrigin::wordCentric, sonvex::CandidateOrigin::termCentricSingleWord,
        sonvex::CandidateOrigin::termCentricMultiWord, sonvex::CandidateOrigin::spotterRescue};
};

template <>
struct platform::EnumCases<sonvex::LegacyApplicationOutcome> {
    static constexpr std::array<sonvex::LegacyApplicationOutcome, 4> values = {
        sonvex::LegacyApplicationOutcome::applied, sonvex::LegacyApplicationOutcome::rejectedByComparison,
        sonvex::LegacyApplicationOutcome::unavailableEvidence, sonvex::LegacyApplicationOutcome::supersededByOverlap};
};
