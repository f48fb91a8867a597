// Speed of the audio callback path: one ActiveCapture fed the device cycles
// of a 48 kHz aggregate with a mono microphone buffer and a stereo tap
// buffer, 480 frames (10 ms) each, as the device delivers them: downmix,
// silence metering, conversion to 16 kHz, aligned appends to both lane files
// in a temporary directory and frame cutting.
//
//   "cpu_percent" is the share of one core the path needs at real time
//   (processing time over audio time, in percent); "us_per_callback" the
//   time of one callback.

#include "KorvaneAudioKit/CaptureController/ActiveCapture.hpp"
#include "KorvaneAudioKit/Session/SessionFiles.hpp"
#include "Platform/HAL/AudioHardware.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace hal = platform::hal;
using korvane::ActiveCapture;

constexpr double rate = 48000;
constexpr std::size_t cycleFrames = 480;
constexpr std::size_t cyclesPerSecond = 100;

// One second of device audio, replayed: speech-band noise and a tone in the
// microphone, two slightly different channels of music in the tap.
struct Second {
    std::vector<float> mic;
    std::vector<float> tap;

    Second() : mic(std::size_t(rate)), tap(std::size_t(rate) * 2) {
        std::mt19937 generator(7);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        for (std::size_t i = 0; i < mic.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            mic[i] = noise(generator) + 0.2f * static_cast<float>(std::sin(2 * M_PI * 220 * t));
            tap[2 * i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * t));
            tap[2 * i + 1] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 442 * t));
        }
    }
};

void AudioCallbackPath(benchmark::State& state) {
    const auto seconds = static_cast<std::size_t>(state.range(0));
    const Second audio;
    const auto dir = fs::temp_directory_path() / ("korvane-bench-capture-" + std::to_string(::getpid()));
    const korvane::DeviceLayout layout{rate, korvane::BufferRange{0, 1}, korvane::BufferRange{1, 2}, "Mic", "mic"};
    const std::vector<korvane::LaneReport> lanes{{korvane::Lane::mic, korvane::LaneHealth::ok},
                                                 {korvane::Lane::system, korvane::LaneHealth::ok}};
    std::size_t frames = 0;
    double busy = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        auto files = std::make_unique<korvane::SessionFiles>(dir, korvane::SessionID("bench"), 0, lanes);
        ActiveCapture capture(
            korvane::SessionID("bench"), std::move(files),
            [&frames](std::vector<korvane::AudioFrame> sent) {
                frames += sent.size();
                benchmark::DoNotOptimize(sent.data());
            },
            [](const korvane::CaptureNotice&) {}, [](const std::string&) {});
        capture.beginRun(layout, korvane::RunStart::first());
        std::vector<float> mic(cycleFrames);
        std::vector<float> tap(cycleFrames * 2);
        hal::AudioBufferList list;
        list.mBuffers = {hal::AudioBuffer{1, static_cast<std::uint32_t>(mic.size() * 4), mic.data()},
                         hal::AudioBuffer{2, static_cast<std::uint32_t>(tap.size() * 4), tap.data()}};
        hal::AudioTimeStamp time;
        time.mFlags = hal::kAudioTimeStampHostTimeValid;
        state.ResumeTiming();

        const auto begin = std::chrono::steady_clock::now();
        for (std::size_t s = 0; s < seconds; ++s) {
            for (std::size_t c = 0; c < cyclesPerSecond; ++c) {
                // The device fills its buffers; the copy stands in for that.
                std::copy_n(audio.mic.begin() + static_cast<std::ptrdiff_t>(c * cycleFrames), cycleFrames, mic.begin());
                std::copy_n(audio.tap.begin() + static_cast<std::ptrdiff_t>(c * cycleFrames * 2), cycleFrames * 2,
                            tap.begin());
                time.mHostTime += 10'000'000;
                capture.io(list, time);
            }
        }
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

        state.PauseTiming();
        capture.stop(korvane::StopReason::requested);
        state.ResumeTiming();
    }
    fs::remove_all(dir);
    const double audioSeconds = static_cast<double>(seconds) * static_cast<double>(state.iterations());
    state.counters["cpu_percent"] = 100.0 * busy / audioSeconds;
    state.counters["us_per_callback"] = 1e6 * busy / (audioSeconds * cyclesPerSecond);
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(AudioCallbackPath)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
