#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace platform::hal {

// What a device channel records or a process plays. Signals are functions of
// time since the world started, so every reader at any rate sees the same
// sound, and a device that restarts picks up where the world is.
struct SignalDescription {
    enum class Kind { silence, tone, noise, file };

    Kind kind = Kind::silence;
    double frequency = 440.0;    // tone, Hz
    double amplitude = 0.25;     // tone and noise peak; file gain
    std::uint64_t seed = 1;      // noise
    std::filesystem::path path;  // file: a WAV file, mixed to mono
    bool loop = true;            // file: repeat it; otherwise silence after its end

    static SignalDescription silence();
    static SignalDescription tone(double frequency, double amplitude = 0.25);
    static SignalDescription noise(double amplitude = 0.05, std::uint64_t seed = 1);
    static SignalDescription file(std::filesystem::path path, bool loop = true, double gain = 1.0);

    friend bool operator==(const SignalDescription&, const SignalDescription&) = default;
};

// A mono PCM sound loaded from a WAV file (integer 8/16/24/32-bit or float
// 32/64-bit, any channel count, averaged to mono).
struct LoadedSound {
    double sampleRate = 0;
    std::vector<float> samples;
};

// Throws WorldError when the file cannot be read or is no PCM WAV file.
std::shared_ptr<const LoadedSound> loadWavSound(const std::filesystem::path& path);

// A signal ready to render: the desc with its file loaded.
class Signal {
public:
    Signal() = default;
    // Loads the file of a file signal (throws WorldError).
    explicit Signal(const SignalDescription& desc);

    const SignalDescription& desc() const { return desc_; }

    // Adds `gain` times frames [firstFrame, firstFrame + count) at
    // `sampleRate` into `out`, one value every `stride` floats.
    void mix(float* out, std::size_t count, std::size_t stride, double sampleRate, std::uint64_t firstFrame,
             float gain = 1.0f) const;

private:
    SignalDescription desc_;
    std::shared_ptr<const LoadedSound> sound_;
};

}  // namespace platform::hal
