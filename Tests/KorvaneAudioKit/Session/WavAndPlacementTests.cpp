/*
 * Tests for the WAV header writer, the sample count derived from a file size, and Placement, which
 * decides how a block of samples meets a lane's current end. Each test runs a table of cases and
 * reports the input on any mismatch. The header must match a fixed 44-byte table when empty. Its
 * two size fields must grow by two bytes per sample and stop at 0xFFFFFFFF rather than wrap.
 */
#include "KorvaneAudioKit/Session/Placement.hpp"
#include "KorvaneAudioKit/Session/Wav.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using korvane::Placement;

// Reads a little-endian 32-bit field. The top byte is widened to uint32 before the 24-bit shift,
// so a byte of 0x80 or more does not overflow the promoted int.
std::uint32_t le32(const std::array<std::uint8_t, 44>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

TEST(Wav, HeaderDescribes16kHzMonoPcmAndSaturatesItsSizes) {
    const auto empty = korvane::Wav::header(0);
    const std::uint8_t expected[44] = {'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                                       ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0x3E, 0,   0,   0x00, 0x7D,
                                       0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
    EXPECT_EQ(std::memcmp(empty.data(), expected, 44), 0);

    struct Case {
        std::uint64_t samples;
        std::uint32_t riff;
        std::uint32_t data;
    };
    // The data size is 2 bytes per sample and the RIFF size is 36 more. For example, 48000 samples
    // give 96000 and 96036. 2147483629 samples give 0xFFFFFFDA and 0xFFFFFFFE, the last RIFF size
    // that still fits. From 2147483648 samples, twice the count no longer fits, so both fields
    // hold 0xFFFFFFFF.
    const Case cases[] = {
        {1, 38, 2},
        {48000, 96036, 96000},
        {2147483629ull, 0xFFFFFFFEu, 0xFFFFFFDAu},  // RIFF size saturates only past 0xFFFFFFFF
        {2147483630ull, 0xFFFFFFFFu, 0xFFFFFFDCu},
        {2147483647ull, 0xFFFFFFFFu, 0xFFFFFFFEu},
        {2147483648ull, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        const auto header = korvane::Wav::header(c.samples);
        EXPECT_EQ(le32(header, 4), c.riff) << c.samples;
        EXPECT_EQ(le32(header, 40), c.data) << c.samples;
    }
}

TEST(Wav, CountsSamplesByFileSize) {
    // Samples are the whole 2-byte units after the 44-byte header. Anything shorter counts as
    // zero, an odd trailing byte is dropped, and 3244 gives (3244 - 44) / 2 = 1600.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 0},  {43, 0}, {44, 0},     {45, 0},
                                                             {46, 1}, {47, 1}, {3244, 1600}};
    for (const auto& [size, samples] : cases) {
        EXPECT_EQ(korvane::Wav::samples(size), samples) << size;
    }
}

TEST(Placement, FillsGapsAndDropsOverlaps) {
    struct Case {
        std::uint64_t end, index;
        std::int64_t count;
        std::uint64_t silence;
        std::int64_t skip;
    };
    // Each case is lane end, block index, block count, then the expected silence and skip. A block
    // starting past the end gets index - end zeros first. A block starting before it has
    // min(count, end - index) samples dropped, so 900 with 300 samples at end 1000 skips 100, and
    // one starting at 500 skips all 300.
    const Case cases[] = {
        {1000, 1000, 10, 0, 0},                              // continues the lane
        {1000, 1160, 10, 160, 0},                            // gap: zeros first
        {1000, 900, 300, 0, 100},                            // overlap by 100
        {1000, 500, 300, 0, 300},                            // wholly behind the end
        {1000, 700, 300, 0, 300},                            // ends exactly at the end
        {0, 0, 0, 0, 0},          {1000, 2000, 0, 1000, 0},  // empty block beyond the end pads
        {1000, 10, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const Placement placement(c.end, c.index, c.count);
        EXPECT_EQ(placement.silence, c.silence) << c.end << " " << c.index << " " << c.count;
        EXPECT_EQ(placement.skip, c.skip) << c.end << " " << c.index << " " << c.count;
    }
}

}  // namespace
