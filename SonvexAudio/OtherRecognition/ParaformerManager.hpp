#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Math/Matrix.hpp"
#include "SonvexAudio/OtherRecognition/ParaformerModels.hpp"
#include "SonvexAudio/OtherRecognition/ParaformerTimestamps.hpp"

namespace platform::ml {
class MLMultiArray;
}

namespace sonvex {

// The Paraformer recogniser: one piece of 16 kHz mono audio to text in one
// non-autoregressive pass. The encoder runs in the smallest bucket that holds
// the features, the CIF model weighs every frame, continuous integrate-and-
// fire on the host turns the frames into one acoustic embedding per token,
// and one decoder pass scores every token position. Input past 512 feature
// frames (about 30.7 s) is cut with a warning.
//
// Calls run one at a time (callers wait); nothing carries over from one call
// to the next, and a failed call leaves the manager usable. Errors:
// ASRError::invalidAudioData for audio holding a NaN, an infinity or a
// sample past kMaximumSampleMagnitude (before any model runs),
// ASRError::processingFailed for an output that is missing or does not hold
// what is read (the message names it) and, before anything runs, for a
// record without one of its models ("No model: " and its role), the runtime's and the audio
// converter's errors unchanged.
class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);

    // ParaformerModels::downloadAndLoad, wrapped in a manager.
    static std::unique_ptr<ParaformerManager> load(ParaformerPrecision precision = ParaformerPrecision::fp16,
                                                   const ProgressHandler& progressHandler = {},
                                                   std::stop_token stopToken = {});

    const ParaformerModels& models() const noexcept { return models_; }

    // The text (possibly empty); "▁" becomes a blank, "@@" marks stay.
    std::string transcribe(std::span<const float> audio);
    // The file converted to 16 kHz mono float samples first.
    std::string transcribe(const std::filesystem::path& audioURL);
    // The text as timed segments, "@@" pieces merged.
    std::vector<TimestampedSegment> transcribeWithTimestamps(std::span<const float> audio);
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);

    // The steps of a transcription, in order.
    // "features" of the preprocessor over the samples scaled by 32768.
    std::shared_ptr<platform::ml::MLMultiArray> runPreprocessor(std::span<const float> audio) const;
    // "enc_out" of the encoder over the first `frames` feature frames padded
    // to `bucket` frames.
    std::shared_ptr<platform::ml::MLMultiArray> runEncoder(const platform::ml::MLMultiArray& features,
                                                           std::int64_t frames, std::int64_t bucket) const;
    // The first `frames` CIF weights.
    std::vector<float> runCifAlphas(const std::shared_ptr<platform::ml::MLMultiArray>& encoderOutput,
                                    std::int64_t frames) const;
    // "logits" of the decoder over the encoder frames and the first
    // `tokenCount` embeddings.
    std::shared_ptr<platform::ml::MLMultiArray> runDecoder(MatrixView<const float> hidden, std::int64_t frames,
                                                           MatrixView<const float> acousticEmbeddings,
                                                           std::int64_t tokenCount) const;
    // The text of the best token of each of the first `tokenCount` rows.
    std::string decodeText(const platform::ml::MLMultiArray& logits, std::int64_t tokenCount) const;
    // The timed segments of those tokens (see ParaformerTimestamps); never
    // throws but for memory: logits that cannot hold the tokens give none.
    std::vector<TimestampedSegment> buildTimestamps(const platform::ml::MLMultiArray& logits, std::int64_t tokenCount,
                                                    std::span<const float> alphas, std::span<const float> audio) const;

private:
    struct Decoded {
        std::shared_ptr<platform::ml::MLMultiArray> logits;
        std::int64_t tokenCount = 0;
        std::vector<float> alphas;
    };
    // Steps 1 to 9: nothing when CIF fires no token.
    Decoded decode(std::span<const float> audio) const;
    // The non-special pieces of the best tokens, in order.
    std::vector<std::string> pieces(const platform::ml::MLMultiArray& logits, std::int64_t tokenCount) const;

    ParaformerModels models_;
    AppLogger logger_{"ParaformerManager"};
    std::mutex lock_;
};

}  // namespace sonvex
