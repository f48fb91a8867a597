// The chunked diarizer on ten minutes of generated two-voice audio with the
// project's own model set: its real-time factor beside the offline
// diarizer's whole-recording run on the same audio, and its host time per
// chunk beside the time the two models' predictions alone take on the same
// chunk inputs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/ChunkedDiarization/DiarizerManager.hpp"
#include "SonvexAudio/ChunkedDiarization/DiarizerModels.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "SonvexAudio/Core/ML/ZeroCopyDiarizerFeatureProvider.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerModels.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

constexpr double recordingSeconds = 600.0;
constexpr int sampleRate = 16000;

// Turns of 7 to 11 s, low voice first, with half a second of silence
// between them.
const std::vector<float>& tenMinutesOfTwoVoices() {
    static const std::vector<float> samples = [] {
        std::vector<korvane::test::VoiceTurn> turns;
        double at = 0.5;
        for (int turn = 0; at < recordingSeconds; ++turn) {
            // Turns last 7 plus turn % 5 seconds, so 7 to 11 s: turn 0 runs 0.5 to 7.5, turn 1
            // runs 8.0 to 16.0 and turn 2 runs 16.5 to 25.5. The last turn is clipped at 600 s,
            // and the loop stops once the next start reaches it.
            const double end = std::min(at + 7.0 + turn % 5, recordingSeconds);
            // Even turns set the first voice flag and odd turns the second, so exactly one voice
            // speaks in each turn and the voices alternate.
            turns.push_back({at, end, turn % 2 == 0, turn % 2 == 1});
            at = end + 0.5;
        }
        return korvane::test::twoVoiceScript(recordingSeconds, turns, sampleRate);
    }();
    return samples;
}

const sonvex::DiarizerModels& chunkedModels() {
    // Built once on first call and shared by the chunked and per-chunk prediction benchmarks;
    // offline mode is switched on before the load.
    static const sonvex::DiarizerModels models = [] {
        sonvex::ModelHub::setOfflineMode(true);
        return sonvex::DiarizerModels::load(korvane::test::builtDiarizerModelsRoot() / "speaker-diarization");
    }();
    return models;
}

void BM_ChunkedTenMinutes(benchmark::State& state) {
    const auto& samples = tenMinutesOfTwoVoices();
    const auto& models = chunkedModels();
    int chunks = 0;
    double seconds = 0;
    for (auto _ : state) {
        // A fresh speaker database per run.
        sonvex::DiarizerManager manager;
        manager.initialize(models);
        // Reset each iteration, so after the loop it holds only the last run's count.
        chunks = 0;
        const auto start = Clock::now();
        const auto result = manager.performCompleteDiarization(samples, sampleRate, 0,
                                                               [&](double progress) { chunks += progress < 1.0; });
        // Only the diarization call is summed into seconds; constructing and initializing the
        // manager stay outside it, though they still fall inside the iteration's wall time that
        // RTFx uses.
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        benchmark::DoNotOptimize(result.segments.data());
        state.counters["segments"] = static_cast<double>(result.segments.size());
        // Overwritten each iteration, so it reports the speaker database left by the last run.
        state.counters["speakers"] = static_cast<double>(manager.speakerManager().speakerIds().size());
    }
    // The progress handler is called once per chunk, the last chunk's call
    // reporting 1 as well.
    chunks += 1;
    state.counters["chunks"] = chunks;
    state.counters["RTFx"] =
        benchmark::Counter(recordingSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Mean host milliseconds per chunk over all runs, for example 30 s over 3 runs of 100 chunks
    // gives 30 * 1000 / 300 = 100 ms.
    state.counters["hostMsPerChunk"] = seconds * 1000.0 / (static_cast<double>(chunks) * state.iterations());
}
BENCHMARK(BM_ChunkedTenMinutes)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// The model inputs of one chunk as the chunked diarizer builds them: the
// segmentation model's padded audio, the embedding model's waveform and one
// mask array per local speaker active enough to be embedded.
struct ChunkInputs {
    std::shared_ptr<MLMultiArray> audio;
    std::shared_ptr<MLMultiArray> waveform;
    std::vector<std::shared_ptr<MLMultiArray>> masks;
};

std::vector<ChunkInputs> chunkInputs(const sonvex::DiarizerModels& models) {
    const auto& samples = tenMinutesOfTwoVoices();
    // Chunks are laid end to end without overlap; the last one is shorter, and only its count
    // samples are copied into the full-length array.
    const auto chunkSamples = sonvex::DiarizerManager::segmentationInputLength;
    const sonvex::DiarizerConfig config;
    sonvex::ANEMemoryOptimizer arrays;
    sonvex::SegmentationProcessor segmentation;
    std::vector<ChunkInputs> inputs;
    for (std::size_t start = 0; start < samples.size(); start += static_cast<std::size_t>(chunkSamples)) {
        ChunkInputs chunk;
        chunk.audio = arrays.createAlignedArray({1, 1, chunkSamples}, MLMultiArrayDataType::float32);
        const std::size_t count = std::min(samples.size() - start, static_cast<std::size_t>(chunkSamples));
        std::memcpy(chunk.audio->data<float>(), samples.data() + start, count * sizeof(float));
        chunk.waveform =
            arrays.createAlignedArray({3, sonvex::EmbeddingExtractor::windowSamples}, MLMultiArrayDataType::float32);
        // Copies the same count of samples as the audio array, so the 3-by-windowSamples array
        // must hold at least chunkSamples floats.
        std::memcpy(chunk.waveform->data<float>(), samples.data() + start, count * sizeof(float));

        // The segmentation model runs here, before any timing, and its first segment supplies one
        // activity vector per frame.
        const auto activity = segmentation
                                  .getSegments(std::span<const float>(samples.data() + start, count),
                                               *models.segmentationModel, chunkSamples)
                                  .segments.front();
        const auto frames = static_cast<std::int64_t>(activity.size());
        for (int s = 0; s < sonvex::SegmentationProcessor::localSpeakers; ++s) {
            // Only the first frames floats of the 3-row array are written.
            auto mask = arrays.createAlignedArray({3, frames}, MLMultiArrayDataType::float32);
            float* row = mask->data<float>();
            float active = 0;
            for (std::int64_t f = 0; f < frames; ++f) {
                const auto& speakers = activity[static_cast<std::size_t>(f)];
                float sum = 0;
                for (float v : speakers) sum += v;
                // Overlapped frames stay out of every mask.
                row[f] = sum < 2.0f ? speakers[static_cast<std::size_t>(s)] : 0.0f;
                active += row[f];
            }
            // A local speaker whose summed activity falls short of the configured minimum gets no
            // mask, and so no embedding prediction in the benchmark below.
            if (active >= config.minActiveFramesCount) chunk.masks.push_back(std::move(mask));
        }
        inputs.push_back(std::move(chunk));
    }
    return inputs;
}

void BM_PredictionsPerChunk(benchmark::State& state) {
    const auto& models = chunkedModels();
    // The inputs, and the segmentation pass inside them, are built before the timed loop, so only
    // the predictions themselves are timed.
    const auto inputs = chunkInputs(models);
    std::size_t embeddings = 0;
    for (const auto& chunk : inputs) embeddings += chunk.masks.size();
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        // Each chunk costs one segmentation prediction plus one embedding prediction per kept
        // mask, all sharing the chunk's waveform array.
        for (const auto& chunk : inputs) {
            auto scores =
                models.segmentationModel->prediction(sonvex::ZeroCopyDiarizerFeatureProvider({{"audio", chunk.audio}}));
            benchmark::DoNotOptimize(scores.get());
            for (const auto& mask : chunk.masks) {
                auto embedding = models.embeddingModel->prediction(
                    sonvex::ZeroCopyDiarizerFeatureProvider({{"waveform", chunk.waveform}, {"mask", mask}}));
                benchmark::DoNotOptimize(embedding.get());
            }
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["chunks"] = static_cast<double>(inputs.size());
    // The mean number of embedding predictions per chunk, from the masks counted before the loop.
    state.counters["embeddingsPerChunk"] = static_cast<double>(embeddings) / static_cast<double>(inputs.size());
    state.counters["predictionMsPerChunk"] =
        seconds * 1000.0 / (static_cast<double>(inputs.size()) * state.iterations());
    // Measured over the prediction-only loop's wall time, so it sits beside the chunked run's RTFx
    // as its upper bound from model time alone.
    state.counters["RTFx"] =
        benchmark::Counter(recordingSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PredictionsPerChunk)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

void BM_OfflineTenMinutes(benchmark::State& state) {
    sonvex::ModelHub::setOfflineMode(true);
    // Loaded once outside the timed loop, from the fixture root itself rather than its
    // speaker-diarization folder.
    const auto models = sonvex::OfflineDiarizerModels::load(korvane::test::builtDiarizerModelsRoot());
    // Wraps the same ten minutes the chunked benchmarks use.
    const sonvex::ArrayAudioSampleSource source(tenMinutesOfTwoVoices());
    for (auto _ : state) {
        // A fresh manager per run, as in the chunked benchmark.
        sonvex::OfflineDiarizerManager manager;
        manager.initialize(models);
        const auto result = manager.process(source, 0.0);
        benchmark::DoNotOptimize(result.segments.data());
        state.counters["segments"] = static_cast<double>(result.segments.size());
    }
    state.counters["RTFx"] =
        benchmark::Counter(recordingSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// The offline work runs on worker threads, so the rate is taken over wall
// time.
BENCHMARK(BM_OfflineTenMinutes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
