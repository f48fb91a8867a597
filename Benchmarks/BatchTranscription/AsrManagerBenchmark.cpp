// A 15 s window of v3 tone speech through AsrManager::transcribe, beside the
// same preprocessor and encoder predictions and the same greedy decode run
// back to back on hand-made inputs. The manager's own work (its inputs from
// the pool, the recovery's energy test, result assembly) is the difference
// between the rows; "rtf" is processing time over audio time (CPU time).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::TransducerModelSet;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

constexpr double windowSeconds = 15.0;

struct Fixture {
    sonvex::AsrModels models;
    std::vector<float> samples;
};

// The v3 set and 15 s of its tone tokens.
const Fixture& fixture() {
    static const Fixture built = [] {
        Fixture made;
        const fs::path folder = fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / "parakeet-tdt-0.6b-v3";
        made.models = sonvex::AsrModels::loadLocal(folder, sonvex::AsrModelVersion::v3, std::nullopt);
        const auto& vocabulary = TransducerModelSet::toneVocabulary(TransducerModelSet::Version::v3);
        std::vector<std::string> pieces;
        for (std::size_t index = 0; pieces.size() < 58; ++index)
            pieces.push_back(vocabulary.tokens()[index % vocabulary.size()].piece);
        korvane::tone::ToneSpeechOptions options;
        options.totalSamples = 240000;
        made.samples = korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces, options).samples;
        return made;
    }();
    return built;
}

void BM_ManagerTranscribeWindow(benchmark::State& state) {
    sonvex::AsrManager manager(sonvex::ASRConfig(), fixture().models);
    manager.waitForBackgroundWork();
    for (auto _ : state) {
        sonvex::TdtDecoderState decoderState(2);
        const auto result = manager.transcribe(fixture().samples, decoderState);
        benchmark::DoNotOptimize(result.text.data());
    }
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * windowSeconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BarePredictionsAndDecode(benchmark::State& state) {
    const auto& models = fixture().models;
    const sonvex::TdtDecoderV3 decoder{sonvex::ASRConfig()};
    const platform::ml::MLPredictionOptions options;
    for (auto _ : state) {
        auto audio = MLMultiArray::make({1, 240000}, MLMultiArrayDataType::float32);
        std::copy(fixture().samples.begin(), fixture().samples.end(), audio->data<float>());
        auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        length->data<std::int32_t>()[0] = 240000;
        const auto mel = models.preprocessor->prediction(
            MLDictionaryFeatureProvider({{"audio_signal", audio}, {"audio_length", length}}), options);
        const auto encoded = models.encoder->prediction(*mel, options);
        const auto output = encoded->featureValue("encoder")->multiArrayValue();
        const auto frames =
            static_cast<std::int64_t>(encoded->featureValue("encoder_length")->multiArrayValue()->value(0));
        sonvex::TdtDecoderState decoderState(2);
        sonvex::TdtDecodeOptions decodeOptions;
        decodeOptions.isLastChunk = true;
        decodeOptions.vocabulary = &models.vocabulary;
        const auto hypothesis =
            decoder.decodeWithTimings(output, frames, 188, *models.decoder, *models.joint, decoderState, decodeOptions);
        benchmark::DoNotOptimize(hypothesis.ySequence.data());
    }
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()) * windowSeconds,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ManagerTranscribeWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePredictionsAndDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
