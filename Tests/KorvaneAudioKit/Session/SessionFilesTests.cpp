/*
 * Tests SessionFiles, which owns a session directory with one WAV file per lane and a manifest,
 * and turns appended audio into AudioFrames that callers collect. Calls to append, pad,
 * beginSegment, endSegment and stop move both lanes along one sample axis, and endSegment and stop
 * bring the lanes to a common end that the manifest records. expectFramesTileLanes checks that the
 * collected frames reproduce each lane file exactly. Further tests cover lanes without input,
 * symbolic links, a path containing a NUL character, reuse of a directory and manifest writes that
 * fail.
 */
#include "KorvaneAudioKit/Session/SessionFiles.hpp"
#include "Tests/KorvaneAudioKit/Session/SessionTestSupport.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

namespace {

using korvane::AudioFrame;
using korvane::Lane;
using korvane::LaneHealth;
using korvane::Manifest;
using korvane::SessionFiles;
using korvane::SessionID;
using korvane::test::TemporaryDirectory;

// Reports both lanes healthy; tests that pass fewer lanes see how unreported lanes are handled.
const std::vector<korvane::LaneReport> bothLanes = {{Lane::mic, LaneHealth::ok}, {Lane::system, LaneHealth::ok}};

// Values span the full signed 16-bit range from a seeded generator, so payload comparisons catch
// any changed sample and every run repeats.
std::vector<std::int16_t> noiseBlock(std::mt19937& generator, std::size_t count) {
    std::uniform_int_distribution<int> value(-32768, 32767);
    std::vector<std::int16_t> block(count);
    for (auto& sample : block) {
        sample = static_cast<std::int16_t>(value(generator));
    }
    return block;
}

void collect(std::vector<AudioFrame>& into, std::vector<AudioFrame> frames) {
    into.insert(into.end(), frames.begin(), frames.end());
}

// A reported failure fails the test, but ASSERT_FALSE returns only from this helper, so the caller
// goes on.
void collect(std::vector<AudioFrame>& into, SessionFiles::Outcome outcome) {
    ASSERT_FALSE(outcome.failure);
    collect(into, std::move(outcome.frames));
}

// Per lane: sequence numbers from 0 without gaps, indices that tile the lane,
// samples equal to the file's payload, and one closing empty frame.
void expectFramesTileLanes(const std::vector<AudioFrame>& frames, const std::filesystem::path& directory) {
    // Every lane in allLanes is checked, including lanes not named when the session was made.
    for (Lane lane : korvane::allLanes) {
        std::uint32_t seq = 0;
        std::uint64_t index = 0;
        std::vector<std::int16_t> joined;
        bool ended = false;
        for (const auto& frame : frames) {
            if (frame.lane != lane) {
                continue;
            }
            ASSERT_FALSE(ended) << "frame after the end frame";
            EXPECT_EQ(frame.seq, seq++);
            EXPECT_EQ(frame.firstSampleIndex, index);
            // No frame may hold more than 1600 samples.
            EXPECT_LE(frame.samples.size(), 1600u);
            index += frame.samples.size();
            joined.insert(joined.end(), frame.samples.begin(), frame.samples.end());
            // An empty frame marks the end, and any later frame for the lane trips the check
            // above.
            ended = frame.samples.empty();
        }
        EXPECT_TRUE(ended) << name(lane);
        // Manifest::file gives the lane's file name inside the session directory.
        EXPECT_EQ(joined, korvane::test::lanePayload(directory / Manifest::file(lane))) << name(lane);
    }
}

TEST(SessionFiles, FramesCarryExactlyWhatTheLaneFilesHold) {
    TemporaryDirectory directory;
    const auto path = directory / "nested" / "session";
    // The nested directory does not exist yet; the constructor has to create it for the files read
    // later.
    SessionFiles session(path, SessionID("s1"), 1000, bothLanes);
    std::mt19937 generator(42);
    std::vector<AudioFrame> frames;

    // A first run with callbacks of varying size, the system lane a little
    // behind and overlapping itself now and then.
    std::uint64_t mic = 0;
    std::uint64_t system = 0;
    for (int callback = 0; callback < 60; ++callback) {
        // Sizes run from 100 to 499; callback 3 gives 100 + 111 % 400 = 211.
        const std::size_t n = 100 + static_cast<std::size_t>(callback * 37 % 400);
        collect(frames, session.append(noiseBlock(generator, n), Lane::mic, mic));
        mic += n;
        // On callbacks 3, 10, 17 and so on the system block starts up to 50 samples before the
        // lane's end, so that part overlaps and is trimmed.
        const std::uint64_t at = callback % 7 == 3 ? system - std::min<std::uint64_t>(system, 50) : system;
        collect(frames, session.append(noiseBlock(generator, n), Lane::system, at));
        // The next position comes from the lane's real length rather than a running sum, since a
        // trimmed block adds fewer than n samples.
        system = session.samples(Lane::system);
    }
    collect(frames, session.endSegment(Manifest::SegmentEnd::paused));
    // Ending the segment brings both lanes to the same length.
    EXPECT_EQ(session.samples(Lane::mic), session.samples(Lane::system));
    const std::uint64_t pausedAt = session.end();
    EXPECT_EQ(session.manifest().segments.back().endSample, pausedAt);

    // Resume, then a device change with a gap that both lanes fill with zeros.
    session.beginSegment(pausedAt, 2000);
    collect(frames, session.append(noiseBlock(generator, 3333), Lane::mic, pausedAt));
    collect(frames, session.endSegment(Manifest::SegmentEnd::deviceChanged));
    const std::uint64_t gapStart = session.end();
    // Both lanes get 160 zeros after the device change.
    collect(frames, session.pad(gapStart + 160));
    session.beginSegment(gapStart + 160, 3000);
    // Starting 40 samples past the end gives the system lane 40 zeros before the block.
    collect(frames, session.append(noiseBlock(generator, 1000), Lane::system, gapStart + 160 + 40));
    collect(frames, session.append(noiseBlock(generator, 10), Lane::system, 5));  // wholly behind: nothing

    auto stopped = session.stop(korvane::StopReason::requested);
    ASSERT_FALSE(stopped.failure);
    collect(frames, std::move(stopped.frames));

    expectFramesTileLanes(frames, path);
    // The last append set the end: 160 padding, 40 zeros and 1000 samples past gapStart, and stop
    // pads the mic lane up to it.
    const std::uint64_t total = gapStart + 160 + 40 + 1000;
    EXPECT_EQ(korvane::test::lanePayload(path / "mic.wav").size(), total);
    EXPECT_EQ(korvane::test::lanePayload(path / "system.wav").size(), total);

    const auto manifest = Manifest::read(path);
    EXPECT_EQ(manifest, session.manifest());
    EXPECT_EQ(manifest.status, Manifest::Status::stopped);
    EXPECT_EQ(manifest.stopReason, korvane::StopReason::requested);
    ASSERT_EQ(manifest.segments.size(), 3u);
    EXPECT_EQ(manifest.segments[1].startSample, manifest.segments[0].endSample);
    EXPECT_EQ(manifest.segments[1].endedBy, Manifest::SegmentEnd::deviceChanged);
    // The third segment starts at the position passed to beginSegment, after the 160 padding
    // samples.
    EXPECT_EQ(manifest.segments[2].startSample, gapStart + 160);
    EXPECT_EQ(manifest.segments[2].endSample, total);
    EXPECT_EQ(manifest.segments[2].endedBy, Manifest::SegmentEnd::stopped);

    for (const char* lane : {"mic.wav", "system.wav"}) {
        const auto bytes = korvane::test::fileBytes(path / lane);
        // The data size is read as four little-endian bytes from offset 40; 16-bit samples make it
        // twice the sample count.
        const auto dataSize = static_cast<std::uint32_t>(bytes[40] | bytes[41] << 8 | bytes[42] << 16) |
                              static_cast<std::uint32_t>(bytes[43]) << 24;
        EXPECT_EQ(dataSize, total * 2) << lane;
    }
}

TEST(SessionFiles, ALaneWithoutInputIsWrittenAsZeros) {
    TemporaryDirectory directory;
    // Only the system lane is reported.
    SessionFiles session(directory.path(), SessionID("s"), 0, {{Lane::system, LaneHealth::ok}});
    std::mt19937 generator(1);
    std::vector<AudioFrame> frames;
    collect(frames, session.append(noiseBlock(generator, 5000), Lane::system, 0));
    collect(frames, session.stop(korvane::StopReason::deviceLost).frames);
    const auto mic = korvane::test::lanePayload(directory / "mic.wav");
    // The mic lane, never appended to, is written as 5000 zeros to match the system lane.
    EXPECT_EQ(mic, std::vector<std::int16_t>(5000, 0));
    expectFramesTileLanes(frames, directory.path());
    // The manifest lists only the reported lane.
    EXPECT_EQ(Manifest::read(directory.path()).lanes.size(), 1u);
}

TEST(SessionFiles, NeverWritesThroughALinkInTheDirectory) {
    TemporaryDirectory directory;
    TemporaryDirectory elsewhere;
    const auto victim = elsewhere / "victim.txt";
    std::ofstream(victim) << "precious";
    // Every name the session writes, the manifest's temporary name included, is a link to one
    // outside file.
    for (const char* name : {"mic.wav", "system.wav", "manifest.json", "manifest.json.tmp"}) {
        std::filesystem::create_symlink(victim, directory / name);
    }
    {
        SessionFiles files(directory.path(), SessionID("s"), 0, bothLanes);
        files.append(std::vector<std::int16_t>(2000, 5), Lane::mic, 0);
        files.stop(korvane::StopReason::requested);
    }
    // The outside file keeps its eight bytes.
    EXPECT_EQ(korvane::test::fileBytes(victim).size(), 8u);
    for (const char* name : {"mic.wav", "system.wav", "manifest.json"}) {
        EXPECT_FALSE(std::filesystem::is_symlink(directory / name)) << name;
    }
    // The system lane, never appended to, is padded to the mic lane's 2000 samples.
    EXPECT_EQ(korvane::test::lanePayload(directory / "system.wav").size(), 2000u);
    EXPECT_EQ(Manifest::read(directory.path()).status, Manifest::Status::stopped);
}

TEST(SessionFiles, RefusesADirectoryTextWithANulCharacter) {
    TemporaryDirectory directory;
    // The path text holds a NUL after "other", followed by more path.
    const std::filesystem::path hidden((directory / "other").string() + std::string(1, '\0') + "/../run");
    EXPECT_THROW(SessionFiles(hidden, SessionID("s"), 0, bothLanes), std::filesystem::filesystem_error);
    // The constructor throws without creating the directory named before the NUL.
    EXPECT_FALSE(std::filesystem::exists(directory / "other"));
}

TEST(SessionFiles, ASecondSessionReplacesItsFilesAndKeepsOthers) {
    TemporaryDirectory directory;
    {
        SessionFiles first(directory.path(), SessionID("one"), 0, bothLanes);
        first.append(std::vector<std::int16_t>(4000, 9), Lane::mic, 0);
        first.stop(korvane::StopReason::requested);
    }
    std::ofstream(directory / "recording.m4a") << "an earlier recording";
    std::ofstream(directory / "notes.txt") << "host file";
    std::ofstream(directory / "recording-partial.m4a") << "interrupted encoding";
    std::ofstream(directory / "recording-owner.json") << "the manifest an interrupted finalisation meant to write";

    // The second session truncates both lane files to headers and writes its own manifest.
    SessionFiles second(directory.path(), SessionID("two"), 5, bothLanes);
    EXPECT_EQ(std::filesystem::file_size(directory / "mic.wav"), 44u);
    EXPECT_EQ(std::filesystem::file_size(directory / "system.wav"), 44u);
    EXPECT_EQ(Manifest::read(directory.path()).sessionId, SessionID("two"));
    EXPECT_TRUE(std::filesystem::exists(directory / "recording.m4a"));
    EXPECT_TRUE(std::filesystem::exists(directory / "notes.txt"));
    // recording.m4a and unrelated files stay, while the partial recording and its owner file are
    // deleted.
    EXPECT_FALSE(std::filesystem::exists(directory / "recording-partial.m4a"));
    EXPECT_FALSE(std::filesystem::exists(directory / "recording-owner.json"));
}

TEST(SessionFiles, FramesCutBeforeAManifestFailureStillReachTheCaller) {
    TemporaryDirectory directory;
    SessionFiles session(directory.path(), SessionID("s"), 0, bothLanes);
    std::vector<AudioFrame> frames;
    // The mic lane is at 2000 samples, the system lane only at 700.
    collect(frames, session.append(std::vector<std::int16_t>(2000, 1), Lane::mic, 0));
    collect(frames, session.append(std::vector<std::int16_t>(700, 2), Lane::system, 0));

    // From here on every manifest write fails: its temporary name is taken
    // by a directory.
    std::filesystem::create_directories(directory / "manifest.json.tmp" / "blocker");

    // endSegment reports the failed manifest write and still returns the frames it cut.
    auto paused = session.endSegment(Manifest::SegmentEnd::paused);
    EXPECT_TRUE(paused.failure);
    // The system lane's padding and both remainders were cut; they must not be lost.
    EXPECT_FALSE(paused.frames.empty());
    collect(frames, std::move(paused.frames));
    // beginSegment throws instead, because its manifest write fails too.
    EXPECT_THROW(session.beginSegment(2000, 1), std::system_error);
    // Lane writes go on after the failures, and the mic lane reaches 2500.
    collect(frames, session.append(std::vector<std::int16_t>(500, 3), Lane::mic, 2000));

    // stop pads the system lane to 2500 and finishes both headers despite the failed manifest
    // write.
    auto stopped = session.stop(korvane::StopReason::requested);
    EXPECT_TRUE(stopped.failure);
    collect(frames, std::move(stopped.frames));
    expectFramesTileLanes(frames, directory.path());
    // Both headers were still finished.
    for (const char* lane : {"mic.wav", "system.wav"}) {
        const auto bytes = korvane::test::fileBytes(directory / lane);
        // 2500 samples of two bytes each.
        EXPECT_EQ(bytes[40] | bytes[41] << 8, 2 * 2500) << lane;
    }
    // The manifest on disk is the last one written before the failure.
    EXPECT_EQ(Manifest::read(directory.path()).status, Manifest::Status::recording);
}

}  // namespace
