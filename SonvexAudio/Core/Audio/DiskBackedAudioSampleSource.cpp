/*
 * Serves samples from bytes held by MappedData, decoding 16-bit PCM or raw little-endian floats on
 * request. The constructor checks that the sample count fits the mapped bytes, and copySamples
 * reads only the range that contractRange returns. cleanup deletes a backing temporary file.
 */
#include "SonvexAudio/Core/Audio/DiskBackedAudioSampleSource.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace sonvex {

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const MappedData> mappedData,
                                                         Encoding encoding,
                                                         std::optional<std::filesystem::path> temporaryFileURL,
                                                         std::int64_t sampleCount)
    : mappedData_(std::move(mappedData)),
      encoding_(encoding),
      temporaryFileURL_(std::move(temporaryFileURL)),
      sampleCount_(sampleCount) {
    // A null mapping counts as zero bytes, so it passes only when the count and any PCM data
    // offset are zero.
    const std::uint64_t available = mappedData_ ? mappedData_->size() : 0;
    std::uint64_t needed = 0;
    if (const auto* pcm = std::get_if<Pcm16>(&encoding_)) {
        needed = pcm->dataOffset + 2 * static_cast<std::uint64_t>(sampleCount_);
    } else {
        needed = 4 * static_cast<std::uint64_t>(sampleCount_);
    }
    if (sampleCount_ < 0 || needed > available) {
        throw std::invalid_argument("DiskBackedAudioSampleSource: the sample count exceeds the mapped bytes");
    }
}

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    const auto range = contractRange(sampleCount_, offset, count);
    // Returning here keeps an empty request from dereferencing mappedData_, which may be null.
    if (range.count == 0) {
        return;
    }
    const std::byte* base = mappedData_->bytes().data();
    const auto n = static_cast<std::size_t>(range.count);
    if (const auto* pcm = std::get_if<Pcm16>(&encoding_)) {
        const std::byte* in = base + pcm->dataOffset + 2 * static_cast<std::size_t>(range.offset);
        constexpr float scale = 1.0f / 32768.0f;
        for (std::size_t i = 0; i < n; ++i) {
            // Bytes are assembled low then high, and the cast reads the unsigned value as signed:
            // bytes 0x00 0x80 give -32768, which scales to exactly -1.
            const auto value = static_cast<std::int16_t>(std::to_integer<unsigned>(in[2 * i]) |
                                                         std::to_integer<unsigned>(in[2 * i + 1]) << 8);
            destination[i] = static_cast<float>(value) * scale;
        }
        return;
    }
    const std::byte* in = base + 4 * static_cast<std::size_t>(range.offset);
    // On little-endian hosts the file bytes already are the floats; elsewhere each group of four
    // is assembled high byte first into an integer and bit-cast.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(destination, in, n * sizeof(float));
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t bits = 0;
            for (int b = 3; b >= 0; --b) {
                bits = bits << 8 | std::to_integer<std::uint32_t>(in[4 * i + static_cast<std::size_t>(b)]);
            }
            destination[i] = std::bit_cast<float>(bits);
        }
    }
}

void DiskBackedAudioSampleSource::cleanup() const {
    if (temporaryFileURL_) {
        // The error-code overload keeps a missing or unremovable file from throwing.
        std::error_code ignored;
        std::filesystem::remove(*temporaryFileURL_, ignored);
    }
}

}  // namespace sonvex
