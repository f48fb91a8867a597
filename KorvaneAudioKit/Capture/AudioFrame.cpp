/*
 * Serialises a frame into a 17-byte header of 1 + 4 + 8 + 4 bytes followed by the samples, written
 * byte by byte in little-endian order whatever the host's byte order.
 */
#include "KorvaneAudioKit/Capture/AudioFrame.hpp"

namespace korvane {

std::vector<std::uint8_t> AudioFrame::encoded() const {
    // Example: 160 samples give 320 payload bytes and a 337-byte frame. A frame with no samples is
    // the bare header.
    const std::size_t payload = samples.size() * 2;
    std::vector<std::uint8_t> bytes(headerSize + payload);
    std::uint8_t* out = bytes.data();
    auto put = [&out](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            *out++ = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    put(static_cast<std::uint8_t>(lane), 1);
    put(seq, 4);
    put(firstSampleIndex, 8);
    put(static_cast<std::uint32_t>(payload), 4);
    for (const std::int16_t sample : samples) {
        put(static_cast<std::uint16_t>(sample), 2);
    }
    return bytes;
}

}  // namespace korvane
