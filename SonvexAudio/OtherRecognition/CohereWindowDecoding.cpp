/*
 * Runs the encoder over one fixed-width mel window and decodes its hidden states greedily with a
 * decoder whose per-layer key and value caches live outside the model. greedyDecode creates the
 * caches as inputs, feeds the prompt and then its own picks one id per step, and moves each step's
 * "_out" caches into the next step's inputs. Helpers build masks and scalars in the cache's
 * element type, read logits as floats and expose the step dictionary without copying it.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/OtherRecognition/CohereAsrError.hpp"
#include "SonvexAudio/OtherRecognition/CoherePipeline.hpp"

namespace sonvex {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// What a masked position holds (and what the caches and masks start from).
constexpr float maskedValue = -10000.0f;

// Writes `value` into elements [first, last) of a contiguous array in its own
// element type: bulk fills for float16 and float32, value by value otherwise.
void fill(MLMultiArray& array, std::int64_t first, std::int64_t last, float value) {
    // Indexes raw storage from the first element, so the array must be contiguous; an empty or
    // reversed range writes nothing.
    if (first >= last) return;
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16:
            std::fill(array.data<std::uint16_t>() + first, array.data<std::uint16_t>() + last,
                      platform::ml::floatToHalfBits(value));
            return;
        case MLMultiArrayDataType::float32:
            std::fill(array.data<float>() + first, array.data<float>() + last, value);
            return;
        default:
            for (std::int64_t i = first; i < last; ++i) array.setValue(i, value);
    }
}

// A zero array of the cache type with -10000 from `maskedFrom` on.
std::shared_ptr<MLMultiArray> maskArray(std::int64_t length, std::int64_t maskedFrom, MLMultiArrayDataType type) {
    // Positions before maskedFrom keep the zeros the array starts with and stay open: length 108
    // with maskedFrom 4 leaves 0..3 open and masks 4..107; a maskedFrom at or past length masks
    // nothing.
    auto mask = MLMultiArray::make({1, 1, 1, length}, type);
    fill(*mask, std::max<std::int64_t>(maskedFrom, 0), length, maskedValue);
    return mask;
}

std::shared_ptr<MLMultiArray> intScalarArray(std::int32_t value) {
    auto array = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// Every element of the logits in storage order, as 32-bit floats.
void readScores(const MLMultiArray& logits, std::vector<float>& scores) {
    // The caller reuses one vector, so after the first step a resize to the same count does not
    // reallocate; each index of the flat result is taken as a token id.
    const auto count = static_cast<std::size_t>(logits.count());
    scores.resize(count);
    if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::float16) {
        platform::ml::convertFloat16ToFloat32(logits.data<std::uint16_t>(), scores.data(), count);
    } else if (logits.isContiguous() && logits.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(scores.data(), logits.data<float>(), count * sizeof(float));
    } else {
        for (std::size_t i = 0; i < count; ++i)
            scores[i] = static_cast<float>(logits.value(static_cast<std::int64_t>(i)));
    }
}

std::shared_ptr<MLMultiArray> outputArray(const platform::ml::MLFeatureProvider& outputs, std::string_view name) {
    const auto value = outputs.featureValue(name);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

// The 4 name lists are built once, on first call, for every decoder layer: "k_cache_0",
// "k_cache_0_out" and so on; any kind other than 'k' selects the value names.
const std::vector<std::string>& cacheNames(char kind, bool output) {
    static const auto make = [](char k, bool out) {
        std::vector<std::string> names;
        for (std::int64_t layer = 0; layer < CohereAsrConfig::numDecoderLayers; ++layer) {
            names.push_back(std::string(1, k) + "_cache_" + std::to_string(layer) + (out ? "_out" : ""));
        }
        return names;
    };
    static const std::vector<std::string> keys = make('k', false), values = make('v', false), keysOut = make('k', true),
                                          valuesOut = make('v', true);
    if (kind == 'k') return output ? keysOut : keys;
    return output ? valuesOut : values;
}

// The step's inputs, read in place from the decoding loop's dictionary (no
// copy of the map per step).
class StepInputs : public platform::ml::MLFeatureProvider {
public:
    // Only borrows the dictionary: each instance is built as a temporary for one prediction call
    // and must not outlive the map.
    explicit StepInputs(const MLDictionaryFeatureProvider::Dictionary& values) : values_(values) {}
    std::set<std::string> featureNames() const override {
        std::set<std::string> names;
        for (const auto& entry : values_) names.insert(entry.first);
        return names;
    }
    std::optional<platform::ml::MLFeatureValue> featureValue(std::string_view name) const override {
        const auto found = values_.find(name);
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }

private:
    const MLDictionaryFeatureProvider::Dictionary& values_;
};

}  // namespace

// Scales valid mel frames to encoder frames, rounding up: 1000 of 3500 mel frames gives ceil(1000
// * 438 / 3500) = ceil(125.1) = 126, and a full 3500 gives 438. The result is capped at
// encoderSeqLen and is at least 1.
int CoherePipeline::encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames) {
    const double ratio =
        static_cast<double>(featureLength) * static_cast<double>(encoderFrames) / static_cast<double>(melFrames);
    const double frames = std::ceil(ratio);
    const double limited = std::min(frames, static_cast<double>(encoderSeqLen));
    // A NaN ratio falls back to 1 frame; an infinite one is cut to encoderSeqLen by the min.
    return std::isfinite(limited) ? std::max(1, static_cast<int>(limited)) : 1;
}

CoherePipeline::EncoderOutput CoherePipeline::runEncoder(const Matrix<float>& mel, int validFrames,
                                                         const MLModel& encoder) {
    const auto bands = static_cast<std::size_t>(CohereAsrConfig::numMelBins);
    const auto frames = static_cast<std::size_t>(encoderMelFrames);
    if (mel.rows() < bands || mel.columns() < frames) {
        throw CohereAsrError::invalidInput("Mel features need " + std::to_string(bands) + " bands of " +
                                           std::to_string(frames) + " frames (got " + std::to_string(mel.rows()) +
                                           " of " + std::to_string(mel.columns()) + ")");
    }
    auto features = MLMultiArray::make({1, static_cast<std::int64_t>(bands), static_cast<std::int64_t>(frames)},
                                       MLMultiArrayDataType::float32);
    for (std::size_t m = 0; m < bands; ++m) {
        // Row-major copy into a [1, bands, frames] float32 array; only the first 3500 columns of
        // each band are sent.
        std::copy_n(mel.row(m).begin(), frames, features->data<float>() + m * frames);
    }
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->data<std::int32_t>()[0] = validFrames;

    const MLDictionaryFeatureProvider inputs({{"input_features", features}, {"feature_length", length}});
    const auto outputs = encoder.prediction(inputs);
    auto hidden = outputArray(*outputs, "hidden_states");
    if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    if (hidden->shape().size() < 2 || hidden->shape()[1] < 1) {
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has no frames (shape " +
                                             platform::ml::shapeDescription(hidden->shape()) + ")");
    }
    // The frame count is capped at 2^30 so it fits an int, and the scaled valid count is then
    // capped at the frames the model actually returned.
    const auto encoderFrames = static_cast<int>(std::min<std::int64_t>(hidden->shape()[1], 1 << 30));
    return {std::move(hidden), encoderValidFrames(validFrames, encoderFrames, encoderMelFrames, encoderOutputFrames)};
}

void CoherePipeline::applyRepetitionPenalty(std::span<float> scores, std::span<const std::int32_t> history,
                                            float penalty) {
    // A penalty of exactly 1 or an empty history leaves the scores as they are.
    if (penalty == 1.0f || history.empty()) return;
    // Each id is penalised once, however often it appears.
    std::vector<std::int32_t> distinct(history.begin(), history.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const std::int32_t id : distinct) {
        if (id < 0 || static_cast<std::size_t>(id) >= scores.size()) continue;
        float& score = scores[static_cast<std::size_t>(id)];
        // Both branches push the score down for a penalty above 1: with 1.2, 3.0 becomes 2.5 and
        // -1.0 becomes -1.2. Ids outside the score range are skipped.
        score = score >= 0 ? score / penalty : score * penalty;
    }
}

void CoherePipeline::applyNoRepeatNgram(std::span<float> scores, std::span<const std::int32_t> history, int size) {
    if (size < 1) return;
    const auto n = static_cast<std::size_t>(size);
    // With fewer than n-1 ids there is no prefix to match yet.
    if (history.size() < n - 1) return;
    const auto ban = [&](std::int32_t id) {
        if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) scores[static_cast<std::size_t>(id)] = -1e9f;
    };
    if (n == 1) {
        for (const std::int32_t id : history) ban(id);
        return;
    }
    const auto prefix = history.subspan(history.size() - (n - 1));
    // Bans each id that has followed the last n-1 ids before: with n = 3 and history [5, 7, 9, 5,
    // 7] the prefix [5, 7] matches at 0, so 9 is banned.
    for (std::size_t j = 0; j + n <= history.size(); ++j) {
        if (std::equal(prefix.begin(), prefix.end(), history.begin() + static_cast<std::ptrdiff_t>(j))) {
            ban(history[j + n - 1]);
        }
    }
}

// An empty span returns 0; strict > keeps the lowest index among equal scores.
std::int32_t CoherePipeline::argmax(std::span<const float> scores) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < scores.size(); ++i) {
        if (scores[i] > scores[best]) best = i;
    }
    return static_cast<std::int32_t>(best);
}

CoherePipeline::DecodeResult CoherePipeline::greedyDecode(const std::shared_ptr<MLMultiArray>& hiddenStates,
                                                          int validEncoderFrames, CohereAsrConfig::Language language,
                                                          int budget, const MLModel& decoder, std::int64_t cacheLength,
                                                          MLMultiArrayDataType cacheDataType, int noRepeatNgram,
                                                          float repetitionPenalty, bool usesStaticSelfMask) {
    if (cacheLength < 1 || cacheLength > maxCacheSlots) {
        throw CohereAsrError::decodingFailed("Cannot decode with a " + std::to_string(cacheLength) + "-slot KV cache");
    }
    if (!hiddenStates || hiddenStates->shape().size() < 2) {
        throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    }
    const auto prompt = CohereAsrConfig::promptSequence(language);
    const auto promptLength = static_cast<std::int64_t>(prompt.size());
    const std::int64_t heads = CohereAsrConfig::numDecoderHeads;
    const std::int64_t width = CohereAsrConfig::headDim;
    const std::int64_t layers = CohereAsrConfig::numDecoderLayers;

    MLDictionaryFeatureProvider::Dictionary inputs;
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        const auto i = static_cast<std::size_t>(layer);
        // Every layer gets a key and a value cache shaped [1, heads, cacheLength, headDim] in the
        // cache type.
        inputs[cacheNames('k', false)[i]] = MLMultiArray::make({1, heads, cacheLength, width}, cacheDataType);
        inputs[cacheNames('v', false)[i]] = MLMultiArray::make({1, heads, cacheLength, width}, cacheDataType);
    }
    const std::int64_t frames = hiddenStates->shape()[1];
    // Encoder frames from validEncoderFrames on are masked, so the decoder attends only to the
    // valid ones.
    inputs["cross_attention_mask"] = maskArray(frames, validEncoderFrames, cacheDataType);
    inputs["encoder_hidden_states"] = hiddenStates;

    DecodeResult result;
    // Step s writes cache slot s, so steps stop at cacheLength. The prompt's last step yields the
    // first generated id, so promptLength + budget - 1 steps give budget ids: with a 10-id prompt,
    // budget 99 and 108 slots, limit is 108 and steps 9..107 generate 99 ids.
    const std::int64_t limit = std::min<std::int64_t>(promptLength + std::max(budget, 0) - 1, cacheLength);
    // No step fits: nothing is generated and the result counts as capped.
    if (limit < 1) {
        result.hitCap = true;
        return result;
    }
    std::vector<std::int32_t> history;
    history.reserve(static_cast<std::size_t>(limit));
    std::vector<float> scores;
    std::int32_t next = prompt[0];
    for (std::int64_t step = 0;; ++step) {
        inputs["input_id"] = intScalarArray(next);
        inputs["position_id"] = intScalarArray(static_cast<std::int32_t>(step));
        // Static masks span the whole cache with slots after the current step masked; v1's mask is
        // step + 1 long and fully open.
        inputs["attention_mask"] = usesStaticSelfMask ? maskArray(cacheLength, step + 1, cacheDataType)
                                                      : maskArray(step + 1, step + 1, cacheDataType);

        const auto outputs = decoder.prediction(StepInputs(inputs));
        const auto logits = outputArray(*outputs, "logits");
        if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        readScores(*logits, scores);
        // history is extended only after scoring, so both rules see the ids fed at earlier steps,
        // not the one fed at this step.
        applyRepetitionPenalty(scores, history, repetitionPenalty);
        applyNoRepeatNgram(scores, history, noRepeatNgram);
        const std::int32_t choice = argmax(scores);
        history.push_back(next);

        // During the prompt the model's pick is ignored and the next prompt id is fed; from the
        // prompt's last step on, the pick is the output.
        if (step < promptLength - 1) {
            next = prompt[static_cast<std::size_t>(step + 1)];
        } else {
            // End-of-sequence stops before the caches are moved and leaves hitCap false; its id is
            // not stored.
            if (choice == CohereAsrConfig::SpecialTokens::eosToken) return result;
            result.tokenIds.push_back(choice);
            next = choice;
        }

        // This step's caches become the next step's, without a copy.
        for (std::int64_t layer = 0; layer < layers; ++layer) {
            const auto i = static_cast<std::size_t>(layer);
            auto keys = outputArray(*outputs, cacheNames('k', true)[i]);
            auto values = outputArray(*outputs, cacheNames('v', true)[i]);
            if (!keys || !values) {
                throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(layer));
            }
            inputs[cacheNames('k', false)[i]] = std::move(keys);
            inputs[cacheNames('v', false)[i]] = std::move(values);
        }
        // Reaching limit ends decoding as capped, even during the prompt when the budget is 0.
        if (step + 1 == limit) {
            result.hitCap = true;
            return result;
        }
    }
}

}  // namespace sonvex
