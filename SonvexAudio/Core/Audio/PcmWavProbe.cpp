/*
 * Walks the RIFF chunks of a byte image to find a mono 16-bit PCM data chunk at the requested
 * rate. Each fmt chunk resets whether the format is acceptable, and the first data chunk ends the
 * walk either way.
 */
#include "SonvexAudio/Core/Audio/PcmWavProbe.hpp"

#include <algorithm>
#include <cstring>

namespace sonvex {

namespace {

// Little-endian read; the caller keeps at + 1 inside the span.
std::uint16_t u16(std::span<const std::byte> b, std::uint64_t at) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) | std::to_integer<unsigned>(b[at + 1]) << 8);
}

std::uint32_t u32(std::span<const std::byte> b, std::uint64_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

bool tagIs(std::span<const std::byte> b, std::uint64_t at, const char (&tag)[5]) {
    return std::memcmp(b.data() + at, tag, 4) == 0;
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

std::optional<PcmWavLayout> probePcmWav(std::span<const std::byte> bytes, int targetSampleRate) {
    const std::uint64_t length = bytes.size();
    if (length < 12 || !tagIs(bytes, 0, "RIFF") || !tagIs(bytes, 8, "WAVE")) {
        return std::nullopt;
    }
    // Below 20 bytes there is no room for the first chunk's 8-byte header after the 12-byte RIFF
    // header.
    if (length < 20) {
        return std::nullopt;
    }
    // p is the first byte after the current chunk's 8-byte header.
    std::uint64_t p = 20;
    bool acceptableFormat = false;
    // length >= p keeps the chunk header at p - 8 inside the span before its tag and size are
    // read.
    while (length >= p) {
        const std::uint64_t size = u32(bytes, p - 4);
        if (tagIs(bytes, p - 8, "fmt ")) {
            if (length < p + 16) {
                return std::nullopt;
            }
            std::uint16_t format = u16(bytes, p);
            const std::uint16_t channels = u16(bytes, p + 2);
            const std::uint32_t sampleRate = u32(bytes, p + 4);
            const std::uint16_t bitsPerSample = u16(bytes, p + 14);
            // The sub-format is read only when at least 40 bytes are declared and 26 are present;
            // otherwise the extensible tag stays and fails the check.
            if (format == kFormatExtensible && size > 39 && length >= p + 26) {
                format = u16(bytes, p + 24);  // first two bytes of the sub-format GUID
            }
            acceptableFormat = format == kFormatPcm && channels == 1 && bitsPerSample == 16 && targetSampleRate > 0 &&
                               sampleRate == static_cast<std::uint32_t>(targetSampleRate);
        } else if (tagIs(bytes, p - 8, "data")) {
            if (!acceptableFormat) {
                return std::nullopt;
            }
            // Example: a chunk declaring 1000 bytes with 600 left yields 300 samples; an odd
            // leftover byte is dropped by the halving.
            const std::uint64_t present = std::min(length - p, size);
            return PcmWavLayout{static_cast<std::size_t>(p), static_cast<std::int64_t>(present / 2)};
        }
        // Odd-sized chunks carry one pad byte.
        p += size + (size % 2) + 8;
    }
    return std::nullopt;
}

}  // namespace sonvex
