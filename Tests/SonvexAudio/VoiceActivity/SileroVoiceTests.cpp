// The Silero detector on the voice set, loaded by the hub's real network
// client from a repository served on the loopback interface, then offline:
// a scripted signal of silence, two voices and noise, batch against
// streaming, and the cache recovery of a damaged bundle.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/VoiceActivity/VadManager.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/VadModels/VadModelFixtures.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using korvane::test::VadScript;
using Silero = korvane::test::VadModelSet::Silero;

constexpr std::int64_t chunk = VadManager::chunkSize;
const std::string bundle(ModelNames::VAD::sileroVadFile);
const std::string weights = bundle + "/weights/weight.bin";

// Whether chunk `index` (with the 64 samples before it) lies inside [from, to).
bool inside(std::size_t index, std::int64_t from, std::int64_t to) {
    const auto start = static_cast<std::int64_t>(index) * chunk;
    return start - 64 >= from && start + chunk <= to;
}

class SileroVoiceTest : public NetworkTest {
protected:
    SileroVoiceTest() {
        served.addFolder(korvane::test::builtVadFolder(Silero::voice) / bundle, bundle + "/");
        served.publish();
    }

    std::size_t requestsFor(const std::string& path) const { return server.requests(served.resolvePath(path)).size(); }

    ScopedHttpRepositoryDownloader network;
    ServedRepository served{server, ModelRegistry::effectiveRepo(remotePath(Repo::vad)),
                            ModelHub::expectedRevision(Repo::vad)};
    fs::path base = scratch / "SonvexAudio";
    fs::path folder = base / "Models" / "silero-vad";
};

TEST_F(SileroVoiceTest, FindsTheTwoVoicesOfTheScriptServedThenOffline) {
    const auto script = VadScript::samples();
    std::vector<VadResult> served;
    {
        VadManager detector(VadConfig{}, base);
        ASSERT_TRUE(detector.isAvailable());
        EXPECT_EQ(requestsFor(weights), 1u);
        EXPECT_TRUE(log.contains("VAD model loaded successfully", "VadManager"));
        EXPECT_TRUE(log.contains("VAD system initialized in ", "VadManager"));
        served = detector.process(script);
    }
    ASSERT_EQ(served.size(), static_cast<std::size_t>((VadScript::length + chunk - 1) / chunk));
    for (std::size_t index = 0; index < served.size(); ++index) {
        const float probability = served[index].probability;
        if (inside(index, VadScript::lowVoiceStart, VadScript::lowVoiceEnd) ||
            inside(index, VadScript::highVoiceStart, VadScript::highVoiceEnd)) {
            EXPECT_GE(probability, 0.85f) << "voiced chunk " << index;
            EXPECT_TRUE(served[index].isVoiceActive);
        } else if (inside(index, 0, VadScript::lowVoiceStart) ||
                   inside(index, VadScript::lowVoiceEnd, VadScript::highVoiceStart) ||
                   inside(index, VadScript::highVoiceEnd, VadScript::length)) {
            EXPECT_LE(probability, 0.3f) << "silent or noisy chunk " << index;
        }
    }

    // Offline: the cached folder serves, nothing travels, the numbers agree.
    ScopedOfflineMode offline(true);
    const std::size_t before = server.requests().size();
    VadManager detector(VadConfig{}, base);
    const auto results = detector.process(script);
    EXPECT_EQ(server.requests().size(), before);
    ASSERT_EQ(results.size(), served.size());
    for (std::size_t index = 0; index < results.size(); ++index)
        EXPECT_EQ(results[index].probability, served[index].probability) << index;

    // Two segments, each within a chunk plus the padding of its voice.
    const auto segments = detector.segmentSpeech(results, VadScript::length);
    ASSERT_EQ(segments.size(), 2u);
    const std::int64_t slack = chunk + 1600;
    const std::pair<std::int64_t, std::int64_t> voices[] = {{VadScript::lowVoiceStart, VadScript::lowVoiceEnd},
                                                            {VadScript::highVoiceStart, VadScript::highVoiceEnd}};
    for (std::size_t index = 0; index < 2; ++index) {
        EXPECT_LE(std::abs(segments[index].startSample() - voices[index].first), slack) << index;
        EXPECT_LE(std::abs(segments[index].endSample() - voices[index].second), slack) << index;
    }
    EXPECT_EQ(detector.segmentSpeech(std::span<const float>(script)), segments);
    const auto pieces = detector.segmentSpeechAudio(script);
    ASSERT_EQ(pieces.size(), segments.size());
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        EXPECT_EQ(static_cast<std::int64_t>(pieces[index].size()), segments[index].sampleCount());
        EXPECT_EQ(pieces[index].front(), script[static_cast<std::size_t>(segments[index].startSample())]);
    }

    // Streaming the same chunks with the returned state gives the same
    // probabilities bit for bit, and its events fall on the segments' ends:
    // a start one padding before the first voiced chunk, an end one padding
    // after the start of the chunk in which the silence began.
    VadStreamState state = detector.makeStreamState();
    std::vector<std::int64_t> starts, ends;
    for (std::size_t index = 0; index < results.size(); ++index) {
        const auto offset = static_cast<std::ptrdiff_t>(index) * chunk;
        const auto length = std::min<std::ptrdiff_t>(chunk, static_cast<std::ptrdiff_t>(script.size()) - offset);
        const auto step = detector.processStreamingChunk(
            std::span<const float>(script).subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)),
            state);
        EXPECT_EQ(step.probability, results[index].probability) << index;
        EXPECT_EQ(step.state.modelState, results[index].outputState) << index;
        state = step.state;
        if (step.event) (step.event->isStart() ? starts : ends).push_back(step.event->sampleIndex);
    }
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(ends.size(), 2u);
    for (std::size_t index = 0; index < 2; ++index) {
        EXPECT_EQ(starts[index], segments[index].startSample());
        EXPECT_EQ(ends[index], segments[index].endSample());
    }
}

TEST_F(SileroVoiceTest, ADamagedBundleIsFetchedOnceAndACancelledLoadKeepsTheCache) {
    { VadManager detector(VadConfig{}, base); }
    EXPECT_EQ(requestsFor(weights), 1u);

    // The damaged weights pass the structure check but fail the load: the
    // entry is deleted and fetched once more.
    writeFile(folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / "weights" / "weight.bin", "damaged");
    {
        VadManager detector(VadConfig{}, base);
        EXPECT_TRUE(detector.isAvailable());
    }
    EXPECT_EQ(requestsFor(weights), 2u);
    EXPECT_TRUE(log.contains("First load failed: "));
    EXPECT_TRUE(log.contains("Deleting silero-vad-unified-256ms-v6.2.1.mlmodelc and re-downloading\u2026"));

    // A cancelled load deletes nothing and fetches nothing.
    const fs::path damaged = folder / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / "weights" / "weight.bin";
    writeFile(damaged, "damaged");
    const std::size_t before = server.requests().size();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(VadManager(VadConfig{}, base, {}, stop.get_token()), platform::CancellationError);
    EXPECT_EQ(readFile(damaged), "damaged");
    EXPECT_EQ(server.requests().size(), before);
}

}  // namespace
}  // namespace sonvex
