#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

/// A fresh directory under the system's temporary folder, removed with
/// everything in it when the object goes.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// Sample encodings of a WAV fixture.
enum class WavEncoding { uint8, int16, int24, int32, float32 };

/// Writes a WAV file of the given encoding; `channels` holds one vector per
/// channel (all equally long) of values in [−1, 1], quantised by truncation
/// toward zero of value × full scale (uint8 offset by 128).
void writeWav(const std::filesystem::path& path, WavEncoding encoding, int sampleRate,
              const std::vector<std::vector<float>>& channels);

/// The result of a command-line tool.
struct ToolResult {
    int exitCode = -1;
    std::string output;  ///< standard output
};

/// Runs a program found on PATH with the arguments as they are (no shell),
/// standard error discarded.
ToolResult runTool(const std::vector<std::string>& arguments);

/// Reads one field of the first audio stream from ffprobe
/// ("codec_name", "sample_rate", "channels", "bit_rate", "profile", ...).
std::optional<std::string> probeStream(const std::filesystem::path& file, const std::string& field);

/// Decodes a file with the ffmpeg tool into planar floats, one vector per channel.
std::vector<std::vector<float>> decodeWithTool(const std::filesystem::path& file, int channels);

/// Deterministic noise in [−amplitude, amplitude].
std::vector<float> noise(std::size_t count, float amplitude, std::uint32_t seed);

/// A sine of `frequency` Hz at `sampleRate`.
std::vector<float> sine(std::size_t count, double frequency, double sampleRate, float amplitude, double phase = 0);

}  // namespace korvane::test
