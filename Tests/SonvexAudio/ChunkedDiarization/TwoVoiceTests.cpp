// The chunked diarizer on the project's own "speaker-diarization" set,
// fetched by the hub's real network client from a loopback repository: a
// 30 s recording of two voices in turns, with one overlap.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/ChunkedDiarization/DiarizerManager.hpp"
#include "SonvexAudio/ChunkedDiarization/SpeakerUtilities.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using korvane::test::VoiceTurn;

// No edge in a chunk's last 0.06 s; the overlap is 13-14 s.
const std::vector<VoiceTurn> script{
    {0.5, 4.0, true, false},   {4.5, 8.5, false, true},   {10.5, 14.0, false, true}, {13.0, 17.0, true, false},
    {17.5, 19.5, false, true}, {20.5, 24.5, true, false}, {25.0, 29.5, false, true},
};

// Serves the built "speaker-diarization" model folders from a loopback repository, so
// DiarizerModels::download in the test runs through the real network client.
class TwoVoiceTest : public NetworkTest {
protected:
    // Each required model folder is served under its own name as a path prefix, and the set is
    // published before any test body runs.
    TwoVoiceTest() {
        const fs::path set = korvane::test::builtDiarizerModelsRoot() / "speaker-diarization";
        for (const auto& name : DiarizerModels::requiredModelNames()) served.addFolder(set / name, name + "/");
        served.publish();
    }
    ScopedHttpRepositoryDownloader network;
    // Placed at the registry's effective repo path for the diarizer and at the hub's expected
    // revision for it.
    ServedRepository served{server, ModelRegistry::effectiveRepo(remotePath(Repo::diarizer)),
                            ModelHub::expectedRevision(Repo::diarizer)};
};

TEST_F(TwoVoiceTest, TwoVoicesInTurnsGetTwoSpeakersInOneCallOrThree) {
    DiarizerConfig config;
    // Needed for result.chunkEmbeddings, which is asserted below.
    config.exposeChunkEmbeddings = true;
    DiarizerManager manager(config);
    manager.initialize(DiarizerModels::download(scratch / "models" / "speaker-diarization"));
    // A 30 s recording generated from script, with two voices taking turns.
    const auto audio = korvane::test::twoVoiceScript(30, script);
    const auto result = manager.performCompleteDiarization(audio);

    // turns gathers every segment and the matrix of pairwise chunk distances. It is streamed with
    // each failure, so one failing check shows the whole run.
    std::string turns;
    for (const auto& s : result.segments)
        turns += s.speakerId + " " + std::to_string(s.startTimeSeconds) + "-" + std::to_string(s.endTimeSeconds) + "\n";
    ASSERT_TRUE(result.chunkEmbeddings);
    for (const auto& a : *result.chunkEmbeddings) {
        for (const auto& b : *result.chunkEmbeddings)
            turns += std::to_string(SpeakerUtilities::cosineDistance(a.embedding256, b.embedding256)) + " ";
        turns += "\n";
    }
    // A single call over the full recording must yield exactly two speakers, with ids "1" and "2".
    EXPECT_EQ(manager.speakerManager().speakerIds(), (std::vector<std::string>{"1", "2"})) << turns;
    // One voice's chunk embeddings lie far inside the joining threshold
    // (0.84), the two voices' beyond it.
    for (const auto& a : *result.chunkEmbeddings)
        for (const auto& b : *result.chunkEmbeddings) {
            // Each chunk is also paired with itself, at a distance near zero, which falls under
            // the same-speaker bound.
            const float distance = SpeakerUtilities::cosineDistance(a.embedding256, b.embedding256);
            if (a.speakerId == b.speakerId)
                EXPECT_LT(distance, 0.1f) << turns;
            else
                EXPECT_GT(distance, 0.86f) << turns;
        }
    // Two frame steps of tolerance for the edges the script sets cleanly; the overlap's loose
    // edges get 0.5 s instead.
    const double tolerance = 2 * DiarizerManager::frameStep;
    // Low voice first, so speaker 1; the overlap's edges are left loose.
    struct Expected {
        const char* id;
        double from, to;
        bool exactFrom, exactTo;
    };
    const std::vector<Expected> expected{{"1", 0.5, 4.0, true, true},    {"2", 4.5, 8.5, true, true},
                                         {"2", 10.5, 14.0, true, false}, {"1", 13.0, 17.0, false, true},
                                         {"2", 17.5, 19.5, true, true},  {"1", 20.5, 24.5, true, true},
                                         {"2", 25.0, 29.5, true, true}};
    ASSERT_EQ(result.segments.size(), expected.size()) << turns;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& segment = result.segments[i];
        EXPECT_EQ(segment.speakerId, expected[i].id) << i << "\n" << turns;
        EXPECT_NEAR(segment.startTimeSeconds, expected[i].from, expected[i].exactFrom ? tolerance : 0.5) << i;
        EXPECT_NEAR(segment.endTimeSeconds, expected[i].to, expected[i].exactTo ? tolerance : 0.5) << i;
    }

    // Three 10 s calls on one manager give the same turns.
    DiarizerManager pieces(config);
    pieces.initialize(DiarizerModels::download(scratch / "models" / "speaker-diarization"));
    std::vector<TimedSpeakerSegment> joined;
    for (int call = 0; call < 3; ++call) {
        // Each call takes 160000 samples, 10 s at 16 kHz, and passes 10 * call as its start time,
        // so segment times come out absolute (the third call starts at 20 s). The same manager is
        // reused so speaker ids carry across calls.
        const auto part = pieces.performCompleteDiarization(
            std::span<const float>(audio).subspan(static_cast<std::size_t>(call) * 160000, 160000), 16000, 10.0 * call);
        joined.insert(joined.end(), part.segments.begin(), part.segments.end());
    }
    // The chunked run must match the single call exactly, times and quality scores included, not
    // just within tolerance.
    ASSERT_EQ(joined.size(), result.segments.size());
    for (std::size_t i = 0; i < joined.size(); ++i) {
        EXPECT_EQ(joined[i].speakerId, result.segments[i].speakerId) << i;
        EXPECT_EQ(joined[i].startTimeSeconds, result.segments[i].startTimeSeconds) << i;
        EXPECT_EQ(joined[i].endTimeSeconds, result.segments[i].endTimeSeconds) << i;
        EXPECT_EQ(joined[i].qualityScore, result.segments[i].qualityScore) << i;
    }
}

}  // namespace
}  // namespace sonvex
