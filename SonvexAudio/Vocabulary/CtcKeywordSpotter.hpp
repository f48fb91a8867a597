#pragma once

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Math/Matrix.hpp"
#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"
#include "SonvexAudio/Vocabulary/CtcModels.hpp"
#include "SonvexAudio/Vocabulary/CustomVocabularyContext.hpp"
#include "SonvexAudio/Vocabulary/CustomVocabularyTerm.hpp"

#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace sonvex {

// Per-frame CTC log-probabilities of audio from the auxiliary CTC models,
// and the vocabulary terms found in them. Log-probabilities are natural
// logarithms, one row per encoder frame and one column per CTC vocabulary
// entry, the blank in column blankId(). A spotter never changes once made;
// its operations may run concurrently.
class CtcKeywordSpotter {
public:
    struct CtcLogProbResult {
        Matrix<float> logProbs;
        // Seconds of audio per row.
        double frameDuration = 0.0;
        int totalFrames = 0;
        int audioSamplesUsed = 0;
    };

    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0.0f;
        // Rows of the log-probabilities searched.
        int totalFrames = 0;
        // The term covers rows startFrame to endFrame - 1.
        int startFrame = 0;
        int endFrame = 0;
        double startTime = 0.0;
        double endTime = 0.0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;
        Matrix<float> logProbs;
        double frameDuration = 0.0;
        int totalFrames = 0;
    };

    // The best alignment of a keyword inside a window of rows: frames in
    // absolute row numbers, startFrame >= endFrame when there is none.
    struct ConstrainedScore {
        int startFrame = 0;
        int endFrame = 0;
        float score = 0.0f;
    };

    // The passes need a loaded set (both models present); spotting in given
    // log-probabilities and constrained scores use only blankId.
    CtcKeywordSpotter(CtcModels models, int blankId);

    int blankId() const noexcept { return blankId_; }

    // The audio's log-probabilities (none for no samples, one model window
    // for up to 240000 samples, the chunked pass for more), then every term
    // of the vocabulary in them as spotKeywordsFromLogProbs finds it. Throws
    // the passes' errors, or platform::CancellationError between model runs
    // once the stop token is triggered.
    SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt,
                                                std::stop_token stopToken = {}) const;

    // Every term of the vocabulary in the given log-probabilities: terms
    // shorter than the vocabulary's minTermLength (in characters) or without
    // token ids are skipped; the threshold is minScore lowered by 1 for every
    // token beyond the third, or -15 without a minScore. Detections come in
    // vocabulary order, then by start frame. Never fails.
    SpotKeywordsResult spotKeywordsFromLogProbs(const Matrix<float>& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;

    // The best alignment of the keyword confined to rows startFrame to
    // endFrame - 1 (clipped to the rows), scored per token. A window
    // narrower than the keyword, or none, gives (s, s, -infinity).
    ConstrainedScore constrainedCtcScore(MatrixView<const float> logProbs, std::span<const int> tokenIds,
                                         int startFrame, int endFrame) const;

    // One model window over the first 240000 samples (zero after the real
    // ones), trimmed to the rows that stand for real audio:
    // max(1, min(T, ceil(n T / 240000))) of the encoder's T rows, each
    // lasting n / rows / 16000 seconds. Throws ASRError::processingFailed
    // for a model output that breaks the contract, and the runtime's errors
    // unchanged.
    CtcLogProbResult computeLogProbsForChunk(std::span<const float> audioSamples, std::stop_token stopToken = {}) const;
    // Windows of 240000 samples every 208000, run one after another; the
    // rows of the 32000 samples two windows share are averaged in
    // probability space. The first window's frame duration stands for all
    // rows, although a window adds rows for 162.5 frames of stride with 163
    // rows. A first window without rows gives the empty result.
    CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples, std::stop_token stopToken = {}) const;

    // Log-softmax of every row, after dividing by the temperature (when it
    // is not 1); then blankBias is subtracted from the blank column (when
    // blankId is a column), without renormalising.
    static Matrix<float> applyLogSoftmax(MatrixView<const float> rawLogits, int blankId, float temperature = 1.0f,
                                         float blankBias = 0.0f);

    static constexpr int sampleRate = 16000;
    static constexpr int maxModelSamples = 240000;
    static constexpr int chunkOverlapSamples = 32000;

private:
    SpotKeywordsResult spot(Matrix<float> logProbs, double frameDuration,
                            const CustomVocabularyContext& customVocabulary, std::optional<float> minScore) const;

    // One row of logits to log-probabilities, as applyLogSoftmax does.
    static void normalizeFrame(std::span<float> row, int blankId, float temperature, float blankBias);

    AppLogger logger_;
    CtcModels models_;
    int blankId_ = 0;
    float temperature_ = ContextBiasingConstants::ctcTemperature;
    float blankBias_ = ContextBiasingConstants::blankBias;
};

}  // namespace sonvex
