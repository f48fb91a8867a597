/*
 * Builds the 44-byte little-endian mono PCM WAV header and converts a file size back into a sample
 * count.
 */
#include "KorvaneAudioKit/Session/Wav.hpp"

#include <algorithm>
#include <cstring>

namespace korvane::Wav {

std::array<std::uint8_t, 44> header(std::uint64_t samples) {
    constexpr std::uint64_t maxField = 0xFFFFFFFFu;
    // 2 × samples cannot overflow before it saturates: cap the count first.
    const std::uint64_t dataSize = samples >= maxField / bytesPerSample + 1 ? maxField : samples * bytesPerSample;
    // Adds the 36 header bytes that follow the RIFF size field; for example, 1000 samples give a
    // dataSize of 2000 and a riffSize of 2036.
    const std::uint64_t riffSize = std::min<std::uint64_t>(dataSize + 36, maxField);

    std::array<std::uint8_t, 44> bytes{};
    std::size_t at = 0;
    auto text = [&](const char* value) {
        std::memcpy(bytes.data() + at, value, 4);
        at += 4;
    };
    auto number = [&](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes[at++] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    text("RIFF");
    number(riffSize, 4);
    text("WAVE");
    text("fmt ");
    number(16, 4);
    number(1, 2);
    number(1, 2);
    number(sampleRate, 4);
    // The byte rate is 16000 × 2 = 32000.
    number(sampleRate * bytesPerSample, 4);
    number(bytesPerSample, 2);
    number(16, 2);
    text("data");
    number(dataSize, 4);
    return bytes;
}

std::uint64_t samples(std::uint64_t fileSize) {
    // A 45-byte file yields 0, because an odd trailing byte is never counted.
    return fileSize < headerSize ? 0 : (fileSize - headerSize) / bytesPerSample;
}

}  // namespace korvane::Wav
