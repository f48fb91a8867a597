/*
 * Tests Finalizer::finalize, which turns a stopped session directory's lane files into a stereo
 * AAC "recording.m4a" and writes a finalized manifest naming it before deleting the lanes. The
 * program replaces the C library's fsync, rename and remove so a test can see the order of
 * flushes, make one chosen flush, move or removal fail, or, in a forked child, kill the process
 * right after the n-th change in a directory. The process-wide syncWatch, crashPoint and the two
 * atomics are that shared state, each armed by a test and disarmed when used. The tests check
 * results and bytes, rerun finalize after each kind of interruption and in reused directories, and
 * require the rerun to end with the same files as a run without faults.
 */
#include "KorvaneAudioKit/Capture/CaptureFailure.hpp"
#include "KorvaneAudioKit/Session/Finalizer.hpp"
#include "KorvaneAudioKit/Session/Manifest.hpp"
#include "KorvaneAudioKit/Session/SessionFiles.hpp"
#include "Platform/Media/AacFileWriter.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Tests/KorvaneAudioKit/Session/SessionTestSupport.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tests/Support/Process/ThreadChecker.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// What every fsync of this program flushed while a test watches: the path of
// the descriptor and whether the watched directory still held "mic.wav".
// `failOnce` makes the next flush of that file fail with ENOSPC, as a full
// disk's delayed allocation does.
struct SyncWatch {
    // fsync may be called from any thread, so each access to the watch takes this lock.
    std::mutex mutex;
    // While set, each flush is recorded.
    std::optional<std::filesystem::path> directory;
    // The flushed path, and whether "mic.wav" still existed at that moment.
    std::vector<std::pair<std::string, bool>> syncs;
    // Cleared by the flush it fails, so exactly one flush of that path fails.
    std::optional<std::filesystem::path> failOnce;
};

// A function-local static is built on first use, so fsync can reach it whenever it is called.
SyncWatch& syncWatch() {
    static SyncWatch watch;
    return watch;
}

// A crash point of a child process: the `at`-th change made in `directory`
// (a flush, a rename, a removal, or the first write of an encoding beyond
// its start), right after which the child is killed. What that change was
// lies in memory the parent shares.
struct CrashPoint {
    // Only changes to this directory itself or to a file directly in it are counted.
    std::filesystem::path directory;
    // Zero disarms the crash point; changeMade then returns at once.
    int at = 0;
    int made = 0;
    // Points into a 256-byte mapping shared with the parent, so the parent can read what the last
    // change was after the kill.
    char* what = nullptr;
};

CrashPoint& crashPoint() {
    static CrashPoint point;
    return point;
}

// SIGKILL runs no destructors or exit handlers, much as a crash would. The loop keeps the function
// from returning until the signal lands.
[[noreturn]] void killThisProcess() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

// Counts each change to the directory or a file in it, and kills the process at the at-th. The
// text is the change and the file name, or "the directory" for a flush of the directory itself.
// For example, with at set to 3, a third change that renames the partial leaves "rename
// recording-partial.m4a".
void changeMade(const std::filesystem::path& path, std::string_view change) {
    auto& point = crashPoint();
    if (point.at == 0 || (path != point.directory && path.parent_path() != point.directory)) {
        return;
    }
    if (++point.made == point.at) {
        const std::string what = std::string(change) + " " +
                                 (path == point.directory ? std::string("the directory") : path.filename().string());
        // Bounded to 256 bytes, the size of the shared mapping; longer text is cut.
        std::snprintf(point.what, 256, "%s", what.c_str());
        killThisProcess();
    }
}

// Returning 0 lets every write through. The first output write past offset 0 counts as one change
// to the partial file, so a crash can land in the middle of an encoding. The flag is per process,
// and each forked child installs the hook afresh.
int changeWhileEncoding(bool output, std::uint64_t offset, std::size_t) {
    static bool counted = false;
    if (output && offset > 0 && !counted) {
        counted = true;
        changeMade(crashPoint().directory / "recording-partial.m4a", "write");
    }
    return 0;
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
            // On error the path is empty and matches nothing.
            const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
            // The failed flush returns before the real fsync, so nothing is flushed for it.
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
    // Going straight to the system call avoids calling this replacement again.
    const auto result = static_cast<int>(::syscall(SYS_fsync, fd));
    // Only a successful flush counts as a change, and only while a crash point is armed.
    if (result == 0 && crashPoint().at != 0) {
        std::error_code error;
        changeMade(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error), "flush");
    }
    return result;
}

namespace {

// While set, the next move of "recording-partial.m4a" fails, as a crash
// just before it would leave the directory.
std::atomic<bool> failNextMoveIntoPlace{false};

// While set, the next removal of a file by that name fails, as where the
// finaliser may not delete it.
std::atomic<const char*> failNextRemovalOf{nullptr};

}  // namespace

// Stands in for the C library's rename in this test program; it renames all
// the same.
extern "C" int rename(const char* from, const char* to) {
    // Only a move from a path ending in "/recording-partial.m4a" is failed. The exchange clears
    // the flag, so only one move fails.
    if (std::string_view(from).ends_with("/recording-partial.m4a") && failNextMoveIntoPlace.exchange(false)) {
        errno = EIO;
        return -1;
    }
    // renameat with AT_FDCWD renames as rename does, without coming back here.
    const int result = ::renameat(AT_FDCWD, from, AT_FDCWD, to);
    if (result == 0) {
        // Counted by the source path, so moving the partial reads "rename recording-partial.m4a".
        changeMade(from, "rename");
    }
    return result;
}

// Stands in for the C library's remove in this test program; it removes all
// the same.
extern "C" int remove(const char* path) {
    const char* refused = failNextRemovalOf.load();
    // The compare-exchange lets exactly one matching removal take the fault, even if two run at
    // once.
    if (refused != nullptr && std::filesystem::path(path).filename() == refused &&
        failNextRemovalOf.compare_exchange_strong(refused, nullptr)) {
        errno = EACCES;
        return -1;
    }
    int result = ::unlinkat(AT_FDCWD, path, 0);
    // The C library's remove also removes empty directories; unlinking a directory gives EISDIR,
    // so it is retried as a directory removal.
    if (result != 0 && errno == EISDIR) {
        result = ::unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
    }
    if (result == 0) {
        changeMade(path, "remove");
    }
    return result;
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

// Samples at 16 kHz with amplitude 12000 out of 32768, about 0.37 of full scale. That is why the
// decoded peak checks ask for more than 0.3.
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
    // Session "s1", started at 1234, with both lanes healthy. These values reappear in the
    // manifest checks.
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

// The largest magnitude in [from, to), with to clipped to the size; an empty range gives 0.
float peak(const std::vector<float>& values, std::size_t from, std::size_t to) {
    float result = 0;
    for (std::size_t i = from; i < std::min(to, values.size()); ++i) {
        result = std::max(result, std::abs(values[i]));
    }
    return result;
}

// Reads the whole file and returns its first two channels.
std::vector<std::vector<float>> decode(const fs::path& file) {
    platform::AudioFileReader reader(file);
    auto buffer = reader.read(static_cast<std::size_t>(reader.length()));
    return {std::vector<float>(buffer.samples(0).begin(), buffer.samples(0).end()),
            std::vector<float>(buffer.samples(1).begin(), buffer.samples(1).end())};
}

TEST(Finalizer, EncodesTheLanesIntoAStereoAacRecording) {
    TemporaryDirectory directory;
    // Mic 48000 samples, system 32000: the recording is as long as the longer lane, 48000.
    stoppedSession(directory.path(), toneLane(48000, 440), toneLane(32000, 1000));

    // The given id is not used when the directory already has a readable manifest; the manifest
    // keeps "s1".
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
    // 2048 samples of slack allow for AAC framing at the ends.
    EXPECT_NEAR(std::stod(*frames), 48000, 2048);

    // Channel 0 is the mic lane, channel 1 the system lane, silent after its end.
    const auto channels = korvane::test::decodeWithTool(recording, 2);
    ASSERT_NEAR(static_cast<double>(channels[0].size()), 48000, 2048);
    EXPECT_GT(peak(channels[0], 40000, 47000), 0.3f);
    EXPECT_GT(peak(channels[1], 20000, 30000), 0.3f);
    // The system lane is 32000 samples long, so from 32000 plus the framing slack on it is
    // silence.
    EXPECT_LT(peak(channels[1], 32000 + 2048, 48000), 0.001f);

    // On success the lanes and the partial file are all gone.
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
    // The same inode and modification time show the second run did not rewrite the recording.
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

// The stale recording is as long as the new lanes, 30000 samples, so length alone cannot tell them
// apart. The peak shows the new tone was encoded.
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
    // The lanes are put back beside a manifest already finalized that names the recording.
    korvane::test::writeLane(directory / "mic.wav", toneLane(16000, 500));
    korvane::test::writeLane(directory / "system.wav", toneLane(16000, 500));
    struct stat before {};
    ::stat((directory / "recording.m4a").c_str(), &before);
    EXPECT_EQ(Finalizer::finalize(directory.path(), SessionID("s1")), (Finalizer::Result{16000, "recording.m4a"}));
    struct stat after {};
    ::stat((directory / "recording.m4a").c_str(), &after);
    // An unchanged modification time means no new encoding; the lanes still go.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::exists(directory / "mic.wav"));
}

// Every write of an encoded file fails with ENOSPC while it lives: no room
// for another encoding.
struct NoRoomToEncode {
    // The hook stays installed while this object lives. Copying is deleted so the hook is removed
    // only once.
    NoRoomToEncode() { platform::media_detail::setWriteFaultHookForTesting(refuse); }
    ~NoRoomToEncode() { platform::media_detail::setWriteFaultHookForTesting(nullptr); }
    NoRoomToEncode(const NoRoomToEncode&) = delete;
    NoRoomToEncode& operator=(const NoRoomToEncode&) = delete;
    // Every write fails with ENOSPC, so any attempt to encode fails.
    static int refuse(bool, std::uint64_t, std::size_t) { return ENOSPC; }
};

TEST(Finalizer, ARetryAfterAFullDiskAtTheManifestKeepsTheRecordingItMade) {
    const auto mic = toneLane(40000, 440);
    const auto system = toneLane(36000, 660);
    // The bytes a finalisation without a fault gives.
    TemporaryDirectory clean;
    stoppedSession(clean.path(), mic, system);
    Finalizer::finalize(clean.path(), SessionID("s1"));
    // The bytes of a fault-free run; every retry below must reproduce them exactly.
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
            // Only the flush of the temporary manifest fails. The recording is already in place at
            // that point, and the manifest still says stopped.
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
            // A cleared failOnce proves the temporary manifest was flushed and took the fault.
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
            // The retry succeeds without being able to encode, so it adopts the recording already
            // in place.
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

// The reused directory holds s0's finalized recording of the same 30000 samples. The failed move
// leaves this session's encoding unnamed and its lanes in place.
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
    // The one-shot fault was used.
    ASSERT_FALSE(failNextMoveIntoPlace);
    EXPECT_TRUE(fs::exists(directory / "mic.wav"));

    // The retry must not take s0's recording for this session's; its bytes must equal a fresh
    // encoding of these lanes.
    EXPECT_EQ(Finalizer::finalize(directory.path(), SessionID("s1")), (Finalizer::Result{30000, "recording.m4a"}));
    // This session's recording, not the earlier one's.
    TemporaryDirectory clean;
    stoppedSession(clean.path(), toneLane(30000, 440), toneLane(30000, 660));
    Finalizer::finalize(clean.path(), SessionID("s1"));
    EXPECT_EQ(korvane::test::fileBytes(directory / "recording.m4a"), korvane::test::fileBytes(clean / "recording.m4a"));
}

// Lanes far apart in length, as a capture crash or a full disk leaves them.
constexpr std::size_t longLength = 24000;
// Computed once and shared by the tests: a 24000-sample mic lane against an 8000-sample system
// lane, so the result length is 24000.
const std::vector<std::int16_t>& longMic() {
    static const auto lane = toneLane(longLength, 440);
    return lane;
}
const std::vector<std::int16_t>& shortSystem() {
    static const auto lane = toneLane(8000, 660);
    return lane;
}

// Each row first finalizes in full, or fails only at deleting "system.wav" with EACCES. It then
// puts system.wav back (full or empty) with mic.wav gone, as a kill between the two deletions
// leaves them. The retry must keep the recording bytes, report 24000 and delete system.wav.
TEST(Finalizer, ARetryAfterItsLaneDeletionsStoppedKeepsTheFinalisedRecording) {
    const struct {
        const char* name;
        // After the first run: the lanes a stop while deleting them left.
        bool deletionOfSystemFails;
        std::optional<std::vector<std::int16_t>> systemLeft;
    } rows[] = {
        {"killed after deleting mic.wav", false, shortSystem()},
        {"killed after deleting mic.wav, the system lane empty", false, std::vector<std::int16_t>{}},
        {"deleting system.wav failed", true, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory directory;
        stoppedSession(directory.path(), longMic(), shortSystem());
        // nullptr leaves removals alone.
        failNextRemovalOf = row.deletionOfSystemFails ? "system.wav" : nullptr;
        try {
            EXPECT_EQ(Finalizer::finalize(directory.path(), SessionID("s1")),
                      (Finalizer::Result{longLength, "recording.m4a"}));
            EXPECT_FALSE(row.deletionOfSystemFails) << "finalised without deleting system.wav";
        } catch (const fs::filesystem_error& error) {
            EXPECT_TRUE(row.deletionOfSystemFails) << error.what();
            EXPECT_EQ(error.code().value(), EACCES);
        }
        // Either the fault was used or it was never armed.
        EXPECT_EQ(failNextRemovalOf.load(), nullptr);
        const auto recording = korvane::test::fileBytes(directory / "recording.m4a");
        if (row.systemLeft) {
            korvane::test::writeLane(directory / "system.wav", *row.systemLeft);
        }
        ASSERT_FALSE(fs::exists(directory / "mic.wav"));
        ASSERT_TRUE(fs::exists(directory / "system.wav"));

        EXPECT_EQ(Finalizer::finalize(directory.path(), SessionID("s1")),
                  (Finalizer::Result{longLength, "recording.m4a"}));
        EXPECT_EQ(korvane::test::fileBytes(directory / "recording.m4a"), recording);
        const auto manifest = Manifest::read(directory.path());
        EXPECT_EQ(manifest.status, Manifest::Status::finalized);
        EXPECT_EQ(manifest.recording, (Manifest::RecordingFile{"recording.m4a", longLength}));
        EXPECT_FALSE(fs::exists(directory / "system.wav"));
    }
}

// Every file of a directory by name, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> filesIn(const fs::path& directory) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    // Only the directory's top level is read.
    for (const auto& entry : fs::directory_iterator(directory)) {
        files[entry.path().filename().string()] = korvane::test::fileBytes(entry.path());
    }
    return files;
}

// For each start, a clean run gives the expected file set. Then for at = 1, 2, … a forked child
// finalizes and is killed right after its at-th change, and the parent checks what readers would
// see and that a retry leaves exactly the expected files. The loop ends when a child finishes
// before reaching its at-th change, which means every change had its crash.
TEST(Finalizer, ACrashAtAnyStepNamesNoRecordingBeforeItIsFinalisedAndTheRetryEndsExact) {
    if (testsupport::threadsAreChecked) GTEST_SKIP() << "the thread checker cannot follow a forked child";
    // A shared anonymous mapping, so text the child writes before its kill is visible to the
    // parent; 256 bytes matches the snprintf bound.
    void* shared = ::mmap(nullptr, 256, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    // Unmaps on every way out of the test, including failed assertions.
    struct Unmap {
        void* at;
        ~Unmap() { ::munmap(at, 256); }
    } unmap{shared};
    char* const what = static_cast<char*>(shared);

    enum class Start { newDirectory, reusedDirectory, reusedAfterAKill, noManifest };
    // The reused starts first finalize an s0 recording as long as this one, 24000 samples. The
    // owner-file copy stands in for a killed finalization, and noManifest leaves only the lanes.
    const auto prepare = [](const fs::path& directory, Start start) {
        if (start == Start::reusedDirectory || start == Start::reusedAfterAKill) {
            // An earlier session's recording, as long as this one's, under
            // the same session id and start.
            stoppedSession(directory, toneLane(longLength, 1500), toneLane(longLength, 1500));
            Finalizer::finalize(directory, SessionID("s0"));
        }
        if (start == Start::reusedAfterAKill) {
            // Its finalisation was killed before the owner file went.
            fs::copy_file(directory / "manifest.json", directory / "recording-owner.json");
        }
        stoppedSession(directory, longMic(), shortSystem());
        if (start == Start::noManifest) {
            fs::remove(directory / "manifest.json");
        }
    };
    const std::map<Start, std::string> starts = {
        {Start::newDirectory, "new directory"},
        {Start::reusedDirectory, "reused directory"},
        {Start::reusedAfterAKill, "reused directory, its last finalisation killed"},
        {Start::noManifest, "no manifest"},
    };
    // The first start's recording. Every other start must encode the same bytes.
    std::optional<std::vector<std::uint8_t>> ours;
    for (const auto& [start, name] : starts) {
        SCOPED_TRACE(name);
        TemporaryDirectory clean;
        prepare(clean.path(), start);
        ASSERT_EQ(Finalizer::finalize(clean.path(), SessionID("s1")), (Finalizer::Result{longLength, "recording.m4a"}));
        const auto expected = filesIn(clean.path());
        // Wherever it starts, this session's recording.
        if (!ours) {
            ours = expected.at("recording.m4a");
        }
        EXPECT_EQ(expected.at("recording.m4a"), *ours);

        std::vector<std::string> crashes;
        bool moved = false;
        for (int at = 1;; ++at) {
            TemporaryDirectory directory;
            prepare(directory.path(), start);
            // Cleared so text from an earlier round cannot be read as this child's.
            std::memset(what, 0, 256);
            const pid_t child = ::fork();
            ASSERT_NE(child, -1);
            if (child == 0) {
                ::alarm(60);
                // Armed only in the child; the parent never counts or kills.
                crashPoint() = CrashPoint{directory.path(), at, 0, what};
                platform::media_detail::setWriteFaultHookForTesting(changeWhileEncoding);
                try {
                    // _exit skips exit handlers and gtest teardown in the child. Exit code 1 marks
                    // a throw, which the parent reports.
                    Finalizer::finalize(directory.path(), SessionID("s1"));
                } catch (...) {
                    ::_exit(1);
                }
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            // A normal exit means fewer than at changes happened, so every crash point has been
            // tried.
            if (WIFEXITED(status)) {
                // Finished before that change: every step had its crash.
                EXPECT_EQ(WEXITSTATUS(status), 0);
                break;
            }
            // Any other end, such as the alarm's signal, fails the test.
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            crashes.emplace_back(what);
            SCOPED_TRACE("killed after: " + crashes.back());

            // What readers see: a recording named only once finalised and in
            // place, and never a capture in progress.
            if (fs::exists(directory / "manifest.json")) {
                const auto manifest = Manifest::read(directory.path());
                EXPECT_NE(manifest.status, Manifest::Status::recording);
                if (manifest.recording) {
                    EXPECT_EQ(manifest.status, Manifest::Status::finalized);
                    EXPECT_EQ(korvane::test::fileBytes(directory / manifest.recording->file),
                              expected.at("recording.m4a"));
                }
            } else {
                EXPECT_EQ(start, Start::noManifest);
            }

            // Once this session's recording is in place, the retry needs no
            // room for another.
            moved = moved || crashes.back() == "rename recording-partial.m4a";
            std::optional<NoRoomToEncode> full;
            if (moved) {
                full.emplace();
            }
            try {
                EXPECT_EQ(Finalizer::finalize(directory.path(), SessionID("s1")),
                          (Finalizer::Result{longLength, "recording.m4a"}));
            } catch (const std::exception& error) {
                ADD_FAILURE() << "the retry failed: " << error.what();
            }
            full.reset();
            // The exact file set, manifest bytes included, of the clean run.
            EXPECT_EQ(filesIn(directory.path()), expected);
        }
        // The table went through the encoding, the move into place and the
        // deletion of the first lane.
        for (const auto* step : {"write recording-partial.m4a", "rename recording-partial.m4a", "remove mic.wav"}) {
            // Each step must have appeared among the crash points.
            EXPECT_NE(std::find(crashes.begin(), crashes.end(), step), crashes.end()) << step;
        }
    }
}

// With full set, PiecesWithoutRoom refuses one write. finalize still reports 96000 samples and
// logs one line naming the session and directory; with room it logs nothing.
TEST(Finalizer, SaysWhenItFoundNoRoomForThePiecesAndEncodedInOnePass) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "no room for the pieces" : "room");
        TemporaryDirectory directory;
        stoppedSession(directory.path(), toneLane(96000, 440), toneLane(96000, 660));
        std::vector<std::string> lines;
        Finalizer::Result result;
        int refused = 0;
        {
            // The refusal count is read before the object goes out of scope.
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
    // Only the system lane and no manifest: the mic channel must decode as silence, and the length
    // is 10000.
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

// Empty lanes give no recording. The unnamed "recording.m4a" is left alone, its 10 bytes
// unchanged.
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
    // With the stray file gone the result is the same, so the result does not depend on it.
    EXPECT_EQ(Finalizer::finalize(directory.path(), SessionID("s1")), (Finalizer::Result{0, std::nullopt}));
}

// Each flush records whether "mic.wav" still existed. The temporary manifest's flush and a later
// flush of the directory itself must both come while the lane is still there.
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
        // s2 stops without appending anything, over s1's finalized recording.
        korvane::SessionFiles s2(directory.path(), SessionID("s2"), 99,
                                 {{Lane::mic, LaneHealth::ok}, {Lane::system, LaneHealth::ok}});
        s2.stop(korvane::StopReason::requested);
    }
    // Twice, to show that a rerun does not take up s1's recording either.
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
    // With the lanes gone and a stopped manifest that names no recording, finalize throws and
    // leaves the manifest stopped.
    fs::remove(directory / "mic.wav");
    fs::remove(directory / "system.wav");
    EXPECT_THROW(Finalizer::finalize(directory.path(), SessionID("s3")), CaptureFailure);
    EXPECT_EQ(Manifest::read(directory.path()).status, Manifest::Status::stopped);
}

TEST(Finalizer, RefusesADirectoryTextWithANulCharacter) {
    TemporaryDirectory directory;
    stoppedSession(directory.path(), toneLane(4000, 440), toneLane(4000, 660));
    // A NUL appended to the path. The finalizer must throw before touching anything, and mic.wav
    // stays.
    const fs::path lane((directory / "mic.wav").string() + std::string(1, '\0'));
    EXPECT_THROW(Finalizer::finalize(lane, SessionID("s1")), fs::filesystem_error);
    EXPECT_TRUE(fs::exists(directory / "mic.wav"));
}

TEST(Finalizer, FailsWithTheDetailsTheHostSees) {
    TemporaryDirectory directory;
    // An empty directory gives CaptureFailed naming the directory.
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
