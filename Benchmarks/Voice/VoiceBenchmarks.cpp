// Runs the built KorvaneVoice on generated two-channel 16 kHz recordings of 1
// and 60 minutes, asking each for two 5 s spans, so the two lengths can be
// compared side by side: the reader seeks, so the long recording should cost
// about what the short one does.
//
// Recordings are written once into KORVANE_VOICE_BENCH_DATA (default: a
// folder under the temporary directory) and reused by later runs.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Media/AacFileWriter.hpp"

namespace {

std::filesystem::path dataFolder() {
    const char* configured = std::getenv("KORVANE_VOICE_BENCH_DATA");
    std::filesystem::path folder = configured != nullptr && *configured != '\0'
                                       ? std::filesystem::path(configured)
                                       : std::filesystem::temp_directory_path() / "korvane-voice-bench";
    std::filesystem::create_directories(folder);
    return folder;
}

// A recording whose system lane alternates two harmonic tones every 3 s and
// whose microphone lane is a quiet third tone, written 10 s at a time.
std::filesystem::path recording(int minutes) {
    const auto path = dataFolder() / ("recording-" + std::to_string(minutes) + "min.m4a");
    if (std::filesystem::exists(path)) {
        return path;
    }
    const auto partial = std::filesystem::path(path.string() + ".partial.m4a");
    {
        platform::AacFileWriter writer(partial);
        const std::size_t block = 160000;
        std::vector<float> microphone(block), system(block);
        const std::size_t total = static_cast<std::size_t>(minutes) * 60 * 16000;
        for (std::size_t start = 0; start < total; start += block) {
            for (std::size_t i = 0; i < block; ++i) {
                const double t = static_cast<double>(start + i) / 16000.0;
                const double f0 = (static_cast<long>(t / 3.0) % 2 == 0) ? 120.0 : 210.0;
                double voice = 0;
                for (int h = 1; h <= 6; ++h) {
                    voice += std::sin(2 * M_PI * f0 * h * t) / h;
                }
                system[i] = static_cast<float>(0.15 * voice * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)));
                microphone[i] = static_cast<float>(0.05 * std::sin(2 * M_PI * 330 * t));
            }
            const float* channels[] = {microphone.data(), system.data()};
            writer.write(channels, block);
        }
        writer.close();
    }
    std::filesystem::rename(partial, path);
    return path;
}

void runVoice(benchmark::State& state, int minutes) {
    const auto file = recording(minutes);
    const double middle = minutes * 30.0;
    const auto request = dataFolder() / ("request-" + std::to_string(minutes) + ".json");
    std::ofstream(request) << "{\"file\":\"" << file.string() << "\",\"spans\":[[" << middle - 10 << "," << middle - 5
                           << "],[" << middle + 20 << "," << middle + 25 << "]]}";
    const auto reply = dataFolder() / ("reply-" + std::to_string(minutes) + ".json");
    const std::string command = std::string("'") + KORVANE_VOICE_PROGRAM + "' < '" + request.string() + "' > '" +
                                reply.string() + "' 2>/dev/null";
    rusage before{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("KorvaneVoice did not answer with embeddings");
            return;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    ::getrusage(RUSAGE_CHILDREN, &after);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    const double cpu =
        seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    // CPU seconds the program (and its shell) used per second of wall time.
    state.counters["cpuPerWall"] = cpu / wall;
}

void BM_VoiceOneMinute(benchmark::State& state) { runVoice(state, 1); }
void BM_VoiceSixtyMinutes(benchmark::State& state) { runVoice(state, 60); }

BENCHMARK(BM_VoiceOneMinute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_VoiceSixtyMinutes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
