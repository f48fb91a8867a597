// The Canary recogniser on 60 s of tone speech (the set's whole vocabulary
// over and over; five overlapping windows). The transcribe row sits beside a
// row of the bare model predictions the transcription makes, on the same
// inputs (per window the preprocessor and the encoder, per token a decoder
// and a projection prediction): the difference is the host's work (array
// rewrites, strided copies, the 16384-wide arg-max, seam merges). The limit:
// host work under a tenth of the predictions. The arg-max and the seam
// merge also run on their own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/OtherRecognition/CanaryDecoding.hpp"
#include "SonvexAudio/OtherRecognition/CanaryManager.hpp"
#include "Tools/CanaryModels/CanaryModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Dictionary = MLDictionaryFeatureProvider::Dictionary;

// Sixty seconds at 16000 samples a second, so 960000 samples.
constexpr std::int64_t minute = 60 * 16000;

// Wraps one int32 in a shape {1} array, the form the length inputs below are given in.
std::shared_ptr<MLMultiArray> int32Scalar(std::int32_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// The manager, its audio, and every model input its transcription makes.
struct CanaryCase {
    std::unique_ptr<sonvex::CanaryManager> manager;
    std::vector<float> audio;
    // One entry per prediction, in the order the pipeline made them; decoderInputs and
    // projectionInputs stay parallel, so entry k of each belongs to the same decode step, which
    // canaryBarePredictions relies on.
    std::vector<Dictionary> preprocessorInputs, encoderInputs, decoderInputs, projectionInputs;
    // Holds only the last projection's logits, kept for the stand-alone arg-max row.
    std::shared_ptr<MLMultiArray> logits;
    // Per window, the decoded tokens without the prompt and without the end token, fed to the
    // seam-merge row.
    std::vector<std::vector<std::int32_t>> windowTokens;
};

// Builds everything on first use through a function-local static, so model loading, synthesis and
// the reference decode stay out of every timed loop; if the build throws, the static is left
// uninitialised and the next call tries again.
const CanaryCase& canary() {
    static const CanaryCase built = [] {
        CanaryCase made;
        const fs::path folder = fs::path(KORVANE_CANARY_MODELS_ROOT) / "canary-1b-v2";
        made.manager = std::make_unique<sonvex::CanaryManager>(
            sonvex::CanaryModels::load(folder, sonvex::CanaryPrecision::fp16),
            std::vector<std::int32_t>(sonvex::CanaryConfig::promptEnTranscribePnc.begin(),
                                      sonvex::CanaryConfig::promptEnTranscribePnc.end()));
        const auto& vocabulary = korvane::tools::CanaryModelSet::toneVocabulary();
        korvane::tone::ToneSpeechOptions options;
        options.totalSamples = minute;
        // Three 80 ms frames a token, less the silence at both ends.
        std::vector<std::string> pieces;
        // 960000 / 3840 = 250 token slots, less 4, gives 246 pieces, cycling through the
        // vocabulary by index modulo its size.
        for (std::size_t index = 0; index < static_cast<std::size_t>(minute / (3 * 1280)) - 4; ++index)
            pieces.push_back(vocabulary.tokens()[index % vocabulary.size()].piece);
        made.audio = korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces, options).samples;

        // The window pipeline once, keeping each prediction's inputs.
        const auto& models = made.manager->models();
        const auto prompt = made.manager->prompt();
        for (const auto& window : sonvex::CanaryDecoding::overlappingWindows(minute, 240000, 48000)) {
            auto signal = MLMultiArray::make({1, 240000}, MLMultiArrayDataType::float32);
            // Only window.length() samples are copied into the 240000-wide signal; audio_length
            // tells the preprocessor how many of them are real.
            std::copy_n(made.audio.begin() + window.start, window.length(), signal->data<float>());
            made.preprocessorInputs.push_back(
                {{"audio_signal", signal}, {"audio_length", int32Scalar(static_cast<std::int32_t>(window.length()))}});
            const auto processed =
                models.preprocessor->prediction(MLDictionaryFeatureProvider(made.preprocessorInputs.back()));
            const auto length = static_cast<std::int32_t>(
                processed->featureValue("processed_length")->multiArrayValue()->value(std::int64_t{0}));
            made.encoderInputs.push_back({{"features", processed->featureValue("processed")->multiArrayValue()},
                                          {"features_length", int32Scalar(length)}});
            const auto encoded = models.encoder->prediction(MLDictionaryFeatureProvider(made.encoderInputs.back()));
            const auto encoder = encoded->featureValue("encoder")->multiArrayValue();  // [1, 1024, 188]
            auto embeddings = MLMultiArray::make({1, 188, 1024}, MLMultiArrayDataType::float32);
            // Transposes the encoder's hidden-major [1, 1024, 188] into the frame-major [1, 188,
            // 1024] the decoder takes; for example h = 2, t = 5 moves from index 2·188+5 = 381 to
            // 5·1024+2 = 5122.
            for (std::int64_t t = 0; t < 188; ++t)
                for (std::int64_t h = 0; h < 1024; ++h)
                    embeddings->data<float>()[t * 1024 + h] = encoder->data<float>()[h * 188 + t];
            // All 188 encoder frames are marked as attended.
            auto mask = MLMultiArray::make({1, 188}, MLMultiArrayDataType::float32);
            std::fill_n(mask->data<float>(), 188, 1.0f);
            std::vector<std::int32_t> ids(prompt.begin(), prompt.end());
            std::vector<std::int32_t> tokens;
            // Decodes greedily from the prompt until the 128-slot decoder input is full or token 3
            // comes back.
            while (ids.size() < 128) {
                // New arrays each step, because the recorded dictionaries hold these pointers;
                // writing into one shared array would change every earlier step's stored input.
                auto inputIds = MLMultiArray::make({1, 128}, MLMultiArrayDataType::int32);
                auto decoderMask = MLMultiArray::make({1, 128}, MLMultiArrayDataType::float32);
                std::copy(ids.begin(), ids.end(), inputIds->data<std::int32_t>());
                // Only the first ids.size() mask slots are set to 1, marking the filled positions.
                std::fill_n(decoderMask->data<float>(), ids.size(), 1.0f);
                made.decoderInputs.push_back({{"input_ids", inputIds},
                                              {"decoder_mask", decoderMask},
                                              {"encoder_embeddings", embeddings},
                                              {"encoder_mask", mask}});
                const auto decoded = models.decoder->prediction(MLDictionaryFeatureProvider(made.decoderInputs.back()));
                const auto states = decoded->featureValue("decoder")->multiArrayValue();
                auto hidden = MLMultiArray::make({1, 1024}, MLMultiArrayDataType::float32);
                // Takes the 1024 states of the last filled position; with 10 ids that is row 9,
                // starting at float 9216.
                std::copy_n(states->data<float>() + (ids.size() - 1) * 1024, 1024, hidden->data<float>());
                made.projectionInputs.push_back({{"hidden", hidden}});
                made.logits = models.projection->prediction(MLDictionaryFeatureProvider(made.projectionInputs.back()))
                                  ->featureValue("logits")
                                  ->multiArrayValue();
                const auto token = sonvex::CanaryDecoding::argmax(*made.logits);
                // The end token is not kept, but its step has already been recorded, so
                // decoderInputs counts one end step per window that stops this way.
                if (token == 3) break;
                ids.push_back(token);
                tokens.push_back(token);
            }
            made.windowTokens.push_back(tokens);
        }
        // 250 counts decode steps over all windows, end steps included; fewer means the model
        // produced too little text for this audio.
        if (made.decoderInputs.size() < 250) throw std::runtime_error("the minute of speech was not heard");
        return made;
    }();
    return built;
}

void canaryTranscribe(benchmark::State& state) {
    const auto& c = canary();
    for (auto _ : state) benchmark::DoNotOptimize(c.manager->transcribe(c.audio));
    // kIsRate divides 60·iterations by the elapsed time and kInvert flips it, giving seconds spent
    // per second of audio: 6 s per iteration reads as 0.1.
    state.counters["realTimeFactor"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void canaryBarePredictions(benchmark::State& state) {
    const auto& c = canary();
    const auto& models = c.manager->models();
    // Replays the recorded inputs in the transcription's order, with decoder and projection
    // interleaved per step.
    for (auto _ : state) {
        for (const auto& input : c.preprocessorInputs)
            benchmark::DoNotOptimize(models.preprocessor->prediction(MLDictionaryFeatureProvider(input)));
        for (const auto& input : c.encoderInputs)
            benchmark::DoNotOptimize(models.encoder->prediction(MLDictionaryFeatureProvider(input)));
        for (std::size_t step = 0; step < c.decoderInputs.size(); ++step) {
            benchmark::DoNotOptimize(models.decoder->prediction(MLDictionaryFeatureProvider(c.decoderInputs[step])));
            benchmark::DoNotOptimize(
                models.projection->prediction(MLDictionaryFeatureProvider(c.projectionInputs[step])));
        }
    }
    // Reports how many decoder/projection pairs one pass makes, so the per-step cost can be
    // derived.
    state.counters["steps"] = static_cast<double>(c.decoderInputs.size());
}

void canaryArgmax(benchmark::State& state) {
    const auto& c = canary();
    // Each iteration scans the same stored logits.
    for (auto _ : state) benchmark::DoNotOptimize(sonvex::CanaryDecoding::argmax(*c.logits));
}

void canarySeamMerges(benchmark::State& state) {
    const auto& c = canary();
    for (auto _ : state) {
        // Starts from empty each iteration so every pass folds all windows left to right and does
        // the same work.
        std::vector<std::int32_t> merged;
        for (const auto& tokens : c.windowTokens) merged = sonvex::CanaryDecoding::mergeAtSeam(merged, tokens);
        benchmark::DoNotOptimize(merged);
    }
}

// The two whole-pass rows share milliseconds so they can be subtracted directly; the small host
// pieces use microseconds.
BENCHMARK(canaryTranscribe)->Unit(benchmark::kMillisecond);
BENCHMARK(canaryBarePredictions)->Unit(benchmark::kMillisecond);
BENCHMARK(canaryArgmax)->Unit(benchmark::kMicrosecond);
BENCHMARK(canarySeamMerges)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
