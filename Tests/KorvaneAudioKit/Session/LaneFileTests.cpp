/*
 * Exercises LaneFile, which writes one lane's 16-bit samples after a 44-byte WAV header and places
 * each appended block by its position on the session axis. Each append is measured against the
 * lane's current length: blocks wholly behind it are dropped, overlapping ones are trimmed and
 * gaps are zero-filled, and the returned run says where the written samples start. The header's
 * size fields stay zero until finishHeader. Further tests cover a failed write, a symbolic link at
 * the path, an existing file and a missing directory.
 */
#include "KorvaneAudioKit/Session/LaneFile.hpp"
#include "Tests/KorvaneAudioKit/Session/SessionTestSupport.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using korvane::Lane;
using korvane::LaneFile;
using korvane::test::TemporaryDirectory;

// Consecutive values from start, e.g. ramp(3, 5) gives 5, 6, 7, so a comparison shows exactly
// which part of a block was kept.
std::vector<std::int16_t> ramp(std::size_t count, std::int16_t start) {
    std::vector<std::int16_t> values(count);
    std::iota(values.begin(), values.end(), start);
    return values;
}

TEST(LaneFile, PlacesBlocksOnTheSessionAxis) {
    TemporaryDirectory directory;
    const auto path = directory / "mic.wav";
    LaneFile file(path, Lane::mic);
    EXPECT_EQ(std::filesystem::file_size(path), 44u);

    auto written = file.append(ramp(1000, 1), 0);
    EXPECT_EQ(written.position, 0u);
    EXPECT_EQ(written.samples, ramp(1000, 1));

    // Wholly behind the end: nothing written, no samples.
    written = file.append(ramp(100, 5000), 900);
    // The block covers 900 to 999, all below the lane length of 1000, so the reported position is
    // that length.
    EXPECT_EQ(written.position, 1000u);
    EXPECT_TRUE(written.samples.empty());

    // 160 samples beyond the end: zeros, then the block, as one run from the old end.
    written = file.append(ramp(10, 7), 1160);
    // 1160 minus the length 1000 gives the 160 zeros, and the lane ends at 1170 afterwards.
    EXPECT_EQ(written.position, 1000u);
    std::vector<std::int16_t> expected(160, 0);
    const auto block = ramp(10, 7);
    expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(written.samples, expected);

    // Overlapping the end by 100: only the rest is written.
    written = file.append(ramp(300, 100), 1070);
    EXPECT_EQ(written.position, 1170u);
    // The block's first value 100 sits at 1070, so the kept part starting at 1170 begins with 100
    // + 100 = 200; the lane grows to 1370.
    EXPECT_EQ(written.samples, ramp(200, 200));

    // An empty block beyond the end pads; one not beyond writes nothing.
    EXPECT_EQ(file.append({}, 1400).samples, std::vector<std::int16_t>(30, 0));
    EXPECT_TRUE(file.append({}, 10).samples.empty());
    EXPECT_EQ(file.samples(), 1400u);

    const auto payload = korvane::test::lanePayload(path);
    ASSERT_EQ(payload.size(), 1400u);
    EXPECT_EQ(std::vector<std::int16_t>(payload.begin(), payload.begin() + 1000), ramp(1000, 1));
    EXPECT_EQ(payload[1159], 0);
    EXPECT_EQ(payload[1160], 7);
    // Index 1159 is the last padding zero, 1160 holds the first of ramp(10, 7) and 1170 the
    // trimmed block's first value.
    EXPECT_EQ(payload[1170], 200);

    // The header keeps saying 0 samples until it is finished.
    EXPECT_EQ(korvane::test::fileBytes(path)[40], 0);
    file.finishHeader();
    const auto bytes = korvane::test::fileBytes(path);
    // 1400 samples of two bytes give 2800 data bytes, and the RIFF size at byte 4 adds 36; both
    // fit in the two bytes read.
    EXPECT_EQ(bytes[4] | bytes[5] << 8, 2800 + 36);
    EXPECT_EQ(bytes[40] | bytes[41] << 8, 2800);
    EXPECT_EQ(bytes.size(), 44u + 2800u);
}

TEST(LaneFile, AFailedWriteLeavesTheLaneAsItWas) {
    TemporaryDirectory directory;
    const auto path = directory / "system.wav";
    LaneFile file(path, Lane::system);
    file.append(ramp(100, 1), 0);
    {
        // The limit allows the header plus 150 samples, so appending 100 samples after the first
        // 100 runs out of room partway.
        korvane::test::FileSizeLimit limit(44 + 2 * 150);
        EXPECT_THROW(file.append(ramp(100, 500), 100), std::system_error);
    }
    EXPECT_EQ(file.samples(), 100u);
    // 44 + 200 is the header plus the earlier 100 samples, so the partly written bytes are gone.
    EXPECT_EQ(std::filesystem::file_size(path), 44u + 200u);
    // The next block lands at the lane's length, not after a partial write.
    const auto written = file.append(ramp(10, 900), 100);
    EXPECT_EQ(written.position, 100u);
    const auto payload = korvane::test::lanePayload(path);
    ASSERT_EQ(payload.size(), 110u);
    EXPECT_EQ(payload[100], 900);
}

TEST(LaneFile, ReplacesALinkOfItsNameInsteadOfWritingThroughIt) {
    TemporaryDirectory directory;
    const auto victim = directory / "victim.txt";
    std::ofstream(victim) << "not audio";
    const auto path = directory / "mic.wav";
    // mic.wav is a symbolic link to another file before the lane is opened.
    std::filesystem::create_symlink(victim, path);
    {
        LaneFile file(path, Lane::mic);
        file.append(std::vector<std::int16_t>(10, 7), 0);
        file.finishHeader();
    }
    EXPECT_EQ(korvane::test::fileBytes(victim).size(), 9u);
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(korvane::test::lanePayload(path), std::vector<std::int16_t>(10, 7));
}

TEST(LaneFile, ReplacesAnExistingFileAndReportsOneItCannotCreate) {
    TemporaryDirectory directory;
    const auto path = directory / "mic.wav";
    korvane::test::writeLane(path, std::vector<std::int16_t>(5000, 3));
    { LaneFile file(path, Lane::mic); }
    EXPECT_EQ(std::filesystem::file_size(path), 44u);
    try {
        LaneFile file(directory / "absent" / "mic.wav", Lane::mic);
        FAIL() << "created a lane file in a missing directory";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.path1(), directory / "absent" / "mic.wav");
    }
}

}  // namespace
