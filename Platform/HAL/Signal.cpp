/*
 * Builds signal descriptions, loads WAV files into cached mono sounds, and renders each signal
 * kind into interleaved float buffers. Rendering depends only on the frame index and rate: a
 * tone's phase, a noise sample's hash and a file's read position all come from firstFrame plus the
 * offset, so two calls covering the same frames produce the same values. A Signal holds its
 * description and, for a file, the shared sound loaded at construction.
 */
#include "Platform/HAL/Signal.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <numbers>

#include "Platform/HAL/World.hpp"

namespace platform::hal {

SignalDescription SignalDescription::silence() { return SignalDescription{}; }

SignalDescription SignalDescription::tone(double frequency, double amplitude) {
    SignalDescription desc;
    desc.kind = Kind::tone;
    desc.frequency = frequency;
    desc.amplitude = amplitude;
    return desc;
}

SignalDescription SignalDescription::noise(double amplitude, std::uint64_t seed) {
    SignalDescription desc;
    desc.kind = Kind::noise;
    desc.amplitude = amplitude;
    desc.seed = seed;
    return desc;
}

// The gain is stored in amplitude, which mix uses as the file's scale factor.
SignalDescription SignalDescription::file(std::filesystem::path path, bool loop, double gain) {
    SignalDescription desc;
    desc.kind = Kind::file;
    desc.path = std::move(path);
    desc.loop = loop;
    desc.amplitude = gain;
    return desc;
}

namespace {

std::uint32_t readU32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint16_t readU16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Format 3 is read as IEEE float, 32-bit or 64-bit; anything else as integer PCM scaled to roughly
// [-1, 1).
float sampleAt(const unsigned char* p, std::uint16_t format, std::uint16_t bits) {
    if (format == 3) {
        if (bits == 32) {
            float value;
            std::memcpy(&value, p, 4);
            return value;
        }
        double value;
        std::memcpy(&value, p, 8);
        return static_cast<float>(value);
    }
    switch (bits) {
        case 8:
            // 8-bit samples are unsigned around 128: byte 0 gives -1, byte 128 gives 0.
            return (static_cast<int>(p[0]) - 128) / 128.0f;
        case 16:
            return static_cast<std::int16_t>(readU16(p)) / 32768.0f;
        case 24: {
            // The three bytes go into the top of a 32-bit word and the arithmetic shift
            // sign-extends them: bytes FF FF FF give -1.
            std::int32_t value = static_cast<std::int32_t>(std::uint32_t(p[0]) << 8 | std::uint32_t(p[1]) << 16 |
                                                           std::uint32_t(p[2]) << 24) >>
                                 8;
            return static_cast<float>(value / 8388608.0);
        }
        default:
            return static_cast<float>(static_cast<std::int32_t>(readU32(p)) / 2147483648.0);
    }
}

// 64-bit mixing function (splitmix64): white noise that depends only on the
// seed and the sample's index.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

std::shared_ptr<const LoadedSound> loadWavSound(const std::filesystem::path& path) {
    // Several devices often share one file; load each once.
    static std::mutex cacheMutex;
    // Weak pointers let a sound be freed once no Signal holds it; its map entry stays, and a later
    // load reads the file again.
    static std::map<std::filesystem::path, std::weak_ptr<const LoadedSound>> cache;
    // The lock is held through the whole load, so two loads of the same file never both read it.
    std::lock_guard lock(cacheMutex);
    if (auto cached = cache[path].lock()) {
        return cached;
    }

    auto fail = [&](const std::string& why) { return WorldError("signal file " + path.string() + ": " + why); };
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw fail("cannot be opened");
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        throw fail("is not a WAV file");
    }
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;
    std::size_t offset = 12;
    while (offset + 8 <= bytes.size()) {
        const unsigned char* chunk = bytes.data() + offset;
        std::size_t size = readU32(chunk + 4);
        // Body bytes actually present after this chunk's header; a larger declared size means the
        // file is cut short.
        std::size_t available = bytes.size() - offset - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > available) {
                throw fail("has a broken format chunk");
            }
            format = readU16(chunk + 8);
            channels = readU16(chunk + 10);
            rate = readU32(chunk + 12);
            bits = readU16(chunk + 22);
            if (format == 0xFFFE && size >= 26) {
                format = readU16(chunk + 32);  // first two bytes of the sub-format GUID
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataSize = std::min(size, available);  // a truncated file keeps what it has
            break;
        }
        // A chunk claiming more than the file holds ends the scan, and whatever was found so far
        // is judged below.
        if (size > available) {
            break;
        }
        // Odd-sized bodies carry one pad byte: a 5-byte chunk advances the offset by 8 + 5 + 1 =
        // 14.
        offset += 8 + size + (size & 1);
    }
    bool supported = (format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
                     (format == 3 && (bits == 32 || bits == 64));
    // A file without a format chunk leaves format at 0 and fails here, before the data check.
    if (!supported || channels == 0 || rate == 0) {
        throw fail("is no PCM or float WAV file");
    }
    if (data == nullptr) {
        throw fail("has no data chunk");
    }
    // Whole frames only: stereo 16-bit is 4 bytes a frame, so 10 data bytes give 2 frames and the
    // last 2 bytes are dropped.
    std::size_t frameBytes = std::size_t(channels) * (bits / 8);
    std::size_t frames = dataSize / frameBytes;
    auto sound = std::make_shared<LoadedSound>();
    sound->sampleRate = rate;
    sound->samples.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            sum += sampleAt(data + f * frameBytes + c * (bits / 8), format, bits);
        }
        sound->samples[f] = sum / channels;
    }
    cache[path] = sound;
    return sound;
}

// Only file signals load anything; a missing or bad file throws from here.
Signal::Signal(const SignalDescription& desc) : desc_(desc) {
    if (desc.kind == SignalDescription::Kind::file) {
        sound_ = loadWavSound(desc.path);
    }
}

void Signal::mix(float* out, std::size_t count, std::size_t stride, double sampleRate, std::uint64_t firstFrame,
                 float gain) const {
    if (sampleRate <= 0) {
        return;
    }
    switch (desc_.kind) {
        case SignalDescription::Kind::silence:
            return;
        case SignalDescription::Kind::tone: {
            double amplitude = desc_.amplitude * gain;
            for (std::size_t i = 0; i < count; ++i) {
                // The phase in whole cycles, reduced before the sine so that it
                // stays exact however long the world runs.
                double cycles =
                    std::fmod(desc_.frequency * static_cast<double>(firstFrame + i), sampleRate) / sampleRate;
                // For 440 Hz at 48000 Hz, frame 100 gives 44000 / 48000 ≈ 0.917 cycles, and frame
                // 200 gives 88000 mod 48000 = 40000, about 0.833.
                out[i * stride] += static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * cycles));
            }
            return;
        }
        case SignalDescription::Kind::noise: {
            double amplitude = desc_.amplitude * gain;
            for (std::size_t i = 0; i < count; ++i) {
                // The seed is scaled and xored with the absolute frame index, so each seed gives
                // its own sequence and each frame a fixed value.
                std::uint64_t bits = mix64(desc_.seed * 0x100000001b3ULL ^ (firstFrame + i));
                // The top 53 bits divided by 2 to the 53rd fit a double exactly.
                double unit = static_cast<double>(bits >> 11) / 9007199254740992.0;  // [0, 1)
                out[i * stride] += static_cast<float>(amplitude * (2.0 * unit - 1.0));
            }
            return;
        }
        case SignalDescription::Kind::file: {
            if (!sound_ || sound_->samples.empty()) {
                return;
            }
            const auto& samples = sound_->samples;
            std::size_t length = samples.size();
            // File frames per output frame: a 44100 Hz file read at 48000 Hz steps 0.91875, so
            // output frame 10 sits at file position 9.1875, between samples 9 and 10.
            double step = sound_->sampleRate / sampleRate;
            for (std::size_t i = 0; i < count; ++i) {
                // Position in the file's own frames, linearly interpolated.
                long double position = static_cast<long double>(firstFrame + i) * step;
                auto whole = static_cast<std::uint64_t>(position);
                auto fraction = static_cast<float>(position - static_cast<long double>(whole));
                // Without looping, rendering stops at the file's end and leaves the rest of out
                // untouched.
                if (!desc_.loop && whole >= length) {
                    return;
                }
                std::size_t a = whole % length;
                std::size_t b = (a + 1) % length;
                // Without looping the last sample fades toward zero; with looping it interpolates
                // into sample 0.
                float next = (!desc_.loop && a + 1 >= length) ? 0.0f : samples[b];
                float value = samples[a] + (next - samples[a]) * fraction;
                out[i * stride] += static_cast<float>(desc_.amplitude) * gain * value;
            }
            return;
        }
    }
}

}  // namespace platform::hal
