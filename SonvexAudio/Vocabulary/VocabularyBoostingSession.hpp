#pragma once

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Results/TokenTiming.hpp"
#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"
#include "SonvexAudio/Vocabulary/CtcKeywordSpotter.hpp"
#include "SonvexAudio/Vocabulary/CtcModels.hpp"
#include "SonvexAudio/Vocabulary/CustomVocabularyContext.hpp"
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

namespace sonvex {

// The thresholds of a boosting session (VocabularyBoostingSession::
// Thresholds).
struct VocabularyBoostingThresholds {
    // Context-biasing weight; none means the vocabulary size's default.
    std::optional<float> cbw{};
    // Minimum string similarity of a candidate; none means the
    // vocabulary size's default. Never below the vocabulary's own.
    std::optional<float> minSimilarity{};
    double marginSeconds = 0.5;
    // Lowest spotter score of a term that counts as heard.
    float detectionMinScore = defaultDetectionMinScore;

    static constexpr float defaultDetectionMinScore = -6.5f;
    static VocabularyBoostingThresholds defaultThresholds() { return {}; }

    bool operator==(const VocabularyBoostingThresholds&) const = default;
};

// Custom vocabulary boosting for one recogniser: made once per vocabulary,
// then asked once per finished utterance. It runs the CTC models over the
// utterance's audio while spotting every term, rescores the transcript with
// those log-probabilities, and reports the rewritten text, the replacement
// decisions and the terms heard. Immutable once made: any number of
// utterances may be rescored at once.
class VocabularyBoostingSession {
public:
    using Thresholds = VocabularyBoostingThresholds;

    // The preset of the unified recognisers: the rescorer's defaults with
    // the rescue similarities fixed at 0.3 and 0.5 (the environment is not
    // read for them) and the confident-word gate off. Made once per process.
    static const VocabularyRescorer::Config& itnDefaultConfig();

    // Terms without CTC token ids (absent or empty) get them from the CTC
    // tokenizer of the models' folder (ctcModels.directory, else the
    // variant's default folder). Without `config` the rescorer's defaults
    // apply. Throws the tokenizer's CtcTokenizer::Error (only when some term
    // needs ids, and always from the rescorer's own load) unchanged.
    VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                              const std::optional<VocabularyRescorer::Config>& config = std::nullopt,
                              Thresholds thresholds = {});

    const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
    const Thresholds& thresholds() const noexcept { return thresholds_; }
    const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const noexcept { return vocabSizeConfig_; }
    const VocabularyRescorer& rescorer() const noexcept { return rescorer_; }

    // The thresholds rescoring runs with: the caller's, else the vocabulary
    // size's; the similarity never below the vocabulary's own (a NaN takes
    // the caller's or size value).
    float effectiveCbw() const;
    float effectiveMinSimilarity() const;

    // Whether rescoring could change the transcript, without audio.
    bool hasCTCRescoringCandidates(std::string_view text, std::span<const TokenTiming> tokenTimings) const;

    // The utterance rescored: the rewritten text with its replacements, or
    // the caller's own text when nothing was replaced but some term was heard
    // (spotted at thresholds().detectionMinScore or better), else none.
    // Without timings or samples none, and the model is not run. Never
    // throws: a failed spot (also a stop) is logged as a warning and gives
    // none.
    std::optional<VocabularyRescorer::RescoreOutput> rescore(std::string_view text,
                                                             std::span<const TokenTiming> tokenTimings,
                                                             std::span<const float> audioSamples,
                                                             std::stop_token stopToken = {}) const;

private:
    AppLogger logger_;
    CustomVocabularyContext vocabulary_;
    Thresholds thresholds_;
    CtcKeywordSpotter spotter_;
    VocabularyRescorer rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace sonvex
