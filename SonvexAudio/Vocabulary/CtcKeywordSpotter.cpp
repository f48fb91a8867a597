/*
 * Spots custom-vocabulary terms in CTC log-probabilities and scores a token sequence inside a
 * given frame window. The audio path gets log-probabilities from the models, in one pass or in
 * chunks depending on the sample count. It then hands them to spot, which runs the keyword
 * alignment once per term and turns each occurrence into a detection timed in frames and seconds.
 * constrainedCtcScore reuses the same alignment on a clipped window.
 */
#include "SonvexAudio/Vocabulary/CtcKeywordSpotter.hpp"

#include "Platform/Unicode/UnicodeForms.hpp"
#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"
#include "SonvexAudio/Vocabulary/CtcDPAlgorithm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonvex {

namespace {

// A term's search threshold: longer terms gather more per-token noise, so
// every token past the baseline lowers the bar by a fixed step.
float thresholdFor(std::size_t tokenCount, std::optional<float> minScore) {
    // Without a caller's score the fixed default holds for every length, with no relaxation. With
    // -12 and a five-token term the bar becomes -12 - 1 × (5 - 3) = -14.
    if (!minScore) return ContextBiasingConstants::defaultMinSpotterScore;
    const auto extra = std::max<long long>(
        0, static_cast<long long>(tokenCount) - ContextBiasingConstants::baselineTokenCountForThreshold);
    return *minScore - ContextBiasingConstants::thresholdRelaxationPerToken * static_cast<float>(extra);
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int blankId)
    : logger_("CtcKeywordSpotter"), models_(std::move(models)), blankId_(blankId) {}

// Subtracting the maximum first keeps exp from overflowing: [1, 1] gives shift 1 + log 2, so both
// values become about -0.693. The blank bias is applied after normalising, so a non-zero bias
// leaves the row no longer summing to probability 1.
void CtcKeywordSpotter::normalizeFrame(std::span<float> row, int blankId, float temperature, float blankBias) {
    if (row.empty()) return;
    if (temperature != 1.0f)
        for (float& value : row) value /= temperature;
    const float largest = *std::max_element(row.begin(), row.end());
    float sum = 0.0f;
    for (const float value : row) sum += std::exp(value - largest);
    const float shift = largest + std::log(sum);
    for (float& value : row) value -= shift;
    if (blankBias != 0.0f && blankId >= 0 && static_cast<std::size_t>(blankId) < row.size())
        row[static_cast<std::size_t>(blankId)] -= blankBias;
}

Matrix<float> CtcKeywordSpotter::applyLogSoftmax(MatrixView<const float> rawLogits, int blankId, float temperature,
                                                 float blankBias) {
    Matrix<float> result = Matrix<float>::copyOf(rawLogits);
    for (auto row : result) normalizeFrame(row, blankId, temperature, blankBias);
    return result;
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary, std::optional<float> minScore,
    std::stop_token stopToken) const {
    // No audio, or a pass that yields no log-probabilities, gives a default result with no
    // detections.
    if (audioSamples.empty()) return {};
    CtcLogProbResult pass = audioSamples.size() <= static_cast<std::size_t>(maxModelSamples)
                                ? computeLogProbsForChunk(audioSamples, stopToken)
                                : computeLogProbsChunked(audioSamples, stopToken);
    if (pass.logProbs.empty()) return {};
    return spot(std::move(pass.logProbs), pass.frameDuration, customVocabulary, minScore);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const Matrix<float>& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    return spot(logProbs, frameDuration, customVocabulary, minScore);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spot(Matrix<float> logProbs, double frameDuration,
                                                              const CustomVocabularyContext& customVocabulary,
                                                              std::optional<float> minScore) const {
    SpotKeywordsResult result;
    result.logProbs = std::move(logProbs);
    result.frameDuration = frameDuration;
    result.totalFrames = static_cast<int>(result.logProbs.rows());
    if (result.logProbs.empty()) return result;
    const MatrixView<const float> rows = result.logProbs;
    for (const auto& term : customVocabulary.terms) {
        // Length is counted in grapheme clusters, not bytes.
        if (static_cast<long long>(platform::unicode::graphemeClusters(term.text()).size()) <
            customVocabulary.minTermLength)
            continue;
        // CTC ids are preferred and tokenIds are the fallback. A term with neither, or with an
        // empty list, is skipped.
        const auto& ids = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!ids || ids->empty()) continue;
        const float threshold = thresholdFor(ids->size(), minScore);
        for (const auto& occurrence : CtcDPAlgorithm::findKeywordOccurrences(rows, *ids, blankId_, threshold)) {
            // Times are frame indices times frameDuration: with 0.04 s frames, frames 25 to 50 map
            // to 1.0 s to 2.0 s.
            result.detections.push_back({term, occurrence.score, result.totalFrames, occurrence.startFrame,
                                         occurrence.endFrame, occurrence.startFrame * frameDuration,
                                         occurrence.endFrame * frameDuration});
        }
    }
    return result;
}

CtcKeywordSpotter::ConstrainedScore CtcKeywordSpotter::constrainedCtcScore(MatrixView<const float> logProbs,
                                                                           std::span<const int> tokenIds,
                                                                           int startFrame, int endFrame) const {
    // The window is clipped to the rows; if it cannot hold one frame per token, the result is an
    // empty span at first with score -infinity.
    const int first = std::max(startFrame, 0);
    const int end = static_cast<int>(std::min<long long>(endFrame, static_cast<long long>(logProbs.rows())));
    const auto tokens = static_cast<long long>(tokenIds.size());
    if (tokens == 0 || end <= first || end - first < tokens)
        return {first, first, -std::numeric_limits<float>::infinity()};
    const auto window = logProbs.rowRange(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
    const auto alignment = CtcDPAlgorithm::alignKeyword(window, tokenIds, blankId_);
    auto bestK = static_cast<std::size_t>(tokens);
    // The first frame count with the highest best score wins.
    for (std::size_t k = bestK + 1; k < alignment.best.size(); ++k)
        if (alignment.best[k] > alignment.best[bestK]) bestK = k;
    const int scoring = CtcDPAlgorithm::scoringTokenCount(tokenIds);
    const float score = scoring == 0 ? alignment.best[bestK] : alignment.best[bestK] / static_cast<float>(scoring);
    // Alignment frames are relative to the window, so adding first maps them back into logProbs.
    return {first + alignment.start[bestK], first + alignment.end[bestK], score};
}

}  // namespace sonvex
