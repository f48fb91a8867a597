// Speed of the capture audio path and of the finaliser.
//
//   LaneConverterAndBatching: one hour of 48 kHz mono in 480-frame callbacks
//   through LaneConverter and FrameBatcher; "x_realtime" is audio time over
//   processing time.
//
//   Finalizer: encodes the lanes of KORVANE_BENCH_SESSION (a directory with
//   mic.wav and system.wav, left untouched: each run works on a copy) or, by
//   default, of ten generated minutes. scripts/bench-finalizer runs it on one
//   hour next to the ffmpeg command line. Its CPU time is the process's, all
//   encoder threads together; "peakMB" is the process's own peak resident
//   size (VmHWM) at the end, "addedPeakMB" what the finalisation added at
//   its peak over what the process held before it. It encodes in pieces on
//   as many of up to four cores as the process may use: pinned to one core
//   (taskset), it encodes in one pass. With KORVANE_BENCH_OUTPUT set, the
//   last run's recording is copied to that path (to compare builds' bytes).
//   With KORVANE_BENCH_PACKETS_IN_MEMORY=1 the pieces keep their packets in
//   memory, as on a file system without unnamed files; with
//   KORVANE_BENCH_REFUSE_UNNAMED_FROM=n the unnamed files for them are
//   refused from the nth on (counting from 1), as on one whose inodes ran out
//   while the first n - 1 could be had.

#include "Benchmarks/Support/ProcessMemory.hpp"
#include "KorvaneAudioKit/Capture/FrameBatcher.hpp"
#include "KorvaneAudioKit/Capture/LaneConverter.hpp"
#include "KorvaneAudioKit/Session/Finalizer.hpp"
#include "KorvaneAudioKit/Session/Wav.hpp"
#include "Platform/Media/AacFileWriter.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

void LaneConverterAndBatching(benchmark::State& state) {
    constexpr std::size_t rate = 48000;
    constexpr std::size_t callback = 480;
    const auto seconds = static_cast<std::size_t>(state.range(0));
    // One second of speech-band noise, replayed: the converter's cost does
    // not depend on the values.
    std::vector<float> second(rate);
    std::mt19937 generator(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    for (std::size_t i = 0; i < rate; ++i) {
        second[i] =
            noise(generator) + 0.2f * static_cast<float>(std::sin(2 * M_PI * 220 * static_cast<double>(i) / rate));
    }
    std::size_t frames = 0;
    for (auto _ : state) {
        korvane::LaneConverter converter(rate);
        korvane::FrameBatcher batcher(korvane::Lane::mic);
        std::uint64_t index = 0;
        for (std::size_t s = 0; s < seconds; ++s) {
            for (std::size_t offset = 0; offset < rate; offset += callback) {
                const auto converted = converter.convert(std::span<const float>(second).subspan(offset, callback));
                auto cut = batcher.append(converted, index);
                index += converted.size();
                frames += cut.size();
                benchmark::DoNotOptimize(cut.data());
            }
        }
        benchmark::DoNotOptimize(batcher.finish());
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(seconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(LaneConverterAndBatching)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void writeLane(const fs::path& path, std::size_t samples, double frequency, std::uint32_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto header = korvane::Wav::header(samples);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    std::mt19937 generator(seed);
    std::normal_distribution<float> noise(0.0f, 1500.0f);
    std::vector<std::int16_t> block(16000);
    for (std::size_t done = 0; done < samples; done += block.size()) {
        const std::size_t n = std::min(block.size(), samples - done);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(done + i) / 16000;
            block[i] = static_cast<std::int16_t>(
                std::clamp(6000 * std::sin(2 * M_PI * frequency * t) + noise(generator), -32768.0, 32767.0));
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * 2));
    }
}

std::atomic<int> unnamedOpens{0};
std::atomic<int> unnamedRefusedFrom{0};
int refuseUnnamedFiles() { return ++unnamedOpens >= unnamedRefusedFrom ? ENOSPC : 0; }

void Finalizer(benchmark::State& state) {
    // A folder of this process's own: runs side by side do not meet.
    const fs::path work = fs::temp_directory_path() / ("korvane-bench-finalizer-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work / "source");
    fs::path source = work / "source";
    if (const char* given = std::getenv("KORVANE_BENCH_SESSION")) {
        source = given;
    } else {
        writeLane(source / "mic.wav", 16000 * 600, 220, 1);
        writeLane(source / "system.wav", 16000 * 600, 330, 2);
    }
    const char* inMemory = std::getenv("KORVANE_BENCH_PACKETS_IN_MEMORY");
    platform::media_detail::keepPiecePacketsInMemoryForTesting(inMemory != nullptr && std::string(inMemory) == "1");
    if (const char* refused = std::getenv("KORVANE_BENCH_REFUSE_UNNAMED_FROM"); refused != nullptr && *refused != 0) {
        unnamedRefusedFrom = std::max(std::atoi(refused), 1);
        platform::media_detail::setUnnamedFileFaultHookForTesting(refuseUnnamedFiles);
    }
    const auto samples = std::max(korvane::Wav::samples(fs::file_size(source / "mic.wav")),
                                  korvane::Wav::samples(fs::file_size(source / "system.wav")));
    double residentBefore = 0;
    bool peakReset = false;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path session = work / "session";
        fs::remove_all(session);
        fs::create_directories(session);
        // The lanes on disk before the timing starts, as a recording's are
        // long before it is finalised: their write-back would otherwise
        // slow whatever the finaliser writes.
        for (const char* lane : {"mic.wav", "system.wav"}) {
            fs::copy_file(source / lane, session / lane);
            const int fd = ::open((session / lane).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ::fsync(fd);
                ::close(fd);
            }
        }
        residentBefore = korvane::bench::statusMegabytes("VmRSS");
        peakReset = korvane::bench::resetPeakResidentSize();
        unnamedOpens = 0;
        state.ResumeTiming();
        const auto result = korvane::Finalizer::finalize(session, korvane::SessionID("bench"));
        benchmark::DoNotOptimize(result.samples);
    }
    const double peak = korvane::bench::statusMegabytes("VmHWM");
    if (const char* keep = std::getenv("KORVANE_BENCH_OUTPUT")) {
        fs::copy_file(work / "session" / korvane::Finalizer::fileName, keep, fs::copy_options::overwrite_existing);
    }
    fs::remove_all(work);
    state.counters["audio_s"] = static_cast<double>(samples) / 16000;
    state.counters["peakMB"] = peak;
    if (peakReset) state.counters["addedPeakMB"] = peak - residentBefore;
}
// The encoder runs on several threads: CPU time is the whole process's.
BENCHMARK(Finalizer)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
