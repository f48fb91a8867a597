/*
 * Lays down RIFF/WAVE images byte by byte, in little-endian order. put16, put32 and putTag feed
 * chunk, and chunk outputs are joined by riff. fmtBody and pcm16Body supply chunk bodies, and
 * monoPcm16Wav combines them into the plain mono 16-bit layout whose samples start at byte 44.
 * ScratchFolder creates a fresh directory, writes named files into it, and deletes it with all its
 * contents when destroyed.
 */
#pragma once

// Builders of small RIFF/WAVE images and temporary files for the audio tests.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <unistd.h>

namespace sonvex::testing {

using Bytes = std::vector<std::byte>;

inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(std::byte(v & 0xFF));
    // Low byte first, as RIFF fields are little-endian; put32 builds on this by writing its low
    // half first.
    b.push_back(std::byte(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}
inline void putTag(Bytes& b, const char* tag) {
    for (int i = 0; i < 4; ++i) {
        // Copies exactly four characters, so every tag passed must have at least four.
        b.push_back(std::byte(tag[i]));
    }
}

inline Bytes chunk(const char* tag, const Bytes& body, std::uint32_t declaredSize) {
    Bytes b;
    putTag(b, tag);
    // Writes the size as given and adds no pad byte, so tests can declare sizes that disagree with
    // the body.
    put32(b, declaredSize);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
inline Bytes chunk(const char* tag, const Bytes& body) {
    Bytes b = chunk(tag, body, static_cast<std::uint32_t>(body.size()));
    // An odd body gets one zero pad byte that the size field does not count; an 11-byte body
    // becomes 8 + 11 + 1 = 20 bytes.
    if (body.size() % 2 == 1) {
        b.push_back(std::byte{0});
    }
    return b;
}

/// A "fmt " chunk body; `subFormat` set makes it WAVE_FORMAT_EXTENSIBLE (40 bytes).
inline Bytes fmtBody(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                     int subFormat = -1) {
    Bytes b;
    put16(b, subFormat >= 0 ? 0xFFFE : format);
    put16(b, channels);
    put32(b, rate);
    // Bytes per frame, e.g. 1 channel × 16 bits / 8 = 2. The byte rate is rate × align, which is
    // 32000 at 16000 Hz.
    const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
    put32(b, rate * align);
    put16(b, align);
    put16(b, bits);
    if (subFormat >= 0) {
        // 22 counts the extension bytes that follow this field: 2 + 4 + 2 + 14. That brings the
        // body to 40 bytes.
        put16(b, 22);
        put16(b, bits);
        put32(b, channels == 1 ? 0x4 : 0x3);
        // The sub-format code fills the first two bytes of the 16-byte sub-format field, and the
        // fixed 14-byte tail completes it.
        put16(b, static_cast<std::uint16_t>(subFormat));
        const unsigned char guidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        for (unsigned char c : guidTail) {
            b.push_back(std::byte(c));
        }
    }
    return b;
}

inline Bytes pcm16Body(const std::vector<std::int16_t>& samples) {
    Bytes b;
    for (auto s : samples) {
        put16(b, static_cast<std::uint16_t>(s));
    }
    return b;
}

/// "RIFF" size "WAVE" followed by the given chunks.
inline Bytes riff(std::initializer_list<Bytes> chunks) {
    Bytes body;
    putTag(body, "WAVE");
    for (const auto& c : chunks) {
        body.insert(body.end(), c.begin(), c.end());
    }
    Bytes b;
    putTag(b, "RIFF");
    // The size counts everything after this field, starting with the WAVE tag, which is the image
    // length minus 8.
    put32(b, static_cast<std::uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes monoPcm16Wav(const std::vector<std::int16_t>& samples, std::uint32_t rate = 16000) {
    return riff({chunk("fmt ", fmtBody(1, 1, rate, 16)), chunk("data", pcm16Body(samples))});
}

/// A folder under the system's temporary directory, removed with its contents.
class ScratchFolder {
public:
    ScratchFolder() {
        auto base = std::filesystem::temp_directory_path();
        for (int i = 0;; ++i) {
            path_ = base / ("coreaudio-test-" + std::to_string(::getpid()) + "-" + std::to_string(i));
            // create_directory returns false when the name already exists, so the suffix keeps
            // rising until a new directory is made. Other errors throw from here.
            if (std::filesystem::create_directory(path_)) {
                break;
            }
        }
    }
    ~ScratchFolder() {
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Copying is deleted so that only one object ever deletes the folder.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::filesystem::path write(const std::string& name, const Bytes& bytes) const {
        const auto file = path_ / name;
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The stream is closed when this function returns, so the file is complete before a caller
        // maps it.
        return file;
    }

private:
    std::filesystem::path path_;
};

}  // namespace sonvex::testing
