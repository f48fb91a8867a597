// A minute of tone speech streamed in 100 ms buffers through the unified
// streaming recogniser at each latency. "ms_per_audio_s" is the processing
// time per second of audio and "rtf" the same as a real-time factor. Beside
// each: the same model predictions run bare (their inputs made beforehand,
// so only the runtime is timed; decoder states handed on from call to call,
// as in the stream; "stream_predictions", the recogniser's model calls, must
// equal the recorded "predictions"), "own_share" = (stream - bare) / bare, the
// recogniser's own time (buffers, windows, the normalised mel front end,
// array fills, text) over model time, and "encoder_work" = encoder frames
// run / frames of audio, the cost of encoding the 70 left frames again in
// every window. "own_share_cpu" is the same share in processor time, for a
// busy machine. Each round also runs the front end alone over the same
// windows, as the recogniser does: "front_end_ms_per_audio_s" (processor
// time) and "own_share_without_front_end" = (stream - bare - front end) /
// bare in processor time, the share of buffers, windows, array fills and
// text alone. The front end per audio second is also timed on its own: the
// mel alone, and with the per-band normalisation. Beside the 2080 ms stream,
// the offline recogniser transcribes the same minute in 15 s windows
// overlapping by 2 s, with the same counters ("encoder_work" counts its
// overlap encoded twice).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "Benchmarks/StreamingRecognition/RecordedPredictions.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingUnifiedAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedBatchLayout.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedFeatureProviders.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedStreamingWindower.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/UnifiedModels/UnifiedModelSet.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::tools::UnifiedModelSet;
using platform::ml::MLFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using sonvex::UnifiedConfig;
using sonvex::UnifiedModelFamily;

constexpr double audioSeconds = 60.0;
const fs::path root = KORVANE_UNIFIED_MODELS_ROOT;
const UnifiedModelFamily family = UnifiedModelFamily::parakeetEnglish();

// A minute of speech over the set's tokens, in words of three with pauses.
const std::vector<float>& speech() {
    static const std::vector<float> samples = [] {
        const auto& tokens = UnifiedModelSet::jointVocabulary().tokens();
        std::vector<std::vector<int>> words;
        std::size_t next = 0;
        for (int word = 0; word < 55; ++word) {
            std::vector<int> slots;
            for (int index = 0; index < 3; ++index) slots.push_back(tokens[(next++ * 7) % tokens.size()].slot);
            words.push_back(slots);
        }
        korvane::tone::ToneSpeechOptions options;
        options.wordPause = 0.25;
        options.startOffset = 217;
        options.totalSamples = static_cast<std::int64_t>(audioSeconds * 16000);
        return korvane::tone::ToneSynthesiser::speakWords(words, options).samples;
    }();
    return samples;
}

UnifiedConfig configOf(std::int64_t latencyMs) {
    switch (latencyMs) {
        case 1120:
            return UnifiedConfig::live(family, 7, 7);
        case 320:
            return UnifiedConfig::live(family, 2, 2);
        case 640:
            return UnifiedConfig::live(family, 7, 1);
        default:
            return UnifiedConfig::live(family, 13, 13);
    }
}

using korvane::bench::cpuSeconds;

// The recorded predictions and the encoder frames they ran.
struct Recording : korvane::bench::RecordedPredictions {
    std::int64_t encodedFrames = 0;
    // The windows the front end ran on: first and end sample.
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
};

// Processor time of the front end over the recorded windows, each in a
// block of `blockSamples` (zero-padded), carried from window to window
// when `streaming`.
double frontEndSeconds(const Recording& recording, std::int64_t blockSamples, bool streaming) {
    sonvex::UnifiedMelExtractor extractor(128, blockSamples);
    const auto& samples = speech();
    std::vector<float> block(static_cast<std::size_t>(blockSamples));
    const double start = cpuSeconds();
    for (const auto& [first, end] : recording.windows) {
        std::copy(samples.begin() + first, samples.begin() + end, block.begin());
        std::fill(block.begin() + (end - first), block.end(), 0.0f);
        benchmark::DoNotOptimize(streaming ? extractor.extract(block, end - first, first)
                                           : extractor.extract(block, end - first));
    }
    return cpuSeconds() - start;
}
using korvane::bench::int32Array;

std::shared_ptr<MLMultiArray> zeroState(const UnifiedConfig& config) {
    auto state = MLMultiArray::make({config.decoderLayers, 1, config.decoderHidden}, MLMultiArrayDataType::float32);
    std::fill_n(state->data<float>(), state->count(), 0.0f);
    return state;
}

// The recogniser's predictions over the speech, made the plain way: the
// same windows, the encoder on each, greedy decoding of the new frames.
Recording record(const UnifiedConfig& config) {
    const fs::path folder = root / sonvex::folderName(family.repo());
    const std::shared_ptr<const MLModel> encoder = MLModel::load(
        folder / family.streamingEncoderFile(sonvex::UnifiedEncoderPrecision::int8, config.contextSuffix()));
    const std::shared_ptr<const MLModel> decoder = MLModel::load(folder / family.decoderFile());
    const std::shared_ptr<const MLModel> joint = MLModel::load(folder / family.jointDecisionFile());
    Recording recording;
    sonvex::UnifiedMelExtractor extractor(128, config.windowSamples());
    sonvex::UnifiedStreamingWindower windower{config};
    const auto& samples = speech();
    auto h = zeroState(config);
    auto c = zeroState(config);
    std::int32_t last = config.blank();
    const auto step = [&](std::int32_t token, const std::shared_ptr<MLMultiArray>& hIn,
                          const std::shared_ptr<MLMultiArray>& cIn) {
        return recording.predict(decoder, std::make_shared<sonvex::UnifiedDecoderFeatureProvider>(
                                              hIn, cIn, int32Array({1, 1}, token), int32Array({1}, 1)));
    };
    // The buffered amounts the stream sees: 100 ms more each time, then
    // all of it once more as the end.
    const auto total = static_cast<std::int64_t>(samples.size());
    for (std::int64_t available = 1600;; available += 1600) {
        const bool isFinal = available >= total + 1600;
        available = std::min(available, total);
        while (const auto window = windower.nextWindow(available, isFinal)) {
            std::vector<float> block(static_cast<std::size_t>(config.windowSamples()), 0.0f);
            std::copy(samples.begin() + window->startSample, samples.begin() + window->endSample, block.begin());
            auto [mel, length] = extractor.extract(block, window->endSample - window->startSample);
            recording.windows.emplace_back(window->startSample, window->endSample);
            const auto output = recording.predict(
                encoder, std::make_shared<sonvex::UnifiedEncoderFeatureProvider>(mel, length, nullptr));
            const auto encoded = output->featureValue("encoder")->multiArrayValue();
            const auto valid =
                static_cast<std::int64_t>(output->featureValue("encoder_length")->multiArrayValue()->value(0));
            recording.encodedFrames += valid;
            const std::int64_t end = valid - window->heldBackFrames;
            const std::int64_t first = std::max<std::int64_t>(windower.decodedFrames - window->startFrame, 0);
            if (first >= end) continue;
            windower.decodedFrames = window->startFrame + end;
            auto out = step(last, h, c);
            auto prediction = out->featureValue("decoder")->multiArrayValue();
            auto afterH = out->featureValue("h_out")->multiArrayValue();
            auto afterC = out->featureValue("c_out")->multiArrayValue();
            for (std::int64_t t = first; t < end; ++t) {
                const auto frame = sonvex::StreamingModelArrays::frameColumn(*encoded, t, "encoder");
                for (std::int64_t symbol = 0; symbol < config.maxSymbolsPerFrame; ++symbol) {
                    const auto decision = recording.predict(
                        joint, std::make_shared<sonvex::UnifiedJointDecisionFeatureProvider>(frame, prediction));
                    const auto token =
                        static_cast<std::int32_t>(decision->featureValue("token_id")->multiArrayValue()->value(0));
                    if (token == config.blank()) break;
                    h = afterH;
                    c = afterC;
                    out = step(token, afterH, afterC);
                    prediction = out->featureValue("decoder")->multiArrayValue();
                    afterH = out->featureValue("h_out")->multiArrayValue();
                    afterC = out->featureValue("c_out")->multiArrayValue();
                    last = token;
                }
            }
        }
        if (isFinal) break;
    }
    return recording;
}

void stream(sonvex::StreamingUnifiedAsrManager& manager, const std::vector<float>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        const std::size_t count = std::min<std::size_t>(1600, samples.size() - at);
        manager.appendAudio(platform::PCMBuffer::mono(std::span(samples).subspan(at, count), 16000.0));
        manager.processBufferedAudio();
    }
    benchmark::DoNotOptimize(manager.finish());
}

void BM_UnifiedStream(benchmark::State& state) {
    const UnifiedConfig config = configOf(state.range(0));
    const Recording recording = record(config);
    sonvex::StreamingUnifiedAsrManager manager(std::nullopt, config, sonvex::UnifiedEncoderPrecision::int8);
    manager.loadModels(root / sonvex::folderName(family.repo()));
    if (!korvane::bench::sameCalls(state, recording, [&] { stream(manager, speech()); })) return;
    double streamSeconds = 0.0, bareSeconds = 0.0, streamCpu = 0.0, bareCpu = 0.0, frontEndCpu = 0.0;
    for (auto _ : state) {
        manager.reset();
        double cpu = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        stream(manager, speech());
        streamSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        streamCpu += cpuSeconds() - cpu;
        cpu = cpuSeconds();
        bareSeconds += recording.replaySeconds();
        bareCpu += cpuSeconds() - cpu;
        frontEndCpu += frontEndSeconds(recording, config.windowSamples(), true);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ms_per_audio_s"] = streamSeconds / iterations / audioSeconds * 1000.0;
    state.counters["rtf"] = streamSeconds / iterations / audioSeconds;
    state.counters["bare_ms_per_audio_s"] = bareSeconds / iterations / audioSeconds * 1000.0;
    state.counters["own_share"] = (streamSeconds - bareSeconds) / bareSeconds;
    state.counters["own_share_cpu"] = (streamCpu - bareCpu) / bareCpu;
    state.counters["front_end_ms_per_audio_s"] = frontEndCpu / iterations / audioSeconds * 1000.0;
    state.counters["own_share_without_front_end"] = (streamCpu - bareCpu - frontEndCpu) / bareCpu;
    state.counters["predictions"] = static_cast<double>(recording.calls.size());
    state.counters["encoder_work"] = static_cast<double>(recording.encodedFrames) /
                                     (audioSeconds * 16000.0 / static_cast<double>(config.frameSamples));
}

// The offline recogniser's predictions over the speech, made the plain
// way: each window's 15 s block encoded once and decoded from a blank state.
Recording recordOffline(const UnifiedConfig& config) {
    const fs::path folder = root / sonvex::folderName(family.repo());
    const std::shared_ptr<const MLModel> encoder =
        MLModel::load(folder / family.offlineEncoderFile(sonvex::UnifiedEncoderPrecision::int8));
    const std::shared_ptr<const MLModel> decoder = MLModel::load(folder / family.decoderFile());
    const std::shared_ptr<const MLModel> joint = MLModel::load(folder / family.jointDecisionFile());
    const sonvex::UnifiedBatchLayout layout{config};
    sonvex::UnifiedMelExtractor extractor(128, layout.blockSamples());
    Recording recording;
    const auto& samples = speech();
    const auto total = static_cast<std::int64_t>(samples.size());
    for (const std::int64_t start : layout.windowStarts(total)) {
        const std::int64_t end = std::min(start + layout.windowSamples(), total);
        std::vector<float> block(static_cast<std::size_t>(layout.blockSamples()), 0.0f);
        std::copy(samples.begin() + start, samples.begin() + end, block.begin());
        auto [mel, length] = extractor.extract(block, end - start);
        recording.windows.emplace_back(start, end);
        const auto output =
            recording.predict(encoder, std::make_shared<sonvex::UnifiedEncoderFeatureProvider>(mel, length, nullptr));
        const auto encoded = output->featureValue("encoder")->multiArrayValue();
        const auto valid =
            static_cast<std::int64_t>(output->featureValue("encoder_length")->multiArrayValue()->value(0));
        recording.encodedFrames += valid;
        std::int32_t last = config.blank();
        auto out = recording.predict(
            decoder, std::make_shared<sonvex::UnifiedDecoderFeatureProvider>(
                         zeroState(config), zeroState(config), int32Array({1, 1}, last), int32Array({1}, 1)));
        for (std::int64_t t = 0; t < valid; ++t) {
            const auto frame = sonvex::StreamingModelArrays::frameColumn(*encoded, t, "encoder");
            for (std::int64_t symbol = 0; symbol < config.maxSymbolsPerFrame; ++symbol) {
                const auto decision =
                    recording.predict(joint, std::make_shared<sonvex::UnifiedJointDecisionFeatureProvider>(
                                                 frame, out->featureValue("decoder")->multiArrayValue()));
                const auto token =
                    static_cast<std::int32_t>(decision->featureValue("token_id")->multiArrayValue()->value(0));
                if (token == config.blank()) break;
                last = token;
                out = recording.predict(decoder, std::make_shared<sonvex::UnifiedDecoderFeatureProvider>(
                                                     out->featureValue("h_out")->multiArrayValue(),
                                                     out->featureValue("c_out")->multiArrayValue(),
                                                     int32Array({1, 1}, last), int32Array({1}, 1)));
            }
        }
    }
    return recording;
}

void BM_UnifiedOffline(benchmark::State& state) {
    const UnifiedConfig config = configOf(2080);
    const Recording recording = recordOffline(config);
    sonvex::UnifiedAsrManager manager(std::nullopt, config, sonvex::UnifiedEncoderPrecision::int8);
    manager.loadModels(root / sonvex::folderName(family.repo()));
    if (!korvane::bench::sameCalls(state, recording, [&] { benchmark::DoNotOptimize(manager.transcribe(speech())); }))
        return;
    const sonvex::UnifiedBatchLayout layout{config};
    double seconds = 0.0, bareSeconds = 0.0, cpu = 0.0, bareCpu = 0.0, frontEndCpu = 0.0;
    for (auto _ : state) {
        double mark = cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(manager.transcribe(speech()));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += cpuSeconds() - mark;
        mark = cpuSeconds();
        bareSeconds += recording.replaySeconds();
        bareCpu += cpuSeconds() - mark;
        frontEndCpu += frontEndSeconds(recording, layout.blockSamples(), false);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ms_per_audio_s"] = seconds / iterations / audioSeconds * 1000.0;
    state.counters["rtf"] = seconds / iterations / audioSeconds;
    state.counters["bare_ms_per_audio_s"] = bareSeconds / iterations / audioSeconds * 1000.0;
    state.counters["own_share"] = (seconds - bareSeconds) / bareSeconds;
    state.counters["own_share_cpu"] = (cpu - bareCpu) / bareCpu;
    state.counters["front_end_ms_per_audio_s"] = frontEndCpu / iterations / audioSeconds * 1000.0;
    state.counters["own_share_without_front_end"] = (cpu - bareCpu - frontEndCpu) / bareCpu;
    state.counters["predictions"] = static_cast<double>(recording.calls.size());
    state.counters["encoder_work"] = static_cast<double>(recording.encodedFrames) /
                                     (audioSeconds * 16000.0 / static_cast<double>(config.frameSamples));
}

// The front end over the 2080 ms windows (one per 1.04 s of audio): the mel
// alone (range 0) and with the normalisation into the encoder's array (1),
// in processor time.
void BM_UnifiedFrontEnd(benchmark::State& state) {
    const UnifiedConfig config = configOf(2080);
    const auto window = static_cast<std::size_t>(config.windowSamples());
    const auto shift = static_cast<std::size_t>(config.chunkSamples());
    sonvex::UnifiedMelExtractor extractor(128, config.windowSamples());
    sonvex::AudioMelSpectrogram::Settings settings;
    settings.windowPeriodic = false;
    sonvex::AudioMelSpectrogram mel(settings);
    const auto& samples = speech();
    double seconds = 0.0;
    for (auto _ : state) {
        const double start = cpuSeconds();
        for (std::size_t at = 0; at + window <= samples.size(); at += shift) {
            const auto block = std::span(samples).subspan(at, window);
            if (state.range(0) == 0) {
                benchmark::DoNotOptimize(
                    mel.computeFlatTransposed(block, 0.0f, sonvex::AudioMelSpectrogram::PaddingMode::center, 769));
            } else {
                benchmark::DoNotOptimize(extractor.extract(block, static_cast<std::int64_t>(window)));
            }
        }
        seconds += cpuSeconds() - start;
    }
    state.counters["ms_per_audio_s"] = seconds / static_cast<double>(state.iterations()) / audioSeconds * 1000.0;
}

}  // namespace

BENCHMARK(BM_UnifiedStream)
    ->Arg(2080)
    ->Arg(1120)
    ->Arg(640)
    ->Arg(320)
    ->ArgName("latency_ms")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);
BENCHMARK(BM_UnifiedOffline)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_UnifiedFrontEnd)->Arg(0)->Arg(1)->ArgName("normalised")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
