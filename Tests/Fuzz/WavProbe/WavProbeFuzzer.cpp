// Feeds arbitrary bytes to the in-place WAV probe: it must never read past the
// image, and an accepted layout must lie inside it.
#include "SonvexAudio/Core/Audio/PcmWavProbe.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    for (int rate : {16000, 44100}) {
        if (const auto layout = sonvex::probePcmWav(bytes, rate)) {
            if (layout->sampleCount < 0 || layout->dataOffset > size ||
                2 * static_cast<std::uint64_t>(layout->sampleCount) > size - layout->dataOffset) {
                std::abort();
            }
        }
    }
    return 0;
}
