/*
 * Prepares a vocabulary for CTC spotting and rescores transcripts with it. On construction, every
 * term is given CTC token ids that fit the model, encoding the text where ids are missing or out
 * of range, and the spotter and rescorer are built over that vocabulary. The thresholds given at
 * construction override the defaults chosen for the vocabulary's size. Rescoring spots keywords in
 * the audio, rescores the text with the resulting log probabilities, and attaches the terms that
 * were heard.
 */
#include "SonvexAudio/Vocabulary/VocabularyBoostingSession.hpp"

#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"

#include <algorithm>
#include <unordered_set>

namespace sonvex {

namespace {

std::filesystem::path modelFolder(const CtcModels& models) {
    // An explicit directory wins; otherwise the default cache directory for the model variant is
    // used.
    return models.directory ? *models.directory : CtcModels::defaultCacheDirectory(models.variant);
}

bool hasCtcIds(const CustomVocabularyTerm& term) { return term.ctcTokenIds() && !term.ctcTokenIds()->empty(); }

// Ids that came with a term (read from a vocabulary file, say) must name
// tokens of the model: -1 would be taken for the spotter's wildcard, which
// matches any audio, and an id past the vocabulary names nothing. Models
// without a known vocabulary bound only the sign.
bool idsFitModel(const std::vector<int>& ids, std::size_t vocabularySize) {
    // Rejects negative ids; with a vocabulary size of 0, any non-negative id is accepted.
    return std::all_of(ids.begin(), ids.end(), [&](int id) {
        return id >= 0 && (vocabularySize == 0 || static_cast<std::size_t>(id) < vocabularySize);
    });
}

// The vocabulary with every term's CTC ids, encoded where missing or where
// they do not fit the model; logs how many were encoded. The tokenizer is
// loaded only when some term needs it.
CustomVocabularyContext tokenized(const CustomVocabularyContext& vocabulary, const std::filesystem::path& folder,
                                  std::size_t vocabularySize, const AppLogger& logger) {
    CustomVocabularyContext result = vocabulary;
    const auto usable = [&](const CustomVocabularyTerm& term) {
        return hasCtcIds(term) && idsFitModel(*term.ctcTokenIds(), vocabularySize);
    };
    // If every term is already usable, the vocabulary is returned as a copy and no tokenizer is
    // loaded.
    if (std::all_of(vocabulary.terms.begin(), vocabulary.terms.end(), usable)) return result;
    const CtcTokenizer tokenizer = CtcTokenizer::load(folder);
    int count = 0;
    // The terms are rebuilt in their original order, with usable terms copied as they are.
    result.terms.clear();
    for (const auto& term : vocabulary.terms) {
        if (usable(term)) {
            result.terms.push_back(term);
            continue;
        }
        // The warning is only for ids that exist but do not fit; a term with no ids is encoded
        // silently and only counted.
        if (hasCtcIds(term)) {
            logger.warning("Term '" + term.text() + "' has CTC token ids outside the model's " +
                           std::to_string(vocabularySize) + "-token vocabulary; tokenizing its text instead");
        }
        ++count;
        // Keeps the term's text, weight, aliases, general token ids and threshold, and replaces
        // only the CTC ids with the encoded text.
        result.terms.emplace_back(term.text(), term.weight(), term.aliases(), term.tokenIds(),
                                  tokenizer.encode(term.text()), term.minSimilarity());
    }
    logger.info("Tokenized " + std::to_string(count) + " vocabulary term(s) with the CTC tokenizer");
    return result;
}

}  // namespace

const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
    using Constants = ContextBiasingConstants;
    // A function-local static, built on the first call and returned by reference afterwards.
    static const VocabularyRescorer::Config config(
        Constants::defaultUseAdaptiveThresholds, Constants::defaultReferenceTokenCount,
        Constants::defaultShortTermCbwTaperPivot(), Constants::defaultShortTermCbwTaperExponent(), 0.3f, 0.5f,
        Constants::defaultSpotterRescueEnabled(), false);
    return config;
}

// rescorer_ and vocabSizeConfig_ read the tokenized vocabulary_ and spotter_, which relies on
// those members being declared earlier in the class.
VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary,
                                                     const CtcModels& ctcModels,
                                                     const std::optional<VocabularyRescorer::Config>& config,
                                                     Thresholds thresholds)
    : logger_("VocabBoosting"),
      vocabulary_(tokenized(vocabulary, modelFolder(ctcModels), ctcModels.vocabulary.size(), logger_)),
      thresholds_(thresholds),
      spotter_(ctcModels, static_cast<int>(ctcModels.vocabulary.size())),
      rescorer_(VocabularyRescorer::create(
          spotter_, vocabulary_, config.value_or(VocabularyRescorer::Config::defaultConfig()), modelFolder(ctcModels))),
      vocabSizeConfig_(ContextBiasingConstants::rescorerConfig(static_cast<int>(vocabulary_.terms.size()))) {
    // Only the warning is logged; the session is still built, and rescoring then has no terms to
    // work with.
    if (vocabulary_.terms.empty())
        logger_.warning("Vocabulary boosting configured with no usable terms; rescoring will be a no-op");
}

float VocabularyBoostingSession::effectiveCbw() const { return thresholds_.cbw.value_or(vocabSizeConfig_.cbw); }

float VocabularyBoostingSession::effectiveMinSimilarity() const {
    // The configured threshold wins over the vocabulary-size default, but it never goes below the
    // vocabulary's own minimum; for example, an asked 0.5 with an own 0.6 gives 0.6.
    const float asked = thresholds_.minSimilarity.value_or(vocabSizeConfig_.minSimilarity);
    const float own = vocabulary_.minSimilarity;
    return asked <= own ? own : asked;
}

bool VocabularyBoostingSession::hasCTCRescoringCandidates(std::string_view text,
                                                          std::span<const TokenTiming> tokenTimings) const {
    return rescorer_.hasCTCRescoringCandidates(text, tokenTimings, effectiveMinSimilarity());
}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    std::string_view text, std::span<const TokenTiming> tokenTimings, std::span<const float> audioSamples,
    std::stop_token stopToken) const {
    // Returns none when there is no timing or audio, when spotting throws, when there are no log
    // probs, or when the text is unchanged and no term was heard.
    if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
    CtcKeywordSpotter::SpotKeywordsResult spot;
    try {
        spot = spotter_.spotKeywordsWithLogProbs(audioSamples, vocabulary_, std::nullopt, std::move(stopToken));
    } catch (const std::exception& error) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
        return std::nullopt;
    }
    if (spot.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    VocabularyRescorer::RescoreOutput out =
        rescorer_.ctcTokenRescore(text, tokenTimings, spot.logProbs, spot.frameDuration, effectiveCbw(),
                                  thresholds_.marginSeconds, effectiveMinSimilarity());

    // The terms heard, in time order, each text once regardless of case.
    std::stable_sort(spot.detections.begin(), spot.detections.end(),
                     [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
    std::vector<std::string> heard;
    std::unordered_set<std::string> heardLowercased;
    // Detections below the score threshold are dropped. After the stable sort, the earliest
    // detection of each lowercased text supplies its casing, and equal start times keep the
    // spotter's order.
    for (const auto& detection : spot.detections)
        if (detection.score >= thresholds_.detectionMinScore &&
            heardLowercased.insert(detection.term.textLowercased()).second)
            heard.push_back(detection.term.text());

    if (out.wasModified) {
        logger_.info("Vocabulary rescoring applied " + std::to_string(out.replacements.size()) + " replacement(s)");
        for (const auto& replacement : out.replacements)
            if (replacement.shouldReplace)
                logger_.debug("  '" + replacement.originalWord + "' \u2192 '" +
                              replacement.replacementWord.value_or("") + "'");
        out.detectedTerms = std::move(heard);
        return out;
    }
    if (heard.empty()) return std::nullopt;
    // Nothing was replaced, but heard terms are still reported; the text is reset to the input and
    // marked unmodified.
    out.text = std::string(text);
    out.wasModified = false;
    out.detectedTerms = std::move(heard);
    return out;
}

}  // namespace sonvex
