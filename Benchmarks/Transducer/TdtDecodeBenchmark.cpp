// Decoding one 15 s window of tone speech with the greedy token-and-duration
// decoder over the v3 tone set, beside the same number of bare model
// predictions: the joint calls and the prediction-network calls the decode
// made, on the same inputs and output backings. The decoder's own work is
// the decode row less the two bare rows. The limit is one joint call per
// frame plus one prediction call per token.
//
// The decode reads the encoder output as the recogniser hands it over: the
// encoder runs (untimed) right before every decode, writing its output
// time-major as the recogniser has it do, so the output and the caches are
// as the encoder leaves them, not as the previous decode did.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Transducer/AsrModels.hpp"
#include "SonvexAudio/Transducer/EncoderFrameView.hpp"
#include "SonvexAudio/Transducer/EncoderStepArrays.hpp"
#include "SonvexAudio/Transducer/TdtDecoder.hpp"
#include "SonvexAudio/Transducer/TimeMajorEncoderOutput.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::TransducerModelSet;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

constexpr std::int64_t encoderWidth = 1024;

struct Window {
    sonvex::AsrModels models;
    // The encoder's inputs, to run it again before a timed decode.
    std::shared_ptr<MLDictionaryFeatureProvider> encoderInput;
    // The output as the encoder makes it (channels-first) and as the
    // recogniser has it written (time-major).
    std::shared_ptr<MLMultiArray> channelsFirstOutput;
    std::shared_ptr<MLMultiArray> encoderOutput;
    std::int64_t frames = 0;
    std::size_t tokens = 0;
};

// The encoder output as a recogniser hands it to the decoder.
std::shared_ptr<MLMultiArray> runEncoder(const Window& w) {
    const auto options = sonvex::withTimeMajorEncoderOutput({}, *w.models.encoder, encoderWidth);
    return w.models.encoder->prediction(*w.encoderInput, options)->featureValue("encoder")->multiArrayValue();
}

// The v3 set and the encoder output of a window full of tone speech: the
// set's tone tokens over and over, up to 15 s.
const Window& window() {
    static const Window built = [] {
        Window made;
        const fs::path folder = fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / "parakeet-tdt-0.6b-v3";
        made.models = sonvex::AsrModels::loadLocal(folder, sonvex::AsrModelVersion::v3, std::nullopt);
        const auto& vocabulary = TransducerModelSet::toneVocabulary(TransducerModelSet::Version::v3);
        // Each token takes three frames: with the leading and trailing
        // silence 58 fill 182 of the window's 188 frames.
        const auto pieces = TransducerModelSet::cyclingTonePieces(TransducerModelSet::Version::v3, 58);
        korvane::tone::ToneSpeechOptions options;
        options.totalSamples = 240000;
        const auto utterance = korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces, options);
        made.tokens = utterance.truth.size();
        auto audio = MLMultiArray::make({1, 240000}, MLMultiArrayDataType::float32);
        std::copy(utterance.samples.begin(), utterance.samples.end(), audio->data<float>());
        auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        length->data<std::int32_t>()[0] = 240000;
        const auto mel = made.models.preprocessor->prediction(
            MLDictionaryFeatureProvider({{"audio_signal", audio}, {"audio_length", length}}));
        made.encoderInput = std::make_shared<MLDictionaryFeatureProvider>(MLDictionaryFeatureProvider::Dictionary{
            {"mel", mel->featureValue("mel")->multiArrayValue()},
            {"mel_length", mel->featureValue("mel_length")->multiArrayValue()}});
        const auto encoded = made.models.encoder->prediction(*made.encoderInput);
        made.channelsFirstOutput = encoded->featureValue("encoder")->multiArrayValue();
        made.frames = static_cast<std::int64_t>(encoded->featureValue("encoder_length")->multiArrayValue()->value(0));
        made.encoderOutput = runEncoder(made);
        return made;
    }();
    return built;
}

sonvex::TdtDecodeCounts decodeOnce(const Window& w, const std::shared_ptr<MLMultiArray>& encoderOutput, bool english) {
    const sonvex::TdtDecoderV3 decoder{sonvex::ASRConfig()};
    sonvex::TdtDecoderState state(2);
    sonvex::TdtDecodeCounts counts;
    sonvex::TdtDecodeOptions options;
    options.isLastChunk = true;
    options.counts = &counts;
    options.vocabulary = &w.models.vocabulary;
    if (english) options.language = sonvex::Language::english;
    auto hypothesis = decoder.decodeWithTimings(encoderOutput, w.frames, w.frames, *w.models.decoder, *w.models.joint,
                                                state, options);
    if (hypothesis.ySequence.size() != w.tokens) throw std::runtime_error("the window did not decode to its tokens");
    return counts;
}

// range(0): 1 with a language (top-K read and filtered), 0 without.
void BM_DecodeWindow(benchmark::State& state) {
    const Window& w = window();
    const bool english = state.range(0) != 0;
    sonvex::TdtDecodeCounts counts;
    for (auto _ : state) {
        state.PauseTiming();
        const auto encoderOutput = runEncoder(w);
        state.ResumeTiming();
        counts = decodeOnce(w, encoderOutput, english);
    }
    state.counters["jointCalls"] = static_cast<double>(counts.jointCalls);
    state.counters["predictionCalls"] = static_cast<double>(counts.predictionCalls);
    state.counters["frames"] = static_cast<double>(w.frames);
    state.counters["tokens"] = static_cast<double>(w.tokens);
}

// The decode's joint calls, bare: the inputs as the decoder hands them over
// (each frame in place in the time-major output, and a contiguous
// projection) and the same backings, nothing else.
void BM_BareJointCalls(benchmark::State& state) {
    const Window& w = window();
    const auto counts = decodeOnce(w, w.encoderOutput, state.range(0) != 0);
    const sonvex::EncoderFrameView view(w.encoderOutput, w.frames, encoderWidth);
    sonvex::EncoderStepArrays frames(view);
    for (std::int64_t frame = 0; frame < view.count(); ++frame) (void)frames.at(frame);
    const sonvex::TdtStepBuffers buffers(encoderWidth);
    const auto projection = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    for (auto _ : state) {
        for (std::int64_t call = 0; call < counts.jointCalls; ++call) {
            const sonvex::ReusableJointInputProvider input(frames.at(call % view.count()), projection);
            auto result = w.models.joint->prediction(input, buffers.jointOptions);
            benchmark::DoNotOptimize(result.get());
        }
    }
    state.counters["calls"] = static_cast<double>(counts.jointCalls);
}

// The decode's prediction-network calls, bare: the state's arrays as inputs
// and output backings.
void BM_BarePredictionCalls(benchmark::State& state) {
    const Window& w = window();
    const auto counts = decodeOnce(w, w.encoderOutput, false);
    sonvex::TdtStepBuffers buffers(encoderWidth);
    sonvex::TdtDecoderState decoderState(2);
    platform::ml::MLPredictionOptions options;
    options.setOutputBackings({{"h_out", decoderState.hiddenState}, {"c_out", decoderState.cellState}});
    for (auto _ : state) {
        for (std::int64_t call = 0; call < counts.predictionCalls; ++call) {
            const MLDictionaryFeatureProvider input({{"targets", buffers.targets},
                                                     {"target_length", buffers.targetLength},
                                                     {"h_in", decoderState.hiddenState},
                                                     {"c_in", decoderState.cellState}});
            auto result = w.models.decoder->prediction(input, options);
            benchmark::DoNotOptimize(result.get());
        }
    }
    state.counters["calls"] = static_cast<double>(counts.predictionCalls);
}

// The decode's frame reads alone: per joint call, the encoder frame as the
// joint's input reads it into the model's own storage. range(0) 0: straight
// from a channels-first output across its time stride; 1: from a
// channels-first output through the window's encoder step arrays (a
// time-major copy made 16 frames at a time, then one contiguous run per
// frame); 2: in place from the time-major output the recogniser has the
// encoder write.
void BM_FrameReads(benchmark::State& state) {
    const Window& w = window();
    const auto counts = decodeOnce(w, w.encoderOutput, false);
    const auto& output = state.range(0) == 2 ? w.encoderOutput : w.channelsFirstOutput;
    const sonvex::EncoderFrameView view(output, w.frames, encoderWidth);
    std::vector<float> storage(encoderWidth);
    for (auto _ : state) {
        if (state.range(0) == 0) {
            for (std::int64_t call = 0; call < counts.jointCalls; ++call)
                view.frameInPlace(call % view.count())->copyToFloat32(storage.data());
        } else {
            sonvex::EncoderStepArrays frames(view);
            for (std::int64_t call = 0; call < counts.jointCalls; ++call)
                frames.at(call % view.count())->copyToFloat32(storage.data());
        }
        benchmark::DoNotOptimize(storage.data());
    }
    state.counters["calls"] = static_cast<double>(counts.jointCalls);
}

// The decode and its bare calls in turns within each iteration (the encoder
// run before the decode untimed), so a load that comes and goes on the
// machine weighs on both sides alike: "overheadPercent" is the decode's time
// beyond the bare joint and prediction calls, over the bare calls.
void BM_DecodeOverhead(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const Window& w = window();
    const bool english = state.range(0) != 0;
    const sonvex::EncoderFrameView view(w.encoderOutput, w.frames, encoderWidth);
    sonvex::EncoderStepArrays frames(view);
    for (std::int64_t frame = 0; frame < view.count(); ++frame) (void)frames.at(frame);
    const sonvex::TdtStepBuffers buffers(encoderWidth);
    const auto projection = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    sonvex::TdtDecoderState decoderState(2);
    platform::ml::MLPredictionOptions predictionOptions;
    predictionOptions.setOutputBackings({{"h_out", decoderState.hiddenState}, {"c_out", decoderState.cellState}});
    Clock::duration decoding{};
    Clock::duration bare{};
    for (auto _ : state) {
        state.PauseTiming();
        const auto encoderOutput = runEncoder(w);
        state.ResumeTiming();
        const auto start = Clock::now();
        const auto counts = decodeOnce(w, encoderOutput, english);
        const auto decoded = Clock::now();
        for (std::int64_t call = 0; call < counts.jointCalls; ++call) {
            const sonvex::ReusableJointInputProvider input(frames.at(call % view.count()), projection);
            benchmark::DoNotOptimize(w.models.joint->prediction(input, buffers.jointOptions).get());
        }
        for (std::int64_t call = 0; call < counts.predictionCalls; ++call) {
            const MLDictionaryFeatureProvider input({{"targets", buffers.targets},
                                                     {"target_length", buffers.targetLength},
                                                     {"h_in", decoderState.hiddenState},
                                                     {"c_in", decoderState.cellState}});
            benchmark::DoNotOptimize(w.models.decoder->prediction(input, predictionOptions).get());
        }
        decoding += decoded - start;
        bare += Clock::now() - decoded;
    }
    const double decodeSeconds = std::chrono::duration<double>(decoding).count();
    const double bareSeconds = std::chrono::duration<double>(bare).count();
    state.counters["decodeMs"] = 1000 * decodeSeconds / static_cast<double>(state.iterations());
    state.counters["bareMs"] = 1000 * bareSeconds / static_cast<double>(state.iterations());
    state.counters["overheadPercent"] = 100 * (decodeSeconds - bareSeconds) / bareSeconds;
}

// The encoder's prediction alone, writing its output as the model makes it
// (0) and time-major (1): what the time-major layout costs where it is made.
void BM_EncoderPrediction(benchmark::State& state) {
    const Window& w = window();
    for (auto _ : state) {
        const auto output =
            state.range(0) == 0
                ? w.models.encoder->prediction(*w.encoderInput)->featureValue("encoder")->multiArrayValue()
                : runEncoder(w);
        benchmark::DoNotOptimize(output.get());
    }
}

}  // namespace

BENCHMARK(BM_FrameReads)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareJointCalls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePredictionCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOverhead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderPrediction)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
