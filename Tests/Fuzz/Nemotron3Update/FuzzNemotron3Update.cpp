// Feeds the Nemotron 3 state update model outputs of any size and content,
// as a downloaded model could return them, over a state built by earlier
// updates. The update either refuses the output with Nemotron3Error or
// leaves a state within the configured sizes; it never reads past what it
// was given.

#include "SonvexAudio/NeuralDiarization/Nemotron3Error.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3StateUpdater.hpp"
#include "Tests/Fuzz/FuzzInput.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using korvane::fuzz::FuzzInput;

// Probabilities, odd values (negative, above 1) and non-finite ones.
float anyValue(FuzzInput& bytes) {
    const std::uint8_t b = bytes.byte();
    if (b == 255) return 1.0f / 0.0f;
    if (b == 254) return -1.0f / 0.0f;
    return (static_cast<float>(b) - 20.0f) / 200.0f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
    using sonvex::Nemotron3Config;
    // A small geometry so that caches overflow and compress within a few
    // updates: cores of 3, right context 1, FIFO 4, cache 24.
    Nemotron3Config config(3, 1, 1, 4, 24, 2, "fuzz.mlmodelc");
    const std::int64_t S = Nemotron3Config::numSpeakers;
    const std::int64_t D = Nemotron3Config::preEncoderDims;
    const std::int64_t U = Nemotron3Config::upsampleFactor;
    const sonvex::Nemotron3StateUpdater updater(config, std::vector<float>(static_cast<std::size_t>(D), -1.0f));
    sonvex::Nemotron3StreamingState state(config);
    FuzzInput bytes(data, length);
    for (int round = 0; round < 16 && bytes.more(); ++round) {
        const std::int64_t lc = static_cast<std::int64_t>(bytes.byte() % 4) - 1;
        const std::int64_t rc = static_cast<std::int64_t>(bytes.byte() % 4) - 1;
        const std::int64_t encLength = static_cast<std::int64_t>(bytes.byte() % 8) - 1;
        const std::int64_t rows = bytes.byte() % 48;
        const std::int64_t embeddingRows = bytes.byte() % 8;
        std::vector<float> predictions(static_cast<std::size_t>(rows * S));
        for (auto& p : predictions) p = anyValue(bytes);
        std::vector<float> highRes(static_cast<std::size_t>(rows * U * S));
        for (std::size_t i = 0; i < highRes.size(); ++i)
            highRes[i] = predictions[i / static_cast<std::size_t>(U * S) * S + i % S];
        std::vector<float> embeddings(static_cast<std::size_t>(embeddingRows * D), 0.0f);
        for (std::int64_t r = 0; r < embeddingRows; ++r) embeddings[static_cast<std::size_t>(r * D)] = anyValue(bytes);
        try {
            const auto result = updater.update(state, embeddings, encLength, predictions, highRes, lc, rc);
            if (result.frameCount < 0 ||
                static_cast<std::int64_t>(result.probabilities.size()) != result.frameCount * S) {
                std::abort();
            }
        } catch (const sonvex::Nemotron3Error&) {}
        if (state.spkcacheLength < 0 || state.spkcacheLength > config.spkcacheLen || state.fifoLength < 0 ||
            state.fifoLength > config.fifoLen ||
            state.spkcache.size() != static_cast<std::size_t>(config.spkcacheLen * D) ||
            state.fifo.size() != static_cast<std::size_t>(config.fifoLen * D)) {
            std::abort();
        }
    }
    return 0;
}
