// Audio handed over in one appendAudio call beside the same audio in 100 ms
// buffers, through the end-of-utterance recogniser (160 ms windows, fused
// decoder), the English Nemotron recogniser (560 ms chunks, fused decoder)
// and the unified streaming recogniser (320 ms latency), at 2, 4, 8 and 16
// minutes of tone speech. Each iteration is one round of both ways, in
// turn; "whole_over_pieces" is the median round's processor time of one
// call (append, drain, finish) over that of the buffers (append and drain
// each, then finish), which stays near 1 while the buffered samples are
// consumed in time linear in their length. "same_text" is 1 when both ways
// gave the same transcript.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Benchmarks/StreamingRecognition/RecordedPredictions.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingEouAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingNemotronAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingUnifiedAsrManager.hpp"
#include "Tools/StreamingModels/StreamingModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/UnifiedModels/UnifiedModelSet.hpp"

namespace {

namespace fs = std::filesystem;
using korvane::bench::cpuSeconds;
using korvane::tools::StreamingModelSet;
using korvane::tools::UnifiedModelSet;

const fs::path streamingRoot = KORVANE_STREAMING_MODELS_ROOT;
const fs::path unifiedRoot = KORVANE_UNIFIED_MODELS_ROOT;
const sonvex::UnifiedModelFamily family = sonvex::UnifiedModelFamily::parakeetEnglish();

// A minute of speech in words of three with pauses over the slots `slots`
// yields, repeated `minutes` times.
template <class Slots>
std::vector<float> speech(int minutes, Slots slots) {
    std::vector<std::vector<int>> words;
    int next = 0;
    for (int word = 0; word < 55; ++word) {
        std::vector<int> three;
        for (int index = 0; index < 3; ++index) three.push_back(slots(next++ * 7));
        words.push_back(three);
    }
    korvane::tone::ToneSpeechOptions options;
    options.wordPause = 0.25;
    options.startOffset = 217;
    options.totalSamples = 60 * 16000;
    const auto minute = korvane::tone::ToneSynthesiser::speakWords(words, options).samples;
    std::vector<float> samples;
    samples.reserve(minute.size() * static_cast<std::size_t>(minutes));
    for (int round = 0; round < minutes; ++round) samples.insert(samples.end(), minute.begin(), minute.end());
    return samples;
}

std::vector<float> streamingSpeech(int minutes, const korvane::tone::ToneVocabulary& vocabulary, int leaveOut) {
    return speech(minutes, [&](int index) {
        const int slot = index % korvane::tone::ToneAlphabet::slotCount;
        return slot == leaveOut || !vocabulary.tokenOfSlot(slot) ? 0 : slot;
    });
}

std::vector<float> unifiedSpeech(int minutes) {
    const auto& tokens = UnifiedModelSet::jointVocabulary().tokens();
    return speech(minutes, [&](int index) { return tokens[static_cast<std::size_t>(index) % tokens.size()].slot; });
}

// The caller's buffers are made before the clock starts: only the
// recogniser's work is timed.
std::vector<platform::PCMBuffer> buffersOf(const std::vector<float>& samples, std::size_t size) {
    std::vector<platform::PCMBuffer> buffers;
    for (std::size_t at = 0; at < samples.size(); at += size) {
        const std::size_t count = std::min(size, samples.size() - at);
        buffers.push_back(platform::PCMBuffer::mono(std::span(samples).subspan(at, count), 16000.0));
    }
    return buffers;
}

template <class Manager>
std::string pieces(Manager& manager, const std::vector<platform::PCMBuffer>& buffers) {
    for (const auto& buffer : buffers) {
        manager.appendAudio(buffer);
        manager.processBufferedAudio();
    }
    return manager.finish();
}

template <class Manager>
std::string whole(Manager& manager, const platform::PCMBuffer& buffer) {
    manager.appendAudio(buffer);
    manager.processBufferedAudio();
    return manager.finish();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

template <class Manager>
void compare(benchmark::State& state, Manager& manager, const std::vector<float>& samples) {
    std::vector<double> pieceSeconds, wholeSeconds;
    bool sameText = true;
    const auto buffers = buffersOf(samples, 1600);
    const auto all = platform::PCMBuffer::mono(samples, 16000.0);
    for (auto _ : state) {
        manager.reset();
        double start = cpuSeconds();
        const std::string inPieces = pieces(manager, buffers);
        pieceSeconds.push_back(cpuSeconds() - start);
        manager.reset();
        start = cpuSeconds();
        const std::string inOne = whole(manager, all);
        wholeSeconds.push_back(cpuSeconds() - start);
        sameText = sameText && inPieces == inOne && !inOne.empty();
    }
    state.counters["pieces_s"] = median(pieceSeconds);
    state.counters["whole_s"] = median(wholeSeconds);
    state.counters["whole_over_pieces"] = median(wholeSeconds) / median(pieceSeconds);
    state.counters["same_text"] = sameText ? 1.0 : 0.0;
}

void BM_EouWholeAppend(benchmark::State& state) {
    const auto size = sonvex::StreamingChunkSize::ms160;
    setenv("SONVEX_EOU_FUSED", "1", 1);
    sonvex::StreamingEouAsrManager manager({}, size, 1280);
    manager.loadModels(streamingRoot / sonvex::folderName(sonvex::repo(size)));
    const auto samples = streamingSpeech(static_cast<int>(state.range(0)), StreamingModelSet::eouVocabulary(),
                                         StreamingModelSet::eouSlot);
    compare(state, manager, samples);
}

void BM_NemotronWholeAppend(benchmark::State& state) {
    sonvex::StreamingNemotronAsrManager manager;
    manager.loadModels(streamingRoot / sonvex::folderName(sonvex::repo(sonvex::NemotronChunkSize::ms560)));
    const auto samples = streamingSpeech(static_cast<int>(state.range(0)), StreamingModelSet::nemotronVocabulary(), -1);
    compare(state, manager, samples);
}

void BM_UnifiedWholeAppend(benchmark::State& state) {
    sonvex::StreamingUnifiedAsrManager manager(std::nullopt, sonvex::UnifiedConfig::live(family, 2, 2),
                                               sonvex::UnifiedEncoderPrecision::int8);
    manager.loadModels(unifiedRoot / sonvex::folderName(family.repo()));
    const auto samples = unifiedSpeech(static_cast<int>(state.range(0)));
    compare(state, manager, samples);
}

// Rounds per case: KORVANE_BENCH_ROUNDS, 3 by default.
int rounds() {
    const char* value = std::getenv("KORVANE_BENCH_ROUNDS");
    return value ? std::max(1, std::atoi(value)) : 3;
}

// Each recogniser at 2, 4, 8 and 16 minutes of audio.
void everyLength(benchmark::internal::Benchmark* run) {
    run->Arg(2)->Arg(4)->Arg(8)->Arg(16)->ArgName("minutes")->Unit(benchmark::kSecond)->Iterations(rounds());
}

}  // namespace

BENCHMARK(BM_EouWholeAppend)->Apply(everyLength);
BENCHMARK(BM_NemotronWholeAppend)->Apply(everyLength);
BENCHMARK(BM_UnifiedWholeAppend)->Apply(everyLength);
BENCHMARK_MAIN();
