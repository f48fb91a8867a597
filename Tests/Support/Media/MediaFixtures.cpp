/*
 * Provides audio fixtures for tests: a temporary directory that removes itself, a RIFF/WAVE writer
 * for five sample encodings, and a runner that spawns a command and captures its standard output.
 * Two wrappers use that runner, one to read a stream field with ffprobe and one to decode a file
 * to planar float32 with ffmpeg. `noise` and `sine` make repeatable test signals. Multi-byte
 * values are written through the little-endian helpers.
 */
#include "Tests/Support/Media/MediaFixtures.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Passed to the child, so the tool sees this process's current environment, including variables
// changed with setenv.
extern char** environ;

namespace korvane::test {

namespace fs = std::filesystem;

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "korvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {

// Little-endian, low byte first. put32 is two put16 calls, so 0x12345678 becomes the bytes 78 56
// 34 12.
void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

}  // namespace

void writeWav(const fs::path& path, WavEncoding encoding, int sampleRate,
              const std::vector<std::vector<float>>& channels) {
    const auto channelCount = static_cast<std::uint32_t>(channels.size());
    // The frame count comes from the first channel, so every channel needs at least that many
    // samples.
    const std::size_t frames = channels.empty() ? 0 : channels[0].size();
    std::uint32_t bytes = 2;
    std::uint16_t formatTag = 1;
    switch (encoding) {
        case WavEncoding::uint8:
            bytes = 1;
            break;
        case WavEncoding::int16:
            bytes = 2;
            break;
        case WavEncoding::int24:
            bytes = 3;
            break;
        case WavEncoding::int32:
            bytes = 4;
            break;
        case WavEncoding::float32:
            bytes = 4;
            formatTag = 3;
            break;
    }
    std::string data;
    for (std::size_t i = 0; i < frames; ++i) {
        // Samples are interleaved frame by frame, in channel order.
        for (const auto& channel : channels) {
            const float value = channel[i];
            switch (encoding) {
                case WavEncoding::uint8:
                    // 8-bit WAVE is unsigned, so silence (0.0) is written as 128.
                    data.push_back(static_cast<char>(static_cast<int>(value * 128.0f) + 128));
                    break;
                case WavEncoding::int16:
                    put16(data, static_cast<std::uint32_t>(static_cast<std::int32_t>(value * 32768.0f)));
                    break;
                case WavEncoding::int24: {
                    // The low three bytes of the two's-complement value hold the 24-bit sample.
                    const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(value * 8388608.0f));
                    data.push_back(static_cast<char>(v & 0xff));
                    data.push_back(static_cast<char>((v >> 8) & 0xff));
                    data.push_back(static_cast<char>((v >> 16) & 0xff));
                    break;
                }
                case WavEncoding::int32:
                    put32(data, static_cast<std::uint32_t>(
                                    static_cast<std::int32_t>(static_cast<double>(value) * 2147483648.0)));
                    break;
                case WavEncoding::float32: {
                    std::uint32_t bits;
                    std::memcpy(&bits, &value, 4);
                    put32(data, bits);
                    break;
                }
            }
        }
    }
    std::string header = "RIFF";
    // The 36 covers "WAVE", the 24-byte fmt chunk and the 8-byte data chunk header, all of which
    // follow this size field.
    put32(header, static_cast<std::uint32_t>(36 + data.size()));
    header += "WAVEfmt ";
    put32(header, 16);
    put16(header, formatTag);
    put16(header, channelCount);
    put32(header, static_cast<std::uint32_t>(sampleRate));
    // For 48000 Hz stereo int16 this gives 192000 bytes per second and a block alignment of 4
    // bytes per frame.
    put32(header, static_cast<std::uint32_t>(sampleRate) * channelCount * bytes);
    put16(header, channelCount * bytes);
    put16(header, bytes * 8);
    header += "data";
    put32(header, static_cast<std::uint32_t>(data.size()));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << header << data;
    // Checked after both writes, so a failure to open the file or to write it throws.
    if (!out) {
        throw std::runtime_error("could not write " + path.string());
    }
}

ToolResult runTool(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard output goes to the pipe's write end, the read end is closed, and
    // standard error and input are tied to /dev/null.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0]; the argument pointers point into `arguments`, which
    // outlives the call.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    ToolResult result;
    if (spawned != 0) {
        ::close(pipeFds[0]);
        // When posix_spawnp reports failure, the result goes back default-constructed, with no
        // output.
        return result;
    }
    char buffer[65536];
    // Output is drained before waitpid, so a child that fills the pipe buffer is not left blocked.
    for (;;) {
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::optional<std::string> probeStream(const fs::path& file, const std::string& field) {
    // Selects the first audio stream and prints only the field's value, with no key or wrappers.
    // For example, "sample_rate" yields "48000" once trailing line ends are stripped.
    const auto result = runTool({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=" + field,
                                 "-of", "default=noprint_wrappers=1:nokey=1", file.string()});
    if (result.exitCode != 0) {
        return std::nullopt;
    }
    std::string value = result.output;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
        value.pop_back();
    }
    return value;
}

std::vector<std::vector<float>> decodeWithTool(const fs::path& file, int channels) {
    // ffmpeg writes raw interleaved little-endian float32 to standard output, mixed to `channels`
    // channels.
    const auto result = runTool({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "f32le", "-acodec", "pcm_f32le",
                                 "-ac", std::to_string(channels), "-"});
    std::vector<std::vector<float>> planar(static_cast<std::size_t>(channels));
    if (result.exitCode != 0) {
        // A failed decode returns `channels` empty channels.
        return planar;
    }
    // A trailing partial frame is dropped. With 2 channels and 24 bytes there are 3 frames, and
    // sample (i, c) starts at byte (i × 2 + c) × 4.
    const std::size_t frames = result.output.size() / (4 * static_cast<std::size_t>(channels));
    for (auto& channel : planar) {
        channel.resize(frames);
    }
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < planar.size(); ++c) {
            std::memcpy(&planar[c][i], result.output.data() + (i * planar.size() + c) * 4, 4);
        }
    }
    return planar;
}

std::vector<float> noise(std::size_t count, float amplitude, std::uint32_t seed) {
    // The same seed gives the same sequence each run, with values in [-amplitude, amplitude).
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-amplitude, amplitude);
    std::vector<float> values(count);
    for (auto& value : values) {
        value = distribution(generator);
    }
    return values;
}

std::vector<float> sine(std::size_t count, double frequency, double sampleRate, float amplitude, double phase) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The phase is computed in double. At 1000 Hz with 48000 Hz sampling, one period spans 48
        // samples.
        values[i] = amplitude *
                    static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(i) / sampleRate + phase));
    }
    return values;
}

}  // namespace korvane::test
