/*
 * Checks Manifest, the JSON record of a session's lanes, segments and status. The tests cover
 * encoding with sorted keys and no entries for absent optional values, updates to segments and
 * lane statuses, decoding and the documents it rejects, and writing to disk through a temporary
 * file. Each test builds manifests from twoLanes or literal JSON and compares encoded text,
 * decoded values or files read back.
 */
#include "KorvaneAudioKit/Session/Manifest.hpp"
#include "Platform/Json/JsonDecoding.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using korvane::Lane;
using korvane::LaneHealth;
using korvane::Manifest;
using korvane::SessionID;

// Fixed start time and two lanes of differing health keep the encoded output stable; the id is a
// parameter so a test can check how a slash is written.
Manifest twoLanes(const std::string& id = "s1") {
    return Manifest(SessionID(id), 1700000000123, {{Lane::mic, LaneHealth::ok}, {Lane::system, LaneHealth::silent}});
}

// A new manifest holds one open segment from sample 0 at the manifest's start time, status
// recording, version 1 and a sample rate of 16000, with no stopReason, recording or endSample
// keys.
TEST(Manifest, EncodesANewSessionWithoutAbsentKeys) {
    EXPECT_EQ(
        twoLanes("a/b").encoded(),
        R"({"lanes":[{"file":"mic.wav","lane":"mic","status":"ok"},{"file":"system.wav","lane":"system","status":"silent"}],)"
        R"("sampleRate":16000,"segments":[{"startedAt":1700000000123,"startSample":0}],"sessionId":"a/b",)"
        R"("startedAt":1700000000123,"status":"recording","version":1})");
}

TEST(Manifest, FollowsSegmentsAndStatusesAndRoundTrips) {
    auto manifest = twoLanes();
    manifest.endSegment(16000, Manifest::SegmentEnd::paused);
    manifest.endSegment(99999, Manifest::SegmentEnd::stopped);  // already closed: no change
    // The new segment starts at sample 16000, where the first one was closed.
    manifest.beginSegment(16000, 1700000005000);
    manifest.endSegment(32000, Manifest::SegmentEnd::stopped);
    manifest.setStatus(LaneHealth::failed, Lane::system);
    manifest.status = Manifest::Status::finalized;
    manifest.stopReason = korvane::StopReason::deviceLost;
    manifest.recording = Manifest::RecordingFile{"recording.m4a", 32000};

    ASSERT_EQ(manifest.segments.size(), 2u);
    EXPECT_EQ(manifest.segments[0].endSample, 16000u);
    EXPECT_EQ(manifest.segments[0].endedBy, Manifest::SegmentEnd::paused);
    EXPECT_EQ(manifest.segments[1].startSample, 16000u);
    EXPECT_EQ(manifest.lanes[1].status, LaneHealth::failed);
    // Decoding the encoded text gives back an equal manifest, optional fields included.
    EXPECT_EQ(Manifest::decode(manifest.encoded()), manifest);

    Manifest empty = manifest;
    empty.segments.clear();
    // Ending a segment when none exist leaves the list empty.
    empty.endSegment(5, Manifest::SegmentEnd::stopped);
    EXPECT_TRUE(empty.segments.empty());
    Manifest micOnly(SessionID("m"), 0, {{Lane::mic, LaneHealth::ok}});
    // Setting the status of a lane that is not listed does not add it.
    micOnly.setStatus(LaneHealth::silent, Lane::system);
    EXPECT_EQ(micOnly.lanes, (std::vector<Manifest::LaneEntry>{{Lane::mic, "mic.wav", LaneHealth::ok}}));
}

TEST(Manifest, DecodesOptionalKeysAndRejectsBadDocuments) {
    const std::string base =
        R"("version":1,"sessionId":"s","sampleRate":16000,"startedAt":5,"lanes":[{"lane":"mic","file":"mic.wav","status":"ok"}])";
    const auto minimal = Manifest::decode(
        "{" + base +
        R"(,"status":"stopped","segments":[{"startSample":0,"startedAt":5,"endSample":null}],"stopReason":null})");
    // Explicit nulls for endSample and stopReason decode as absent values, and the missing
    // recording key leaves it empty.
    EXPECT_EQ(minimal.status, Manifest::Status::stopped);
    EXPECT_FALSE(minimal.stopReason.has_value());
    EXPECT_FALSE(minimal.recording.has_value());
    EXPECT_FALSE(minimal.segments[0].endSample.has_value());

    const std::string bad[] = {
        "{" + base + R"(,"status":"stopped"})",                                             // no segments
        "{" + base + R"(,"status":"paused","segments":[]})",                                // unknown status
        "{" + base + R"(,"status":"stopped","segments":[{"startSample":0}]})",              // segment without startedAt
        "{" + base + R"(,"status":"stopped","segments":[],"stopReason":"crashed"})",        // unknown stop reason
        "{" + base + R"(,"status":"stopped","segments":[],"recording":{"file":"r.m4a"}})",  // recording without samples
        "{" + base + R"(,"status":"stopped","segments":[{"startSample":-1,"startedAt":0}]})",
        "not json",
    };
    // Each entry, the negative startSample included, must fail with DecodingError; the streamed
    // text names the failing case.
    for (const auto& text : bad) {
        EXPECT_THROW(Manifest::decode(text), platform::json::DecodingError) << text;
    }
}

TEST(Manifest, WritesThroughATemporaryFileAndReadsBack) {
    korvane::test::TemporaryDirectory directory;
    const auto manifest = twoLanes();
    // Both an old manifest and a leftover temporary file are overwritten.
    std::ofstream(directory / "manifest.json") << "old";
    std::ofstream(directory / "manifest.json.tmp") << "leftover";
    manifest.write(directory.path());
    EXPECT_EQ(Manifest::read(directory.path()), manifest);
    // The temporary file is gone once it has been renamed into manifest.json.
    EXPECT_FALSE(std::filesystem::exists(directory / "manifest.json.tmp"));

    // A rename that cannot happen: "manifest.json" is a non-empty directory.
    std::filesystem::remove(directory / "manifest.json");
    // A non-empty directory at the target name makes the rename fail.
    std::filesystem::create_directories(directory / "manifest.json" / "x");
    EXPECT_THROW(manifest.write(directory.path()), std::system_error);
    // Reading fails because manifest.json is now a directory, and reading from a missing directory
    // fails with a system error.
    EXPECT_THROW(Manifest::read(directory.path()), std::exception);
    EXPECT_THROW(Manifest::read(directory / "absent"), std::system_error);
}

}  // namespace
