#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::ml {
class MLModel;
class MLMultiArray;
}  // namespace platform::ml

namespace sonvex {

// A prediction-network or joint output the decoder needs was missing.
class RnntDecoderError : public std::runtime_error {
public:
    static RnntDecoderError missingOutput(const std::string& name) {
        return RnntDecoderError("RNNT decoder missing expected output: " + name, name);
    }
    const std::string& outputName() const noexcept { return name_; }

private:
    RnntDecoderError(const std::string& description, std::string name)
        : std::runtime_error(description), name_(std::move(name)) {}
    std::string name_;
};

// The greedy transducer decoder of the end-of-utterance recogniser: for one
// window of cache-aware encoder output it emits token ids with the frame of
// each, and stops the window at the end-of-utterance token. The one-layer
// LSTM state and the last token carry from window to window. With a fused
// model each step is one prediction, else the prediction network and the
// joint make two. Not locked: its recogniser calls it one window at a time.
class RnntDecoder {
public:
    struct DecodeResult {
        std::vector<std::int64_t> tokenIds;
        std::vector<std::int64_t> tokenFrames;
        bool eouDetected = false;
    };

    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr std::int64_t hiddenSize = 640;
    static constexpr std::int64_t layers = 1;

    RnntDecoder(std::shared_ptr<const platform::ml::MLModel> decoderModel,
                std::shared_ptr<const platform::ml::MLModel> jointModel,
                std::shared_ptr<const platform::ml::MLModel> fusedModel = nullptr);

    // Zero LSTM state, last token blank.
    void resetState();

    // Decodes frames skipFrames ..< min(T, validOutLen) of a [1, D, T] float
    // encoder output (read through its strides, float16 converted). The
    // state moves on only when the whole window decoded: a failure leaves
    // the state as it was before the call, so decoding the window again
    // gives what an uninterrupted run would. At the end-of-utterance token
    // the window stops; that token is neither returned nor fed back.
    // `timeOffset` does not change the result. Fails with
    // ASRError::processingFailed for an output it cannot read,
    // RnntDecoderError for a missing one, and a prediction's own failure.
    DecodeResult decodeWithEOU(const platform::ml::MLMultiArray& encoderOutput, std::int64_t timeOffset,
                               std::int64_t skipFrames, std::optional<std::int64_t> validOutLen);

    bool usesFusedModel() const noexcept { return fusedModel_ != nullptr; }
    const std::shared_ptr<platform::ml::MLMultiArray>& hState() const noexcept { return hState_; }
    const std::shared_ptr<platform::ml::MLMultiArray>& cState() const noexcept { return cState_; }
    std::int32_t lastToken() const noexcept { return lastToken_; }

private:
    struct Step {
        std::int32_t token;
        std::shared_ptr<platform::ml::MLMultiArray> h;
        std::shared_ptr<platform::ml::MLMultiArray> c;
    };
    Step step(const std::shared_ptr<platform::ml::MLMultiArray>& encoderStep, std::int32_t token,
              const std::shared_ptr<platform::ml::MLMultiArray>& h,
              const std::shared_ptr<platform::ml::MLMultiArray>& c) const;

    std::shared_ptr<const platform::ml::MLModel> decoderModel_;
    std::shared_ptr<const platform::ml::MLModel> jointModel_;
    std::shared_ptr<const platform::ml::MLModel> fusedModel_;
    std::shared_ptr<platform::ml::MLMultiArray> hState_;
    std::shared_ptr<platform::ml::MLMultiArray> cState_;
    std::int32_t lastToken_ = blankId;
    // The prediction network's "target_length" input: always one token, so
    // one read-only array serves every step.
    std::shared_ptr<platform::ml::MLMultiArray> targetLength_;
};

}  // namespace sonvex
