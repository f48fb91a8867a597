#pragma once

#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "SonvexAudio/StreamingRecognition/UnifiedConfig.hpp"

namespace platform::ml {
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

// Greedy transducer decoding for the unified models: a recurrent prediction
// network (the decoder model) and a joint model that returns its decision
// ("token_id", optionally "token_prob"). The recurrent state and the last
// token carry from call to call, so consecutive windows of one stream decode
// as one utterance. Not locked: it belongs to one recogniser, whose
// processing calls run one at a time.
class UnifiedRnntDecoder {
public:
    struct Emission {
        std::int64_t token = 0;
        // Encoder frame counted from the start of the stream.
        std::int64_t frame = 0;
        // The joint's probability of the token; 0 when it gives none.
        float prob = 0;
        bool operator==(const Emission&) const = default;
    };

    UnifiedRnntDecoder(std::shared_ptr<const platform::ml::MLModel> decoderModel,
                       std::shared_ptr<const platform::ml::MLModel> jointDecisionModel, UnifiedConfig config);

    const UnifiedConfig& config() const noexcept { return config_; }
    std::int32_t lastToken() const noexcept { return lastToken_; }
    const platform::ml::MLMultiArray& hState() const noexcept { return *hState_; }
    const platform::ml::MLMultiArray& cState() const noexcept { return *cState_; }

    // Zero states and the blank as last token.
    void reset();

    // Greedy decoding of frames startFrame ..< endFrame of `encoderOutput`
    // ([1, hidden, T], any float type and strides); frameOffset is added to
    // each frame to give Emission::frame. At most maxSymbolsPerFrame tokens
    // at one frame. A failure (the models' own, a missing or unreadable
    // output: ASRError::processingFailed) returns nothing and leaves the
    // state as it was.
    std::vector<Emission> decode(const platform::ml::MLMultiArray& encoderOutput, std::int64_t startFrame,
                                 std::int64_t endFrame, std::int64_t frameOffset);

    // One prediction-network step: (decoder output, new hidden state, new cell state).
    std::tuple<std::shared_ptr<platform::ml::MLMultiArray>, std::shared_ptr<platform::ml::MLMultiArray>,
               std::shared_ptr<platform::ml::MLMultiArray>>
    runDecoder(std::int32_t token, const std::shared_ptr<platform::ml::MLMultiArray>& hState,
               const std::shared_ptr<platform::ml::MLMultiArray>& cState) const;
    // Frame `frame` of the encoder output as a float32 [1, hidden, 1].
    static std::shared_ptr<platform::ml::MLMultiArray> encoderStep(const platform::ml::MLMultiArray& encoderOutput,
                                                                   std::int64_t frame);
    // float32 [decoderLayers, 1, decoderHidden] of zeros.
    std::shared_ptr<platform::ml::MLMultiArray> makeZeroState() const;

private:
    std::shared_ptr<const platform::ml::MLModel> decoderModel_;
    std::shared_ptr<const platform::ml::MLModel> jointDecisionModel_;
    UnifiedConfig config_;
    std::shared_ptr<platform::ml::MLMultiArray> hState_;
    std::shared_ptr<platform::ml::MLMultiArray> cState_;
    std::int32_t lastToken_;
};

}  // namespace sonvex
