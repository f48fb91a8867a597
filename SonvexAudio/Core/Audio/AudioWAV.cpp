/*
 * Builds a 16-bit mono PCM WAV image in memory. The rate and data size are first checked against
 * the header's 32-bit fields, and the peak is found for normalizing. Then the 44-byte header and
 * each converted sample are appended little-endian.
 */
#include "SonvexAudio/Core/Audio/AudioWAV.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace sonvex {

namespace {

// Appends the low `bytes` bytes of value, least significant first, as RIFF requires.
void put(std::vector<std::byte>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
    }
}

// Appends the four characters of a chunk tag without the terminating null.
void tag(std::vector<std::byte>& out, const char (&text)[5]) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::byte>(text[i]));
    }
}

}  // namespace

std::vector<std::byte> AudioWAV::data(std::span<const float> samples, double sampleRate, bool normalize) {
    // The byte rate (2 x rate) must fit the header's unsigned 32-bit field.
    if (!std::isfinite(sampleRate) || sampleRate < 0 || sampleRate >= 2147483648.0) {
        throw std::invalid_argument("AudioWAV: the sample rate does not fit a WAV header");
    }
    const std::uint64_t dataBytes = 2 * static_cast<std::uint64_t>(samples.size());
    // The RIFF size field holds the data length plus the 36 header bytes after it, which keeps the
    // sample count just under 2^31.
    if (dataBytes + 36 >= (std::uint64_t{1} << 32)) {
        throw std::invalid_argument("AudioWAV: the samples do not fit a WAV file");
    }

    float peak = 0.0f;
    for (float x : samples) {
        if (std::abs(x) > peak) {
            peak = std::abs(x);
        }
    }
    // An all-zero or empty input skips the division, so the peak is never zero when it divides.
    const bool scale = normalize && peak > 0.0f;

    std::vector<std::byte> out;
    out.reserve(44 + static_cast<std::size_t>(dataBytes));
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    const auto byteRate = static_cast<std::uint32_t>(2 * sampleRate);
    tag(out, "RIFF");
    put(out, static_cast<std::uint32_t>(dataBytes + 36), 4);
    tag(out, "WAVE");
    tag(out, "fmt ");
    put(out, 16, 4);
    put(out, 1, 2);  // integer PCM
    put(out, 1, 2);  // one channel
    put(out, rate, 4);
    put(out, byteRate, 4);
    put(out, 2, 2);   // block alignment
    put(out, 16, 2);  // bits per sample
    tag(out, "data");
    put(out, static_cast<std::uint32_t>(dataBytes), 4);

    for (float sample : samples) {
        float x = scale ? sample / peak : sample;
        x = std::isnan(x) ? 1.0f : std::fmin(std::fmax(x, -1.0f), 1.0f);
        // Example: 0.5 gives 16383.5, truncated to 16383; -1 gives -32767, so -32768 never
        // appears.
        const auto value = static_cast<std::int16_t>(x * 32767.0f);
        put(out, static_cast<std::uint16_t>(value), 2);
    }
    return out;
}

}  // namespace sonvex
