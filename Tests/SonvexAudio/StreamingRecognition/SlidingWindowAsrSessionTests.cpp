// The sliding-window session over the tone sets served by a loopback
// registry: one model load shared by a stream per source, existing entries
// returned as they are, engines of the catalogue, and a cleanup after which
// the session starts over.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "CacheAwareToneSpeech.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrError.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrSession.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingAsrManager.hpp"
#include "Tests/SonvexAudio/StreamingRecognition/SlidingWindowToneSpeech.hpp"
#include "Tests/Support/HubNetwork/ServedModelsRoot.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"
#include "Tools/StreamingModels/StreamingModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tone::ToneSynthesiser;
using korvane::tools::StreamingModelSet;

// Durations in 16 kHz samples: 12 * second is 192000.
constexpr std::int64_t second = 16000;

// Frame count of each buffer. For the 16 kHz mono buffers used here, that equals its sample count.
std::vector<std::int64_t> countsOf(const std::vector<platform::PCMBuffer>& buffers) {
    std::vector<std::int64_t> counts;
    for (const auto& buffer : buffers) counts.push_back(static_cast<std::int64_t>(buffer.frameLength()));
    return counts;
}

// Counts only messages equal to the given text.
std::size_t countOf(const std::vector<std::string>& messages, const std::string& message) {
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

class SlidingWindowAsrSessionTest : public ::testing::Test {
protected:
    // The v3 set and the EOU 160 streaming set are both served. Google Test builds a new fixture
    // for each test, so each test gets its own registry, log and root.
    SlidingWindowAsrSessionTest() {
        served.registry.serveFolder(Repo::parakeetV3, testing::builtTransducerRoot() / folderName(Repo::parakeetV3));
        served.registry.serveFolder(Repo::parakeetEou160,
                                    cache_aware_test::builtRoot() / folderName(Repo::parakeetEou160));
    }

    std::vector<std::string> messages() const { return served.log.messages("SlidingWindowSession"); }

    // A seeded script through the stream, read back exactly.
    static void expectStreamReads(SlidingWindowAsrManager& stream, std::uint32_t seed) {
        const testing::SpokenText spoken = testing::randomScript(AsrModelVersion::v3, seed, 12 * second);
        const auto buffers = testing::monoBuffers(spoken.utterance.samples, 8000);
        const testing::StreamedRun run = testing::streamAndFinish(stream, buffers, countsOf(buffers), false);
        EXPECT_EQ(run.text, spoken.text);
        EXPECT_EQ(run.tokens, spoken.tokenIds);
    }

    testing::ServedModelsRoot served{folderName(Repo::parakeetV3)};
};

TEST_F(SlidingWindowAsrSessionTest, TwoSourcesGetTheirOwnStreamOnOneModelLoad) {
    SlidingWindowAsrSession session;
    platform::ml::MLModelLoadRecorder recorder;
    // The first stream triggers the session's model load, so model loads, file requests and the
    // downloaded folder all appear here.
    const auto microphone = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    const auto loads = recorder.records().size();
    const auto requests = served.registry.fileRequests();
    EXPECT_GT(loads, 0u);
    EXPECT_GT(requests, 0u);
    EXPECT_TRUE(fs::exists(served.root / folderName(Repo::parakeetV3)));

    // The second stream reuses the loaded models: the load and request counts stay unchanged.
    const auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::streaming());
    EXPECT_EQ(recorder.records().size(), loads);
    EXPECT_EQ(served.registry.fileRequests(), requests);
    ASSERT_NE(microphone, system);
    EXPECT_EQ(microphone->source(), AudioSource::microphone);
    EXPECT_EQ(system->source(), AudioSource::system);
    EXPECT_EQ(system->config(), SlidingWindowAsrConfig::streaming());
    EXPECT_EQ(session.getStream(AudioSource::microphone), microphone);
    EXPECT_EQ(session.activeStreams().size(), 2u);

    // A second call for a source returns its stream unchanged.
    EXPECT_EQ(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming()), microphone);
    EXPECT_EQ(microphone->config(), SlidingWindowAsrConfig::defaultConfig());

    // Both streams recognise, each its own audio.
    expectStreamReads(*microphone, 31);
    expectStreamReads(*system, 32);

    const auto log = messages();
    // Each load message appears once across both streams.
    EXPECT_EQ(countOf(log, "Loading ASR models for session..."), 1u);
    EXPECT_EQ(countOf(log, "ASR models loaded successfully"), 1u);
    EXPECT_EQ(countOf(log, "Creating new stream for source: microphone"), 1u);
    EXPECT_EQ(countOf(log, "Creating new stream for source: system"), 1u);
    EXPECT_TRUE(served.log.contains("Stream already exists for source: microphone. Returning existing stream.",
                                    "SlidingWindowSession"));

    // A loaded session skips a further load.
    session.loadModels();
    EXPECT_EQ(messages().back(), "Models already loaded, skipping initialization");
}

TEST_F(SlidingWindowAsrSessionTest, AnExistingEngineIsReturnedWhateverVariantIsAsked) {
    SlidingWindowAsrSession session;
    const auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->displayName(), "Parakeet EOU 120M (160ms)");
    EXPECT_TRUE(served.log.contains("Creating Parakeet EOU 120M (160ms) engine for source: microphone",
                                    "SlidingWindowSession"));

    // Another variant for the same source: nothing is fetched or loaded.
    platform::ml::MLModelLoadRecorder recorder;
    const auto requests = served.registry.fileRequests();
    // The source already has an engine, so the nemotron variant is neither fetched nor loaded, and
    // the EOU engine comes back.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone), engine);
    EXPECT_TRUE(recorder.records().empty());
    EXPECT_EQ(served.registry.fileRequests(), requests);
    EXPECT_EQ(messages().back(), "Engine already exists for source: microphone. Returning existing engine.");
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
    // Streams and engines are kept apart.
    EXPECT_TRUE(session.activeStreams().empty());

    // Pieces from the EOU vocabulary, which decode to "the cats sat".
    const auto utterance =
        ToneSynthesiser::speakPieces(StreamingModelSet::eouVocabulary(), {"\u2581the", "\u2581cat", "s", "\u2581sat"});
    cache_aware_test::feed(utterance.samples, 4000,
                           [&](const platform::PCMBuffer& buffer) { engine->appendAudio(buffer); });
    EXPECT_EQ(engine->finish(), "the cats sat");

    // Removing the engine clears the session's entry for the microphone and logs the removal.
    session.removeEngine(AudioSource::microphone);
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
    EXPECT_EQ(messages().back(), "Removed engine for source: microphone");
    // The session dropped its reference only: the engine still works.
    cache_aware_test::feed(utterance.samples, 4000,
                           [&](const platform::PCMBuffer& buffer) { engine->appendAudio(buffer); });
    EXPECT_EQ(engine->finish(), "the cats sat");
}

TEST_F(SlidingWindowAsrSessionTest, CleanupCancelsStreamsResetsEnginesAndALaterStreamLoadsAgain) {
    SlidingWindowAsrSession session;
    const auto stream = session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig());
    const auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
    const auto utterance =
        ToneSynthesiser::speakPieces(StreamingModelSet::eouVocabulary(), {"\u2581the", "\u2581cat", "s", "\u2581sat"});
    // Passing `processBufferedAudio` makes the engine decode while audio arrives, so a partial
    // transcript exists before the cleanup.
    cache_aware_test::feed(
        utterance.samples, 4000, [&](const platform::PCMBuffer& buffer) { engine->appendAudio(buffer); },
        [&] { engine->processBufferedAudio(); });
    // A non-empty partial transcript here lets the empty one after cleanup show that the reset
    // happened.
    ASSERT_FALSE(engine->getPartialTranscript().empty());

    session.cleanup();
    EXPECT_TRUE(session.activeStreams().empty());
    for (const auto source : {AudioSource::microphone, AudioSource::system}) {
        EXPECT_EQ(session.getStream(source), nullptr);
        EXPECT_EQ(session.getEngine(source), nullptr);
    }
    // The engine was reset, not cleaned up: its models still decode.
    EXPECT_EQ(engine->getPartialTranscript(), "");
    cache_aware_test::feed(utterance.samples, 4000,
                           [&](const platform::PCMBuffer& buffer) { engine->appendAudio(buffer); });
    EXPECT_EQ(engine->finish(), "the cats sat");
    // The stream was cancelled: its input has ended.
    stream->streamAudio(platform::PCMBuffer::mono(std::vector<float>(16000, 0.0f), 16000.0));
    EXPECT_EQ(stream->finish(), "");

    const auto log = messages();
    EXPECT_EQ(countOf(log, "Cancelled stream for source: system"), 1u);
    EXPECT_EQ(countOf(log, "Reset engine for source: system"), 1u);
    EXPECT_EQ(log.back(), "SlidingWindowAsrSession cleanup complete");

    // The models were dropped: the next stream loads them again.
    platform::ml::MLModelLoadRecorder recorder;
    const auto again = session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig());
    ASSERT_NE(again, stream);
    EXPECT_FALSE(recorder.records().empty());
    // The load message now appears twice: once for the first stream and once after the cleanup.
    EXPECT_EQ(countOf(messages(), "Loading ASR models for session..."), 2u);
    expectStreamReads(*again, 33);
}

TEST_F(SlidingWindowAsrSessionTest, QuietCallsLogNothingAndFailedLoadsRegisterNothing) {
    SlidingWindowAsrSession session;
    // Removing a missing stream or engine and cleaning up an empty session add only the lines
    // checked below.
    session.removeStream(AudioSource::microphone);
    session.removeEngine(AudioSource::system);
    session.cleanup();
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"Created new SlidingWindowAsrSession", "Cleaning up SlidingWindowAsrSession...",
                                        "SlidingWindowAsrSession cleanup complete"}));

    // Offline with an empty models root, neither load can succeed.
    {
        // Offline for this block only; leaving it lets the later stream download.
        testing::ScopedOfflineMode offline{true};
        EXPECT_ANY_THROW(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()));
        EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone));
    }
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
    // Neither failed load logged success, and neither registered a stream or an engine.
    EXPECT_EQ(countOf(messages(), "ASR models loaded successfully"), 0u);

    // The session stayed without models: online, the next stream loads them.
    const auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
    EXPECT_EQ(countOf(messages(), "ASR models loaded successfully"), 1u);
    EXPECT_EQ(session.getStream(AudioSource::microphone), stream);
    // A refused configuration fails the new stream and registers nothing.
    SlidingWindowAsrConfig bad = SlidingWindowAsrConfig::defaultConfig();
    // A negative chunk length makes this `createStream` throw, while the session's models stay
    // loaded.
    bad.chunkSeconds = -1.0;
    EXPECT_ANY_THROW(session.createStream(AudioSource::system, bad));
    EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
}

}  // namespace
}  // namespace sonvex
