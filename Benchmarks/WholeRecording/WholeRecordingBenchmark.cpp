// Whole-recording diarization of one hour of generated two-voice audio with
// the project's own model set: real-time factor and peak resident memory.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerModels.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"

namespace {

// Builds `seconds` of 16 kHz audio by appending generated turns, with the first argument
// alternating between 110.0 on even turns and 165.0 on odd ones and the other arguments varying
// from turn to turn.
std::vector<float> alternatingVoices(double seconds) {
    std::vector<float> samples;
    samples.reserve(static_cast<std::size_t>(seconds * 16000));
    for (int turn = 0; samples.size() < static_cast<std::size_t>(seconds * 16000); ++turn) {
        const auto part = korvane::test::voiceLikeTone(turn % 2 ? 165.0 : 110.0, 7.0 + turn % 5, 0.3f,
                                                       static_cast<std::uint32_t>(turn + 1));
        samples.insert(samples.end(), part.begin(), part.end());
    }
    // The last turn can overshoot, so trimming gives exactly seconds × 16000 samples, which is
    // 57,600,000 for one hour.
    samples.resize(static_cast<std::size_t>(seconds * 16000));
    return samples;
}

// The models and the audio are prepared outside the timed loop, so only a fresh manager's
// initialize and process are measured.
void BM_ProcessOneHour(benchmark::State& state) {
    sonvex::ModelHub::setOfflineMode(true);
    const auto models = sonvex::OfflineDiarizerModels::load(korvane::test::builtDiarizerModelsRoot());
    const double seconds = 3600.0;
    const sonvex::ArrayAudioSampleSource source(alternatingVoices(seconds));
    for (auto _ : state) {
        sonvex::OfflineDiarizerManager manager;
        manager.initialize(models);
        const auto result = manager.process(source, 0.0);
        benchmark::DoNotOptimize(result.segments.data());
        state.counters["segments"] = static_cast<double>(result.segments.size());
    }
    // kIsRate divides by the measured wall time, so one hour of audio processed in 60 s reports
    // 60.
    state.counters["RTFx"] =
        benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes. It is the peak for
    // the whole process, including model loading and the generated samples.
    state.counters["peakRSS_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
// The work runs on worker threads, so the rate is taken over wall time.
BENCHMARK(BM_ProcessOneHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
