// Paraformer and SenseVoice on 30 s of tone speech (the sets' whole
// vocabularies over and over). Each family's transcribe row sits beside a
// row of the bare model predictions the transcription makes, on the same
// inputs: the difference is the host's work (feature copies, CIF, output
// reading, decoding). Paraformer's timestamp step sits beside its decoder
// prediction. The limit: host work under a tenth of the predictions.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/OtherRecognition/ParaformerCif.hpp"
#include "SonvexAudio/OtherRecognition/ParaformerManager.hpp"
#include "SonvexAudio/OtherRecognition/SenseVoiceManager.hpp"
#include "Tools/StackedFeatureModels/ParaformerModelSet.hpp"
#include "Tools/StackedFeatureModels/SenseVoiceModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

// 30 s at 16000 samples a second, 480000 samples; it sizes both the synthesised audio and the
// waveform arrays the two cases copy that audio into.
constexpr std::int64_t thirtySeconds = 30 * 16000;

// KORVANE_STACKED_FEATURE_MODELS_ROOT must be defined at build time; each model set is a folder of
// that name under it.
fs::path folder(const char* name) { return fs::path(KORVANE_STACKED_FEATURE_MODELS_ROOT) / name; }

// The vocabulary's spoken pieces in turn, as many as fit in 30 s.
std::vector<float> speech(const korvane::tone::ToneVocabulary& vocabulary) {
    korvane::tone::ToneSpeechOptions options;
    options.gapFrames = 2;
    // The waveform copies in paraformer() and senseVoice() read exactly thirtySeconds samples from
    // the returned audio, so the synthesised result must reach this length.
    options.totalSamples = thirtySeconds;
    // Four 80 ms frames a token, less the edges.
    const std::size_t count = static_cast<std::size_t>(thirtySeconds / (4 * 1280)) - 2;
    std::vector<std::string> pieces;
    for (std::size_t index = 0; index < count; ++index)
        pieces.push_back(vocabulary.tokens()[index % vocabulary.size()].piece);
    return korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces, options).samples;
}

// A one-element int32 array, the form the models take lengths and token counts in.
std::shared_ptr<MLMultiArray> int32Scalar(std::int32_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// The Paraformer manager and every model input its transcription makes.
struct ParaformerCase {
    // The manager owns the loaded models; the bare-prediction benchmarks reach them through
    // models() and so time the very same model objects that transcribe uses.
    std::unique_ptr<sonvex::ParaformerManager> manager;
    std::vector<float> audio;
    // The inputs are kept as dictionaries, so a timed iteration only wraps them in a provider and
    // builds no arrays.
    MLDictionaryFeatureProvider::Dictionary preprocessorInput, encoderInput, cifInput, decoderInput;
    std::shared_ptr<MLMultiArray> logits;
    std::int64_t tokens = 0;
    // logits, tokens and alphas are the decoder's output, the fired-token count and the CIF
    // weights: exactly what buildTimestamps is fed, so its benchmark times timestamps alone.
    std::vector<float> alphas;
};

const ParaformerCase& paraformer() {
    // A function-local static is built once, on first use, and shared by all four Paraformer
    // benchmarks; if the lambda throws, the next call tries the build again.
    static const ParaformerCase built = [] {
        ParaformerCase made;
        made.manager = std::make_unique<sonvex::ParaformerManager>(
            sonvex::ParaformerModels::load(folder("paraformer-large-zh"), sonvex::ParaformerPrecision::fp16));
        made.audio = speech(korvane::tools::ParaformerModelSet::toneVocabulary());
        auto& manager = *made.manager;
        auto waveform = MLMultiArray::make({1, thirtySeconds}, MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < thirtySeconds; ++i)
            waveform->data<float>()[i] = made.audio[static_cast<std::size_t>(i)] * 32768.0f;
        made.preprocessorInput = {{"waveform", waveform}};
        const auto features = manager.runPreprocessor(made.audio);
        // Dimension 1 of the features is the frame count; each frame holds 560 values.
        const std::int64_t frames = features->shape()[1];
        const std::int64_t bucket = sonvex::ParaformerConfig::pickEncoderBucket(frames);
        auto speechInput = MLMultiArray::make({1, bucket, 560}, MLMultiArrayDataType::float32);
        // Only frames × 560 values are copied into the bucket-sized array; speech_lengths carries
        // the true frame count.
        std::copy_n(features->data<float>(), frames * 560, speechInput->data<float>());
        made.encoderInput = {{"speech", speechInput},
                             {"speech_lengths", int32Scalar(static_cast<std::int32_t>(frames))}};
        // The encoder output serves twice: as the bare CIF model's input and as the source of the
        // hidden rows below.
        const auto encoded = manager.runEncoder(*features, frames, bucket);
        made.cifInput = {{"enc_out", encoded}};
        made.alphas = manager.runCifAlphas(encoded, frames);
        const auto hidden = sonvex::encoderFrameRows(*encoded, frames, 512);
        // Integrate-and-fire turns the per-frame alphas into one 512-wide embedding per fired
        // token, so its row count is the token count.
        const auto embeddings = sonvex::cifIntegrateAndFire(hidden, made.alphas);
        made.tokens = static_cast<std::int64_t>(embeddings.rows());
        made.logits = manager.runDecoder(hidden, frames, embeddings, made.tokens);
        auto enc = MLMultiArray::make({1, 512, 512}, MLMultiArrayDataType::float32);
        std::copy_n(hidden.view().values().data(), frames * 512, enc->data<float>());
        auto ac = MLMultiArray::make({1, 128, 512}, MLMultiArrayDataType::float32);
        // The decoder inputs have fixed shapes of 512 frames and 128 tokens; these copies stay in
        // bounds only while frames ≤ 512 and tokens ≤ 128.
        std::copy_n(embeddings.view().values().data(), made.tokens * 512, ac->data<float>());
        made.decoderInput = {{"enc", enc},
                             {"elen", int32Scalar(static_cast<std::int32_t>(frames))},
                             {"ac", ac},
                             {"tn", int32Scalar(static_cast<std::int32_t>(made.tokens))}};
        // With 91 pieces spoken, fewer than 90 fired tokens means the speech was not recognised,
        // and the timings would not reflect a real transcription.
        if (made.tokens < 90) throw std::runtime_error("the 30 s of speech did not fire its tokens");
        return made;
    }();
    return built;
}

void paraformerTranscribe(benchmark::State& state) {
    const auto& c = paraformer();
    // The full pipeline; its time less paraformerBarePredictions' is the host's share.
    for (auto _ : state) benchmark::DoNotOptimize(c.manager->transcribe(c.audio));
}

void paraformerBarePredictions(benchmark::State& state) {
    const auto& c = paraformer();
    const auto& models = c.manager->models();
    for (auto _ : state) {
        // The four predictions in pipeline order, on the inputs the pipeline itself produced.
        benchmark::DoNotOptimize(models.preprocessor->prediction(MLDictionaryFeatureProvider(c.preprocessorInput)));
        benchmark::DoNotOptimize(models.encoder->prediction(MLDictionaryFeatureProvider(c.encoderInput)));
        benchmark::DoNotOptimize(models.cifAlphas->prediction(MLDictionaryFeatureProvider(c.cifInput)));
        benchmark::DoNotOptimize(models.decoder->prediction(MLDictionaryFeatureProvider(c.decoderInput)));
    }
}

void paraformerTimestamps(benchmark::State& state) {
    const auto& c = paraformer();
    // Reuses the stored decoder output, so no model prediction runs here.
    for (auto _ : state) benchmark::DoNotOptimize(c.manager->buildTimestamps(*c.logits, c.tokens, c.alphas, c.audio));
}

void paraformerDecoderPrediction(benchmark::State& state) {
    const auto& c = paraformer();
    // The decoder prediction alone, the reference against which the timestamp step is set.
    for (auto _ : state)
        benchmark::DoNotOptimize(c.manager->models().decoder->prediction(MLDictionaryFeatureProvider(c.decoderInput)));
}

struct SenseVoiceCase {
    std::unique_ptr<sonvex::SenseVoiceManager> manager;
    std::vector<float> audio;
    MLDictionaryFeatureProvider::Dictionary preprocessorInput, encoderInput;
};

const SenseVoiceCase& senseVoice() {
    static const SenseVoiceCase built = [] {
        SenseVoiceCase made;
        made.manager = std::make_unique<sonvex::SenseVoiceManager>(
            sonvex::SenseVoiceModels::load(folder("sensevoice-small"), sonvex::SenseVoiceEncoderPrecision::fp16));
        made.audio = speech(korvane::tools::SenseVoiceModelSet::toneVocabulary());
        auto waveform = MLMultiArray::make({1, thirtySeconds}, MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < thirtySeconds; ++i)
            waveform->data<float>()[i] = made.audio[static_cast<std::size_t>(i)] * 32768.0f;
        made.preprocessorInput = {{"waveform", waveform}};
        const auto features = made.manager->runPreprocessor(made.audio);
        const std::int64_t frames = features->shape()[1];
        auto speechInput =
            MLMultiArray::make({1, sonvex::SenseVoiceConfig::pickBucket(frames), 560}, MLMultiArrayDataType::float32);
        std::copy_n(features->data<float>(), frames * 560, speechInput->data<float>());
        made.encoderInput = {{"speech", speechInput},
                             {"speech_lengths", int32Scalar(static_cast<std::int32_t>(frames))},
                             {"language", int32Scalar(0)},
                             {"textnorm", int32Scalar(15)}};
        // A transcription with fewer than 200 in its result means the model did not hear the tone
        // speech, so the case is refused before any timing.
        if (made.manager->transcribe(made.audio).size() < 200) throw std::runtime_error("the speech was not heard");
        return made;
    }();
    return built;
}

void senseVoiceTranscribe(benchmark::State& state) {
    const auto& c = senseVoice();
    // transcribeDetailed is timed here rather than transcribe, against the two bare predictions
    // below.
    for (auto _ : state) benchmark::DoNotOptimize(c.manager->transcribeDetailed(c.audio));
}

void senseVoiceBarePredictions(benchmark::State& state) {
    const auto& c = senseVoice();
    const auto& models = c.manager->models();
    for (auto _ : state) {
        benchmark::DoNotOptimize(models.preprocessor->prediction(MLDictionaryFeatureProvider(c.preprocessorInput)));
        // SenseVoice has only these two model calls, so everything else transcribeDetailed does
        // counts as host work.
        benchmark::DoNotOptimize(models.encoder->prediction(MLDictionaryFeatureProvider(c.encoderInput)));
    }
}

BENCHMARK(paraformerTranscribe)->Unit(benchmark::kMillisecond);
BENCHMARK(paraformerBarePredictions)->Unit(benchmark::kMillisecond);
BENCHMARK(paraformerTimestamps)->Unit(benchmark::kMillisecond);
BENCHMARK(paraformerDecoderPrediction)->Unit(benchmark::kMillisecond);
BENCHMARK(senseVoiceTranscribe)->Unit(benchmark::kMillisecond);
BENCHMARK(senseVoiceBarePredictions)->Unit(benchmark::kMillisecond);

}  // namespace
// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
