#pragma once

#include <array>
#include <cstdint>

namespace korvane::Wav {

/// The lane-file format: 16 kHz mono 16-bit PCM behind a 44-byte header.
/// While a session records, the header says 0 samples; readers count
/// samples by the file's size, never by the header.
inline constexpr std::uint32_t sampleRate = 16000;
inline constexpr std::uint64_t headerSize = 44;
inline constexpr std::uint64_t bytesPerSample = 2;

/// The header for `samples` samples; the size fields saturate at 0xFFFFFFFF.
std::array<std::uint8_t, 44> header(std::uint64_t samples);

/// Samples held by a lane file of `fileSize` bytes: (size − 44) / 2, 0 below 44.
std::uint64_t samples(std::uint64_t fileSize);

}  // namespace korvane::Wav
