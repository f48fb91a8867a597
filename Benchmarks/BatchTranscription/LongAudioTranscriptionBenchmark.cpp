// Long in-memory tone speech transcribed by AsrManager::transcribe over the v3
// tone set, by audio length (minutes) and worker pool size: wall time, the
// process's CPU time, time per audio minute, and the memory the transcription
// adds at its peak over what the process held before it (the caller's
// samples and the loaded models are not counted), and the page faults of the
// timed transcription (each costs tens of microseconds on a virtual machine);
// "idleModelStorageMB" is what the model runtime keeps for later calls once
// the transcription is over (working storage and array blocks), of which
// "idleArrayMB" the array blocks: with one decode per worker running at once,
// the working storage grows with the pool (a window's mel and encoder output
// lie in the window's own samples). Run each row in a process
// of its own so that every row starts cold; scripts/bench-long-audio does,
// pinned with taskset. The "again" rows time a second transcription on the
// same recogniser.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <sys/resource.h>

#include "Benchmarks/Support/ProcessMemory.hpp"
#include "Platform/ML/ArrayStoragePool.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::bench::resetPeakResidentSize;
using korvane::bench::statusMegabytes;
using korvane::tools::TransducerModelSet;

// Minor page faults of the whole process so far.
double minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
}

std::vector<float> toneSpeech(int minutes) {
    const auto& vocabulary = TransducerModelSet::toneVocabulary(TransducerModelSet::Version::v3);
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < static_cast<std::size_t>(minutes) * 115; ++i)
        pieces.push_back(vocabulary.tokens()[i % vocabulary.size()].piece);
    korvane::tone::ToneSpeechOptions options;
    options.wordPause = 0.4;
    options.totalSamples = static_cast<std::int64_t>(minutes) * 60 * 16000;
    return korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces, options).samples;
}

// range(0): minutes of audio; range(1): worker pool size; range(2): 1 when
// an untimed transcription of the same audio runs first, so that the timed
// one finds the recognisers and model storage the first one left (its
// memory still counts).
void BM_TranscribeLongAudio(benchmark::State& state) {
    const int minutes = static_cast<int>(state.range(0));
    const auto models = sonvex::AsrModels::loadLocal(fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / "parakeet-tdt-0.6b-v3",
                                                     sonvex::AsrModelVersion::v3, std::nullopt);
    sonvex::ASRConfig::Settings settings;
    settings.parallelChunkConcurrency = static_cast<int>(state.range(1));
    sonvex::AsrManager manager(sonvex::ASRConfig(settings), models);
    manager.waitForBackgroundWork();
    const std::vector<float> samples = toneSpeech(minutes);
    const auto transcribe = [&] {
        sonvex::TdtDecoderState decoderState(2);
        const auto result = manager.transcribe(samples, decoderState);
        return result.tokenTimings ? result.tokenTimings->size() : 0;
    };

    const double residentBefore = statusMegabytes("VmRSS");
    const bool peakReset = resetPeakResidentSize();
    std::size_t tokens = state.range(2) != 0 ? transcribe() : 0;
    const double faultsBefore = minorFaults();
    for (auto _ : state) tokens = transcribe();
    state.counters["pageFaults"] = minorFaults() - faultsBefore;
    const double peak = statusMegabytes("VmHWM");
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["idleModelStorageMB"] = static_cast<double>(platform::ml::MLModel::idleStorageBytes()) / (1 << 20);
    state.counters["idleArrayMB"] = static_cast<double>(platform::ml::ArrayStoragePool::heldBytes()) / (1 << 20);
    if (peakReset) state.counters["addedPeakMB"] = peak - residentBefore;
    state.counters["secondsPerAudioMinute"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * minutes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_TranscribeLongAudio)
    ->ArgsProduct({{1, 10, 60}, {1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"minutes", "pool", "again"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(1);
