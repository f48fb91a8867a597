// Log-mel features of one minute of tone speech: the tone kit's front end
// run by the model runtime (four 15 s windows, as every recogniser test
// pays it) beside AudioMelSpectrogram with the same window, hop, spectrum
// size and 80 bands. The "realtime" counter is seconds of audio per second
// of compute.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLFeatureValue.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace {

using namespace korvane::tone;
using platform::ml::MLMultiArrayDataType;

// The audio length in seconds; both the synthesised sample count and the realtime counter derive
// from it, so changing it keeps them consistent.
constexpr double seconds = 60.0;

std::vector<float> minuteOfToneSpeech() {
    std::vector<int> slots;
    // 180 slots stepping by 7, reduced modulo slotCount: 0, 7, 14, … wrapping, so the sequence
    // spreads across the alphabet.
    for (int index = 0; index < 180; ++index) slots.push_back((index * 7) % ToneAlphabet::slotCount);
    ToneSpeechOptions options;
    options.snrDb = 20.0;
    options.wordPause = 0.16;
    options.totalSamples = static_cast<std::int64_t>(seconds * sampleRate);
    std::vector<std::vector<int>> words;
    // Groups the slots four per word, so 180 slots make 45 words; std::min keeps a short last
    // group in range if the count is not a multiple of four.
    for (std::size_t at = 0; at < slots.size(); at += 4)
        words.emplace_back(slots.begin() + static_cast<std::ptrdiff_t>(at),
                           slots.begin() + static_cast<std::ptrdiff_t>(std::min(at + 4, slots.size())));
    return ToneSynthesiser::speakWords(words, options).samples;
}

void report(benchmark::State& state) {
    // kIsRate divides by elapsed compute time, so 60 s of audio per iteration at 30 ms each reads
    // about 2000.
    state.counters["realtime"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void ToneLogMelInGraph(benchmark::State& state) {
    const auto audio = minuteOfToneSpeech();
    platform::ml::GraphBuilder graph;
    ToneGraph tone(graph);
    // The graph's inputs hold one window; the minute is fed through them window by window below.
    const auto signal = graph.addInput("audio_signal", MLMultiArrayDataType::float32, {1, windowSamples});
    const auto length = graph.addInput("audio_length", MLMultiArrayDataType::int32, {1});
    graph.addOutput("mel", tone.logMel(signal, length, windowSamples));
    const auto model = graph.makeModel();

    // The arrays are allocated once and the provider is built from them; each window rewrites
    // their contents instead of making new inputs.
    auto window = platform::ml::MLMultiArray::make({1, windowSamples}, MLMultiArrayDataType::float32);
    auto valid = platform::ml::MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    platform::ml::MLDictionaryFeatureProvider inputs({{"audio_signal", platform::ml::MLFeatureValue(window)},
                                                      {"audio_length", platform::ml::MLFeatureValue(valid)}});
    for (auto _ : state) {
        // The last window is shorter when the audio length is not a multiple of windowSamples.
        for (std::size_t start = 0; start < audio.size(); start += static_cast<std::size_t>(windowSamples)) {
            const std::size_t count = std::min(audio.size() - start, static_cast<std::size_t>(windowSamples));
            float* samples = window->data<float>();
            std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(start), count, samples);
            // Zero-pads a short final window so samples left from the previous window are not
            // read; audio_length carries the true count.
            std::fill(samples + count, samples + windowSamples, 0.0f);
            valid->data<std::int32_t>()[0] = static_cast<std::int32_t>(count);
            auto result = model->prediction(inputs);
            benchmark::DoNotOptimize(result.get());
        }
    }
    report(state);
}
BENCHMARK(ToneLogMelInGraph)->Unit(benchmark::kMillisecond);

void AudioMelSpectrogram80(benchmark::State& state) {
    const auto audio = minuteOfToneSpeech();
    // Default settings except the band count, which is 80 to match the graph's mel output.
    sonvex::AudioMelSpectrogram extractor({.nMels = 80});
    for (auto _ : state) {
        // The whole minute in one call, unlike the graph path's per-window predictions.
        auto result = extractor.computeFlat(audio, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
    report(state);
}
BENCHMARK(AudioMelSpectrogram80)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
