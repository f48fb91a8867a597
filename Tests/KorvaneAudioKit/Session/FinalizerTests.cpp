#include "KorvaneAudioKit/Capture/CaptureFailure.hpp"
#include "KorvaneAudioKit/Session/Finalizer.hpp"
#include "KorvaneAudioKit/Session/Manifest.hpp"
#include "KorvaneAudioKit/Session/SessionFiles.hpp"
#include "Platform/Media/AacFileWriter.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Tests/KorvaneAudioKit/Session/SessionTestSupport.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// What every fsync of this program flushed while a test watches: the path of
// the descriptor and whether the watched directory still held "mic.wav".
// `failOnce` makes the next flush of that file fail with ENOSPC, as a full
// disk's delayed allocation does.
struct SyncWatch {
    std::mutex mutex;
    std::optional<std::filesystem::path> directory;
    std::vector<std::pair<std::string, bool>> syncs;
    std::optional<std::filesystem::path> failOnce;
};

SyncWatch& syncWatch() {
    static SyncWatch watch;
    return watch;
}

}  // namespace

// Stands in for the C library's fsync in this test program, so the order of
// flushes and deletions can be seen; it flushes all the same.
extern "C" int fsync(int fd) {
    auto& watch = syncWatch();
    {
        std::lock_guard lock(watch.mutex);
        if (watch.directory || watch.failOnce) {
            std::error_code error;
            const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
            if (watch.failOnce && path == *watch.failOnce) {
                watch.failOnce.reset();
                errno = ENOSPC;
                return -1;
            }
            if (watch.directory) {
                watch.syncs.emplace_back(path.string(), std::filesystem::exists(*watch.directory / "mic.wav", error));
            }
        }
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

// While set, the next move of "recording-partial.m4a" fails, as a crash
// just before it would leave the directory.
std::atomic<bool> failNextMoveIntoPlace{false};

}  // namespace

// Stands in for the C library's rename in this test program; it renames all
// the same.
extern "C" int rename(const char* from, const char* to) {
    if (std::string_view(from).ends_with("/recording-partial.m4a") && failNextMoveIntoPlace.exchange(false)) {
        errno = EIO;
        return -1;
    }
    return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

namespace fs = std::filesystem;
using korvane::CaptureFailure;
using korvane::Finalizer;
using korvane::Lane;
using korvane::LaneHealth;
using korvane::Manifest;
using korvane::SessionID;
using korvane::test::TemporaryDirectory;

std::vector<std::int16_t> toneLane(std::size_t count, double frequency) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * frequency * static_cast<double>(i) / 16000));
    }
    return samples;
}

// A stopped session's directory, as the session files leave it.
void stoppedSession(const fs::path& directory, const std::vector<std::int16_t>& mic,
                    const std::vector<std::int16_t>& system) {
    korvane::SessionFiles session(directory, SessionID("s1"), 1234,
                                  {{Lane::mic, LaneHealth::ok}, {Lane::system, LaneHealth::ok}});
    session.append(mic, Lane::mic, 0);
    session.append(system, Lane::system, 0);
    session.stop(korvane::StopReason::requested);
    // The stop padded the lanes to one length; put back lanes of their own
    // lengths with headers still at 0 samples, as an unclean stop leaves them.
    korvane::test::writeLane(directory / "mic.wav", mic);
    korvane::test::writeLane(directory / "system.wav", system);
}

float peak(const std::vector<float>& values, std::size_t from, std::size_t to) {
    float result = 0;
    for (std::size_t i = from; i < std::min(to, values.size()); ++i) {
        result = std::max(result, std::abs(values[i]));
    }
    return result;
}

std::vector<std::vector<float>> decode(const fs::path& file) {
    platform::AudioFileReader reader(file);
    auto buffer = reader.read(static_cast<std::size_t>(reader.length()));
    return {std::vector<float>(buffer.samples(0).begin(), buffer.samples(0).end()),
            std::vector<float>(buffer.samples(1).begin(), buffer.samples(1).end())};
}

TEST(Finalizer, EncodesTheLanesIntoAStereoAacRecording) {
    TemporaryDirectory directory;
    stoppedSession(directory.path(), toneLane(48000, 440), toneLane(32000, 1000));

    const auto result = Finalizer::finalize(directory.path(), SessionID("ignored"));
    EXPECT_EQ(result, (Finalizer::Result{48000, "recording.m4a"}));

    const auto recording = directory / "recording.m4a";
    EXPECT_EQ(korvane::test::probeStream(recording, "codec_name"), "aac");
    EXPECT_EQ(korvane::test::probeStream(recording, "sample_rate"), "16000");
    EXPECT_EQ(korvane::test::probeStream(recording, "channels"), "2");
    const auto bitRate = korvane::test::probeStream(recording, "bit_rate");
    ASSERT_TRUE(bitRate.has_value());
    EXPECT_NEAR(std::stod(*bitRate), 64000, 16000);
    const auto frames = korvane::test::probeStream(recording, "duration_ts");
    ASSERT_TRUE(frames.has_value());
    EXPECT_NEAR(std::stod(*frames), 48000, 2048);

    // Channel 0 is the mic lane, channel 1 the system lane, silent after its end.
    const auto channels = korvane::test::decodeWithTool(recording, 2);
    ASSERT_NEAR(static_cast<double>(channels[0].size()), 48000, 2048);
    EXPECT_GT(peak(channels[0], 40000, 47000), 0.3f);
    EXPECT_GT(peak(channels[1], 20000, 30000), 0.3f);
    EXPECT_LT(peak(channels[1], 32000 + 2048, 48000), 0.001f);

    EXPECT_FALSE(fs::exists(directory / "mic.wav"));
    EXPECT_FALSE(fs::exists(directory / "system.wav"));
    EXPECT_FALSE(fs::exists(directory / "recording-partial.m4a"));
    const auto manifest = Manifest::read(directory.path());
    EXPECT_EQ(manifest.status, Manifest::Status::finalized);
    EXPECT_EQ(manifest.recording, (Manifest::RecordingFile{"recording.m4a", 48000}));
    EXPECT_EQ(manifest.sessionId, SessionID("s1"));
    EXPECT_EQ(manifest.startedAt, 1234);

    // Again: nothing is encoded, the same recording is reported.
    struct stat before {};
    ::stat(recording.c_str(), &before);
    const auto again = Finalizer::finalize(directory.path(), SessionID("ignored"));
    EXPECT_EQ(again, (Finalizer::Result{48000, "recording.m4a"}));
    struct stat after {};
    ::stat(recording.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(Finalizer, ARerunAfterACrashBeforeTheRenameFinalises) {
    TemporaryDirectory directory;
    const auto mic = toneLane(20000, 300);
    stoppedSession(directory.path(), mic, toneLane(20000, 700));
    // The crash left half an encoding behind.
    std::ofstream(directory / "recording-partial.m4a") << "truncated";

    const auto result = Finalizer::finalize(directory.path(), SessionID("s1"));
    EXPECT_EQ(result, (Finalizer::Result{20000, "recording.m4a"}));
    EXPECT_FALSE(fs::exists(directory / "recording-partial.m4a"));
    EXPECT_EQ(platform::AudioFileReader(directory / "recording.m4a").length(), 20000u);
}

TEST(Finalizer, ReplacesARecordingThatThisSessionDidNotMake) {
    // A reused directory still holds an earlier session's recording of the
    // same length; the new lanes must be encoded, not deleted.
    TemporaryDirectory directory;
    {
        platform::AacFileWriter stale(directory / "recording.m4a");
        const std::vector<float> silence(30000, 0.0f);
        const float* channels[] = {silence.data(), silence.data()};
        stale.write(channels, silence.size());
        stale.close();
    }
    stoppedSession(directory.path(), toneLane(30000, 500), toneLane(30000, 500));
    Finalizer::finalize(directory.path(), SessionID("s1"));
    const auto channels = decode(directory / "recording.m4a");
    EXPECT_GT(peak(channels[0], 1000, 29000), 0.3f);
}

TEST(Finalizer, KeepsTheRecordingItAlreadyMadeWhenDeletingLanesFailedBefore) {
    // The manifest names the recording but the lanes are still there (the
    // last run stopped before deleting them): no new encoding.
    TemporaryDirectory directory;
    stoppedSession(directory.path(), toneLane(16000, 500), toneLane(16000, 500));
    Finalizer::finalize(directory.path(), SessionID("s1"));
    korvane::test::writeLane(directory / "mic.wav", toneLane(16000, 500));
    korvane::test::writeLane(directory / "system.wav", toneLane(16000, 500));
    struct stat before {};
    ::stat((directory / "recording.m4a").c_str(), &before);
    EXPECT_EQ(Finalizer::finalize(directory.path(), SessionID("s1")), (Finalizer::Result{16000, "recording.m4a"}));
    struct stat after {};
    ::stat((directory / "recording.m4a").c_str(), &after);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::exists(directory / "mic.wav"));
}

// Every write of an encoded file fails with ENOSPC while it lives: no room
// for another encoding.
struct NoRoomToEncode {
    NoRoomToEncode() { platform::media_detail::setWriteFaultHookForTesting(refuse); }
    ~NoRoomToEncode() { platform::media_detail::setWriteFaultHookForTesting(nullptr); }
    NoRoomToEncode(const NoRoomToEncode&) = delete;
    NoRoomToEncode& operator=(const NoRoomToEncode&) = delete;
    static int refuse(bool, std::uint64_t, std::size_t) { return ENOSPC; }
};

TEST(Finalizer, ARetryAfterAFullDiskAtTheManifestKeepsTheRecordingItMade) {
    const auto mic = toneLane(40000, 440);
    const auto system = toneLane(36000, 660);
    // The bytes a finalisation without a fault gives.
    TemporaryDirectory clean;
    stoppedSession(clean.path(), mic, system);
    Finalizer::finalize(clean.path(), SessionID("s1"));
    const auto expected = korvane::test::fileBytes(clean / "recording.m4a");

    // Also in a reused directory, where an earlier session's recording of
    // the same length lies.
    for (const bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "reused directory" : "new directory");
        TemporaryDirectory directory;
        if (reused) {
            stoppedSession(directory.path(), toneLane(40000, 1500), toneLane(40000, 1500));
            Finalizer::finalize(directory.path(), SessionID("s0"));
        }
        stoppedSession(directory.path(), mic, system);
        {
            std::lock_guard lock(syncWatch().mutex);
            syncWatch().failOnce = directory / "manifest.json.tmp";
        }
        try {
            Finalizer::finalize(directory.path(), SessionID("s1"));
            ADD_FAILURE() << "finalised without room for the manifest";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), ENOSPC) << error.what();
        }
        {
            std::lock_guard lock(syncWatch().mutex);
            ASSERT_FALSE(syncWatch().failOnce.has_value()) << "the manifest was never flushed";
        }
        // This session's recording is in place; the session is not finalised
        // and keeps its lanes.
        EXPECT_EQ(korvane::test::fileBytes(directory / "recording.m4a"), expected);
        const auto stopped = Manifest::read(directory.path());
        EXPECT_EQ(stopped.sessionId, SessionID("s1"));
        EXPECT_EQ(stopped.status, Manifest::Status::stopped);
        EXPECT_TRUE(fs::exists(directory / "mic.wav"));

        // Room for a page, not for a second recording.
        {
            const NoRoomToEncode full;
            EXPECT_EQ(Finalizer::finalize(directory.path(), SessionID("s1")),
                      (Finalizer::Result{40000, "recording.m4a"}));
        }
        EXPECT_EQ(korvane::test::fileBytes(directory / "recording.m4a"), expected);
        const auto manifest = Manifest::read(directory.path());
        EXPECT_EQ(manifest.status, Manifest::Status::finalized);
        EXPECT_EQ(manifest.recording, (Manifest::RecordingFile{"recording.m4a", 40000}));
        EXPECT_FALSE(fs::exists(directory / "mic.wav"));
        EXPECT_FALSE(fs::exists(directory / "system.wav"));
    }
}

TEST(Finalizer, AMoveIntoPlaceCutShortLeavesNoEarlierRecordingNamed) {
    // A reused directory: an earlier session's recording of the same length
    // lies there while this session's is named and about to replace it.
    TemporaryDirectory directory;
    stoppedSession(directory.path(), toneLane(30000, 1500), toneLane(30000, 1500));
    Finalizer::finalize(directory.path(), SessionID("s0"));
    stoppedSession(directory.path(), toneLane(30000, 440), toneLane(30000, 660));
    failNextMoveIntoPlace = true;
    try {
        Finalizer::finalize(directory.path(), SessionID("s1"));
        ADD_FAILURE() << "finalised without moving the recording into place";
    } catch (const CaptureFailure& failure) {
        EXPECT_STREQ(failure.what(), "could not move recording-partial.m4a into place");
    }
    ASSERT_FALSE(failNextMoveIntoPlace);
    EXPECT_TRUE(fs::exists(directory / "mic.wav"));

    EXPECT_EQ(Finalizer::finalize(directory.path(), SessionID("s1")), (Finalizer::Result{30000, "recording.m4a"}));
    // This session's recording, not the earlier one's.
    TemporaryDirectory clean;
    stoppedSession(clean.path(), toneLane(30000, 440), toneLane(30000, 660));
    Finalizer::finalize(clean.path(), SessionID("s1"));
    EXPECT_EQ(korvane::test::fileBytes(directory / "recording.m4a"), korvane::test::fileBytes(clean / "recording.m4a"));
}

TEST(Finalizer, SaysWhenItFoundNoRoomForThePiecesAndEncodedInOnePass) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "no room for the pieces" : "room");
        TemporaryDirectory directory;
        stoppedSession(directory.path(), toneLane(96000, 440), toneLane(96000, 660));
        std::vector<std::string> lines;
        Finalizer::Result result;
        int refused = 0;
        {
            korvane::test::PiecesWithoutRoom noRoom(full);
            result = Finalizer::finalize(directory.path(), SessionID("s7"),
                                         [&](const std::string& line) { lines.push_back(line); });
            refused = noRoom.refusedWrites();
        }
        EXPECT_EQ(result, (Finalizer::Result{96000, "recording.m4a"}));
        EXPECT_EQ(refused, full ? 1 : 0);
        if (!full) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "session s7: no room in " + directory.path().string() +
                                " for the pieces of its recording, encoded again in one pass");
    }
}

TEST(Finalizer, EncodesASingleLaneWithSilenceInTheOther) {
    TemporaryDirectory directory;
    korvane::test::writeLane(directory / "system.wav", toneLane(10000, 800));
    const auto result = Finalizer::finalize(directory.path(), SessionID("fresh"));
    EXPECT_EQ(result, (Finalizer::Result{10000, "recording.m4a"}));
    const auto channels = decode(directory / "recording.m4a");
    EXPECT_LT(peak(channels[0], 0, 10000), 0.001f);
    EXPECT_GT(peak(channels[1], 1000, 9000), 0.3f);

    // Without a readable manifest a new one is written for the given session.
    const auto manifest = Manifest::read(directory.path());
    EXPECT_EQ(manifest.sessionId, SessionID("fresh"));
    EXPECT_EQ(manifest.startedAt, 0);
    EXPECT_EQ(manifest.status, Manifest::Status::finalized);
    EXPECT_EQ(manifest.lanes.size(), 2u);
    ASSERT_EQ(manifest.segments.size(), 1u);
    EXPECT_FALSE(manifest.segments[0].endSample.has_value());
    EXPECT_EQ(manifest.recording, (Manifest::RecordingFile{"recording.m4a", 10000}));
}

TEST(Finalizer, EmptyLanesGiveNoRecording) {
    TemporaryDirectory directory;
    stoppedSession(directory.path(), {}, {});
    std::ofstream(directory / "recording.m4a") << "left alone";
    EXPECT_EQ(Finalizer::finalize(directory.path(), SessionID("s1")), (Finalizer::Result{0, std::nullopt}));
    EXPECT_FALSE(fs::exists(directory / "mic.wav"));
    EXPECT_FALSE(fs::exists(directory / "system.wav"));
    const auto manifest = Manifest::read(directory.path());
    EXPECT_EQ(manifest.status, Manifest::Status::finalized);
    EXPECT_FALSE(manifest.recording.has_value());
    EXPECT_EQ(korvane::test::fileBytes(directory / "recording.m4a").size(), 10u);

    fs::remove(directory / "recording.m4a");
    EXPECT_EQ(Finalizer::finalize(directory.path(), SessionID("s1")), (Finalizer::Result{0, std::nullopt}));
}

TEST(Finalizer, FlushesTheManifestThatNamesTheRecordingBeforeDeletingALane) {
    TemporaryDirectory directory;
    stoppedSession(directory.path(), toneLane(8000, 440), toneLane(8000, 660));
    {
        std::lock_guard lock(syncWatch().mutex);
        syncWatch().directory = directory.path();
        syncWatch().syncs.clear();
    }
    Finalizer::finalize(directory.path(), SessionID("s1"));
    std::vector<std::pair<std::string, bool>> syncs;
    {
        std::lock_guard lock(syncWatch().mutex);
        syncWatch().directory.reset();
        syncs = syncWatch().syncs;
    }
    const auto named = [&](const fs::path& path) {
        return std::find_if(syncs.begin(), syncs.end(), [&](const auto& sync) { return sync.first == path.string(); });
    };
    const auto manifest = named(directory / "manifest.json.tmp");
    const auto folder =
        std::find_if(manifest, syncs.end(), [&](const auto& sync) { return sync.first == directory.path().string(); });
    ASSERT_NE(manifest, syncs.end()) << "the finalised manifest was never flushed";
    EXPECT_TRUE(manifest->second) << "a lane was deleted before the manifest was flushed";
    ASSERT_NE(folder, syncs.end()) << "the directory was not flushed after the manifest";
    EXPECT_TRUE(folder->second);
    EXPECT_FALSE(fs::exists(directory / "mic.wav"));
}

TEST(Finalizer, WithoutLanesAdoptsOnlyTheRecordingItsFinalisedManifestNames) {
    TemporaryDirectory directory;
    // s1 records and is finalised.
    stoppedSession(directory.path(), toneLane(16000, 440), toneLane(16000, 660));
    ASSERT_EQ(Finalizer::finalize(directory.path(), SessionID("s1")), (Finalizer::Result{16000, "recording.m4a"}));
    // s2 reuses the directory, records nothing and stops.
    {
        korvane::SessionFiles s2(directory.path(), SessionID("s2"), 99,
                                 {{Lane::mic, LaneHealth::ok}, {Lane::system, LaneHealth::ok}});
        s2.stop(korvane::StopReason::requested);
    }
    for (int time = 0; time < 2; ++time) {
        EXPECT_EQ(Finalizer::finalize(directory.path(), SessionID("s2")), (Finalizer::Result{0, std::nullopt}))
            << "finalising " << time + 1;
        const auto manifest = Manifest::read(directory.path());
        EXPECT_EQ(manifest.sessionId, SessionID("s2"));
        EXPECT_EQ(manifest.status, Manifest::Status::finalized);
        EXPECT_FALSE(manifest.recording.has_value());
    }

    // A stopped manifest without lanes does not adopt it either.
    {
        korvane::SessionFiles s3(directory.path(), SessionID("s3"), 99,
                                 {{Lane::mic, LaneHealth::ok}, {Lane::system, LaneHealth::ok}});
        s3.stop(korvane::StopReason::requested);
    }
    fs::remove(directory / "mic.wav");
    fs::remove(directory / "system.wav");
    EXPECT_THROW(Finalizer::finalize(directory.path(), SessionID("s3")), CaptureFailure);
    EXPECT_EQ(Manifest::read(directory.path()).status, Manifest::Status::stopped);
}

TEST(Finalizer, RefusesADirectoryTextWithANulCharacter) {
    TemporaryDirectory directory;
    stoppedSession(directory.path(), toneLane(4000, 440), toneLane(4000, 660));
    const fs::path lane((directory / "mic.wav").string() + std::string(1, '\0'));
    EXPECT_THROW(Finalizer::finalize(lane, SessionID("s1")), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(directory / "mic.wav"));
}

TEST(Finalizer, FailsWithTheDetailsTheHostSees) {
    TemporaryDirectory directory;
    try {
        Finalizer::finalize(directory.path(), SessionID("s"));
        FAIL() << "finalised an empty directory";
    } catch (const CaptureFailure& failure) {
        EXPECT_EQ(failure.value(), CaptureFailure::Value(
                                       CaptureFailure::CaptureFailed{"no lane files in " + directory.path().string()}));
    }

    // Only a mono "recording.m4a", named by a finalised manifest, and no lanes.
    Manifest finalized(SessionID("s"), 0, {{Lane::mic, LaneHealth::ok}, {Lane::system, LaneHealth::ok}});
    finalized.status = Manifest::Status::finalized;
    finalized.recording = Manifest::RecordingFile{"recording.m4a", 4000};
    finalized.write(directory.path());
    {
        platform::AacFileWriter mono(directory / "recording.m4a", platform::AacFileSettings{16000, 1, 64000});
        const std::vector<float> samples(4000, 0.1f);
        const float* channel = samples.data();
        mono.write(&channel, samples.size());
        mono.close();
    }
    try {
        Finalizer::finalize(directory.path(), SessionID("s"));
        FAIL() << "accepted a mono recording";
    } catch (const CaptureFailure& failure) {
        EXPECT_STREQ(failure.what(), "recording.m4a is not stereo");
    }

    // A mono recording beside lanes is simply encoded again.
    korvane::test::writeLane(directory / "mic.wav", toneLane(4000, 500));
    EXPECT_EQ(Finalizer::finalize(directory.path(), SessionID("s")), (Finalizer::Result{4000, "recording.m4a"}));
    EXPECT_EQ(platform::AudioFileReader(directory / "recording.m4a").channelCount(), 2);
}

}  // namespace
