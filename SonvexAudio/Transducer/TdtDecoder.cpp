#include "SonvexAudio/Transducer/TdtDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/ML/MLMultiArrayUtilities.hpp"
#include "SonvexAudio/Transducer/EncoderFrameView.hpp"
#include "SonvexAudio/Transducer/EncoderStepArrays.hpp"
#include "SonvexAudio/Transducer/TokenLanguageFilter.hpp"

namespace sonvex {

using platform::ml::MLMultiArray;

namespace {

constexpr char invalidDecoderOutput[] = "Invalid decoder output";
// Where a carried state starts when its jump and the context adjustment are
// both 0: the standard overlap of consecutive windows.
constexpr std::int64_t carriedStartWithoutJump = 25;

bool containsId(const std::unordered_set<int>& ids, std::int64_t id) {
    return id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max() &&
           ids.contains(static_cast<int>(id));
}

// One decode's working set: the buffers, the models and the counters.
class Decode {
public:
    Decode(const TdtDecoderV3& decoder, const EncoderFrameView& view, const platform::ml::MLModel& decoderModel,
           const platform::ml::MLModel& jointModel, TdtDecoderState& state, const TdtDecodeOptions& options)
        : decoder_(decoder),
          frames_(view),
          decoderModel_(decoderModel),
          jointModel_(jointModel),
          state_(state),
          options_(options),
          buffers_(decoder.config.encoderHiddenSize()),
          blank_(decoder.config.tdtConfig().blankId) {}

    void checkCancellation() const {
        if (options_.stopToken.stop_requested()) throw platform::CancellationError();
    }

    // Runs the prediction network for a token; with `commit` the state takes
    // the token (its arrays receive the new values) and caches the projection.
    std::shared_ptr<MLMultiArray> feed(std::int64_t token, bool commit) {
        count(&TdtDecodeCounts::predictionCalls);
        const auto result =
            decoder_.modelInference.runPredictionNetwork(token, state_, decoderModel_, buffers_, commit);
        auto projection = TdtModelInference::requireMultiArray(*result, "decoder", invalidDecoderOutput);
        if (commit) state_.predictorOutput = projection;
        return projection;
    }

    // The projection of the token the state holds into the decoder step:
    // the cached one, or one computed on the state without changing it.
    void prepareProjection(const std::optional<std::int64_t>& running) {
        std::shared_ptr<MLMultiArray> projection = state_.predictorOutput;
        if (!projection) projection = feed(running.value_or(blank_), false);
        buffers_.projection = TdtModelInference::decoderStepInPlace(projection);
    }

    // The joint's answer at a frame, valid until the next call.
    const TdtJointOutput& joint(std::int64_t frame) {
        checkCancellation();
        count(&TdtDecodeCounts::jointCalls);
        decoder_.modelInference.runJoint(frames_, frame, jointModel_, buffers_, options_.language.has_value(),
                                         jointOutput_);
        return jointOutput_;
    }

    // The language filters, when a language is given.
    void filter(std::int64_t& token, float& confidence, const TdtJointOutput& output) const {
        if (!options_.language) return;
        std::optional<std::span<const std::int64_t>> ids;
        std::optional<std::span<const float>> logits;
        if (output.topKIds) ids = std::span<const std::int64_t>(*output.topKIds);
        if (output.topKLogits) logits = std::span<const float>(*output.topKLogits);
        if (token != blank_)
            TokenLanguageFilter::apply(token, confidence, ids, logits, options_.language, options_.vocabulary, blank_);
        if (*options_.language == Language::french && ids && logits && options_.vocabulary != nullptr)
            TokenLanguageFilter::replaceOverrideToken(token, confidence, *ids, *logits, *options_.vocabulary, blank_);
    }

    void record(TdtHypothesis& hypothesis, std::int64_t token, std::int64_t frame, float confidence,
                std::int64_t duration) const {
        const std::int64_t global = frame + options_.globalFrameOffset;
        if (!options_.acceptanceBound || global >= *options_.acceptanceBound) {
            hypothesis.ySequence.push_back(token);
            hypothesis.timestamps.push_back(global);
            hypothesis.tokenConfidences.push_back(confidence);
            hypothesis.tokenDurations.push_back(duration);
            hypothesis.score += confidence;
        } else {
            hypothesis.suppressedTokens.push_back(token);
            hypothesis.suppressedTimestamps.push_back(global);
        }
        hypothesis.lastToken = token;
    }

    std::int64_t blank() const { return blank_; }

private:
    void count(std::int64_t TdtDecodeCounts::*field) const {
        if (options_.counts != nullptr) ++(options_.counts->*field);
    }

    const TdtDecoderV3& decoder_;
    EncoderStepArrays frames_;
    const platform::ml::MLModel& decoderModel_;
    const platform::ml::MLModel& jointModel_;
    TdtDecoderState& state_;
    const TdtDecodeOptions& options_;
    TdtStepBuffers buffers_;
    TdtJointOutput jointOutput_;
    std::int64_t blank_;
};

TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
    TdtHypothesis hypothesis;
    hypothesis.decState = state;
    return hypothesis;
}

}  // namespace

const std::unordered_set<int>& defaultPunctuationTokenIds() {
    static const std::unordered_set<int> ids = {7883, 7956, 8020};
    return ids;
}

TdtDecoderV3::TdtDecoderV3(ASRConfig config, TdtModelInference modelInference)
    : config(std::move(config)), modelInference(std::move(modelInference)) {}

float TdtDecoderV3::confidence(float probability) {
    if (!std::isfinite(probability)) return 0;
    const float capped = std::min(probability, 1.0f);
    return capped >= 0 ? capped : 0;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const std::shared_ptr<MLMultiArray>& encoderOutput,
                                              std::int64_t encoderSequenceLength, std::int64_t encoderFrameCount,
                                              const platform::ml::MLModel& decoderModel,
                                              const platform::ml::MLModel& jointModel, TdtDecoderState& decoderState,
                                              const TdtDecodeOptions& options) const {
    const TdtConfig& tdt = config.tdtConfig();
    if (options.counts != nullptr) *options.counts = {};
    if (encoderSequenceLength < 2) return emptyHypothesis(decoderState);
    const EncoderFrameView view(encoderOutput, encoderSequenceLength, config.encoderHiddenSize());
    const std::int64_t frames = std::min(encoderFrameCount, encoderSequenceLength);
    const std::int64_t viewFrames = view.count();

    std::int64_t start = options.contextFrameAdjustment;
    if (options.startFrameOverride) {
        start = *options.startFrameOverride;
    } else if (decoderState.timeJump) {
        const std::int64_t jump = *decoderState.timeJump;
        start = jump == 0 && options.contextFrameAdjustment == 0
                    ? carriedStartWithoutJump
                    : std::max<std::int64_t>(0, options.contextFrameAdjustment + jump);
    }
    if (start >= frames) return emptyHypothesis(decoderState);

    Decode decode(*this, view, decoderModel, jointModel, decoderState, options);
    const std::int64_t blank = decode.blank();
    if (decoderState.isFresh()) {
        fill(*decoderState.hiddenState, 0);
        fill(*decoderState.cellState, 0);
        decode.feed(blank, true);
    }

    TdtHypothesis hypothesis;
    std::int64_t time = start;
    std::optional<std::int64_t> running = decoderState.lastToken;
    std::int64_t emissionFrame = -1;
    std::int64_t symbolsAtFrame = 0;
    std::int64_t emitted = 0;
    const auto durationOf = [&tdt](std::int64_t bin) { return durationFrames(bin, tdt.durationBins); };
    // A token the main loop heard but did not emit because its duration
    // reaches the end of the frames: when the tail flush emits it, it keeps
    // the frame it was heard at rather than the flush's.
    struct CutOffToken {
        std::int64_t token;
        std::int64_t frame;
    };
    std::optional<CutOffToken> cutOff;
    // The frame the last recorded token was heard at.
    std::optional<std::int64_t> lastHeard;

    while (time < frames) {
        decode.checkCancellation();
        decode.prepareProjection(running);
        const TdtJointOutput* output = &decode.joint(time);
        std::int64_t token = output->tokenId;
        float tokenConfidence = confidence(output->probability);
        decode.filter(token, tokenConfidence, *output);
        std::int64_t duration = durationOf(output->durationBin);
        if (token == blank) {
            duration = std::max<std::int64_t>(duration, 1);
        } else if (duration == 0 && time == emissionFrame) {
            duration = 1;
        }
        std::int64_t next = time + duration;
        std::int64_t frame = time;

        // After a blank the projection still holds: only the joint runs.
        while (token == blank && next < frames) {
            frame = next;
            output = &decode.joint(next);
            token = output->tokenId;
            tokenConfidence = confidence(output->probability);
            decode.filter(token, tokenConfidence, *output);
            duration = durationOf(output->durationBin);
            if (token == blank) duration = std::max<std::int64_t>(duration, 1);
            next = frame + duration;
        }
        if (token == blank || next >= frames) {
            if (token != blank) cutOff = CutOffToken{token, frame};
            time = next;
            continue;
        }
        if (++emitted > tdt.maxTokensPerChunk) {
            time = next;
            break;
        }
        decode.record(hypothesis, token, frame, tokenConfidence, duration);
        lastHeard = frame;
        running = token;
        decode.feed(token, true);

        bool force = false;
        if (frame == emissionFrame) {
            ++symbolsAtFrame;
            if (symbolsAtFrame < tdt.maxSymbolsPerStep) {
                time = next;
            } else {
                force = true;
            }
        } else if (tdt.maxSymbolsPerStep > 1) {
            symbolsAtFrame = 1;
            emissionFrame = frame;
            time = next;
        } else {
            force = true;
        }
        if (force) {
            time = std::min(frames - 1, next + 1);
            symbolsAtFrame = 0;
            emissionFrame = -1;
        }
    }

    if (options.flushTail.value_or(options.isLastChunk) && tdt.maxSymbolsPerStep >= 1) {
        std::int64_t flushTime = time;
        std::int64_t blankRun = 0;
        for (std::int64_t step = 0; step < tdt.maxSymbolsPerStep && blankRun < tdt.consecutiveBlankLimit; ++step) {
            decode.checkCancellation();
            decode.prepareProjection(running);
            // The last frames, round and round: where flushing stopped, the
            // last frame and the one before it.
            std::int64_t at = flushTime;
            if (step % 3 == 1) at = frames - 1;
            if (step % 3 == 2) at = std::max<std::int64_t>(0, frames - 2);
            at = std::min(viewFrames - 1, at);
            const TdtJointOutput& output = decode.joint(at);
            std::int64_t token = output.tokenId;
            std::int64_t duration = durationOf(output.durationBin);
            // A frame before the one the last token was heard at holds what
            // was already given: read after that token, its burst would come
            // back as new, and the flush would go round the last frames
            // giving the same tokens again and again.
            if (token != blank && lastHeard && at < *lastHeard) token = blank;
            if (token != blank) {
                if (!options.isLastChunk && !isWordContinuation(token, options.vocabulary, options.punctuationTokenIds))
                    break;
                std::int64_t recordFrame = std::min(frames - 1, flushTime);
                if (cutOff && cutOff->token == token) recordFrame = std::min(recordFrame, cutOff->frame);
                cutOff.reset();
                decode.record(hypothesis, token, recordFrame, confidence(output.probability), duration);
                lastHeard = at;
                running = token;
                decode.feed(token, true);
                blankRun = 0;
            } else {
                ++blankRun;
            }
            duration = std::max<std::int64_t>(duration, 1);
            flushTime = std::min(frames, flushTime + duration);
        }
    }

    // Hand the state back. The projection cached for the token last fed stays
    // with it, so the next window continues without feeding that token again.
    decoderState.lastToken = running;
    const auto& punctuation =
        options.punctuationTokenIds != nullptr ? *options.punctuationTokenIds : defaultPunctuationTokenIds();
    if (running && containsId(punctuation, *running)) decoderState.predictorOutput = nullptr;
    if (options.isLastChunk) {
        decoderState.timeJump.reset();
    } else {
        decoderState.timeJump = time - frames;
    }
    hypothesis.decState = decoderState;
    return hypothesis;
}

TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config(config) {
    if (config.tdtConfig().blankId == 1024) return;
    auto settings = config.settings();
    settings.tdtConfig.blankId = 1024;
    this->config = ASRConfig(std::move(settings));
}

}  // namespace sonvex
