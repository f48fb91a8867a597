/*
 * Tests VoiceEmbedder. isEmbeddable decides from rounding to 16 kHz samples whether a span in
 * seconds can be embedded. embed sends only the embeddable spans in one diarizer call and maps the
 * rows back to their request positions. Diarizer errors and row-count mismatches become
 * embeddingFailed. modelIdentifier names the model by a SHA-256 prefix of its weights. load needs
 * a complete, marked model set and switches the library into offline mode with console mirroring
 * off. The fixture replaces the diarizer with a function that logs its spans.
 */
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "KorvaneVoiceKit/SystemChannel.hpp"
#include "KorvaneVoiceKit/VoiceEmbedder.hpp"
#include "KorvaneVoiceKit/VoiceFailure.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineEmbeddingExtractor.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

namespace korvane {
namespace {

using test::TemporaryDirectory;

TEST(VoiceEmbedder, DecidesWhichSpansCanBeEmbedded) {
    struct Case {
        Span span;
        std::int64_t sampleCount;
        bool embeddable;
    };
    // With 32000 samples (2 s), ends round to the nearest sample. 1.00001 s gives 16000.16 and
    // rounds to 16000 like its start. 0.00004 s gives 0.64, one sample, while 0.00003 s gives
    // 0.48, none. 1.9999 s starts at 31998, inside, but 1.99999 s rounds onto 32000, the end. An
    // end past the recording is allowed if the start is inside.
    const Case cases[] = {
        {{1.0, 1.00001}, 32000, false},                                  // both ends round to sample 16000
        {{0.0, 0.00004}, 32000, true},                                   // one sample long
        {{0.0, 0.00003}, 32000, false},                                  // rounds to nothing
        {{1.5, 50.0}, 32000, true},                                      // ends past the recording
        {{2.0, 3.0}, 32000, false},                                      // starts exactly at the end
        {{1.9999, 3.0}, 32000, true},   {{1.99999, 3.0}, 32000, false},  // starts inside but rounds onto the end
        {{1.5, 1.0}, 32000, false},                                      // reversed
        {{1.0, 1.0}, 32000, false},                                      // empty
        {{0.0, 1.0}, 0, false},                                          // recording without frames
        {{0.0, 2.0}, 32000, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VoiceEmbedder::isEmbeddable(c.span, c.sampleCount), c.embeddable)
            << c.span.start << ".." << c.span.end << " of " << c.sampleCount;
    }
}

class VoiceEmbedderMapping : public ::testing::Test {
protected:
    // Each test gets a fresh 2 s silent two-lane WAV, so only spans within 0 to 2 s are
    // embeddable.
    void SetUp() override {
        test::writeWav(directory_ / "r.wav", test::WavEncoding::int16, 16000,
                       {std::vector<float>(32000), std::vector<float>(32000)});
        channel_ = std::make_unique<SystemChannel>(directory_ / "r.wav");
    }

    // An embedder whose diarizer records the spans it gets and answers with
    // one vector per span holding the span's start, or with `answer`.
    VoiceEmbedder recordingEmbedder(std::optional<sonvex::Matrix<float>> answer = std::nullopt) {
        // The diarizer logs every span list it receives in calls_. With answer set it returns that
        // fixed matrix whatever the span count. Otherwise it returns one row per span holding the
        // span's start, so a result shows which span filled each slot.
        return VoiceEmbedder("community-1@000000000000",
                             [this, answer](const SystemChannel&, const std::vector<sonvex::Span>& spans) {
                                 calls_.push_back(spans);
                                 if (answer) {
                                     return *answer;
                                 }
                                 sonvex::Matrix<float> vectors;
                                 for (const auto& span : spans) {
                                     vectors.appendRow(std::vector<float>{static_cast<float>(span.start)});
                                 }
                                 return vectors;
                             });
    }

    TemporaryDirectory directory_;
    std::unique_ptr<SystemChannel> channel_;
    std::vector<std::vector<sonvex::Span>> calls_;
};

TEST_F(VoiceEmbedderMapping, SendsOnlyValidSpansInOneCallAndMapsThemBack) {
    auto embedder = recordingEmbedder();
    // {5, 1} is reversed and {9, 10} lies past 2 s. The duplicate {0.5, 0.75} spans are both sent
    // and both answered, and order is kept.
    const auto result = embedder.embed({{5, 1}, {0.25, 1}, {9, 10}, {0.5, 0.75}, {0.5, 0.75}}, *channel_);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0], (std::vector<sonvex::Span>{{0.25, 1}, {0.5, 0.75}, {0.5, 0.75}}));
    const VoiceReply::Embeddings expected{std::nullopt, std::vector<float>{0.25f}, std::nullopt,
                                          std::vector<float>{0.5f}, std::vector<float>{0.5f}};
    EXPECT_EQ(result, expected);
}

TEST_F(VoiceEmbedderMapping, NoValidSpanMeansNoDiarizerCall) {
    auto embedder = recordingEmbedder();
    EXPECT_EQ(embedder.embed({}, *channel_), VoiceReply::Embeddings{});
    // When no span is embeddable the result still has one empty entry per requested span, and the
    // diarizer is never called.
    EXPECT_EQ(embedder.embed({{3, 4}, {1, 0}}, *channel_), (VoiceReply::Embeddings{std::nullopt, std::nullopt}));
    EXPECT_TRUE(calls_.empty());
}

TEST_F(VoiceEmbedderMapping, DiarizerErrorsAndShortResultsAreEmbeddingFailed) {
    const std::vector<Span> spans{{0, 1}, {1, 2}};
    // For two spans, one row or three rows must both fail. The row count has to equal the number
    // of spans sent.
    auto tooFew = recordingEmbedder(sonvex::Matrix<float>{{1.0f}});
    auto tooMany = recordingEmbedder(sonvex::Matrix<float>{{1.0f}, {2.0f}, {3.0f}});
    VoiceEmbedder throwing("m", [](const SystemChannel&, const std::vector<sonvex::Span>&) -> sonvex::Matrix<float> {
        throw std::runtime_error("prediction failed");
    });
    // A diarizer exception is not passed through as is but becomes a VoiceFailureError with
    // embeddingFailed.
    for (const VoiceEmbedder* embedder : {&tooFew, &tooMany, &throwing}) {
        try {
            (void)embedder->embed(spans, *channel_);
            ADD_FAILURE() << "no failure";
        } catch (const VoiceFailureError& error) {
            EXPECT_EQ(error.failure(), VoiceFailure::embeddingFailed);
        }
    }
}

TEST(VoiceEmbedder, ModelIdentifierIsThePrefixOfTheWeightDigest) {
    TemporaryDirectory directory;
    std::ofstream(directory / "abc", std::ios::binary) << "abc";
    std::ofstream(directory / "abd", std::ios::binary) << "abd";
    // SHA-256("abc") = ba7816bf8f01cfea...
    EXPECT_EQ(VoiceEmbedder::modelIdentifier(directory / "abc"), "community-1@ba7816bf8f01");
    EXPECT_NE(VoiceEmbedder::modelIdentifier(directory / "abd"), VoiceEmbedder::modelIdentifier(directory / "abc"));
    // 24 characters: the 12-character prefix "community-1@" plus 12 hex digits. A missing file
    // must throw, with any exception type.
    EXPECT_EQ(VoiceEmbedder::modelIdentifier(directory / "abd").size(), 24u);
    EXPECT_ANY_THROW((void)VoiceEmbedder::modelIdentifier(directory / "missing"));
}

TEST(VoiceEmbedder, LoadsTheModelSetOfflineWithTheMirrorOff) {
    TemporaryDirectory resources;
    test::copyDiarizerModelSet(resources.path());
    // Loading changes library-wide state: offline mode on and console mirroring off, which the
    // next two checks read back.
    auto embedder = VoiceEmbedder::load(resources.path());
    EXPECT_TRUE(sonvex::ModelHub::offlineMode());
    EXPECT_FALSE(sonvex::AppLogger::mirrorsToConsole());
    EXPECT_EQ(embedder->model(), VoiceEmbedder::modelIdentifier(VoiceEmbedder::weightFile(resources.path())));
    EXPECT_EQ(embedder->model().rfind("community-1@", 0), 0u);

    TemporaryDirectory audio;
    const auto tone = test::voiceLikeTone(140.0, 3.0);
    // A 3 s tone in channel 1 with silent channel 0. {4, 5} starts past the end and stays empty.
    // {0.5, 12} runs past the end but starts inside, so it is embedded.
    test::writeWav(audio / "r.wav", test::WavEncoding::float32, 16000, {std::vector<float>(tone.size()), tone});
    SystemChannel channel(audio / "r.wav");
    const auto result = embedder->embed({{0, 1.5}, {4, 5}, {0.5, 12}}, channel);
    ASSERT_EQ(result.size(), 3u);
    ASSERT_TRUE(result[0] && result[2]);
    EXPECT_FALSE(result[1]);
    EXPECT_EQ(result[0]->size(), 256u);
    EXPECT_EQ(result[2]->size(), 256u);
}

TEST(VoiceEmbedder, IncompleteOrUnmarkedModelFoldersAreModelsUnavailable) {
    TemporaryDirectory unmarked, noWeights, empty;
    // Three folders that must all fail the same way: the revision marker removed, the weight file
    // removed, and nothing at all.
    std::filesystem::remove(test::copyDiarizerModelSet(unmarked.path()) / ".sonvexaudio-revision");
    test::copyDiarizerModelSet(noWeights.path());
    std::filesystem::remove(VoiceEmbedder::weightFile(noWeights.path()));
    for (const auto* folder : {&unmarked, &noWeights, &empty}) {
        try {
            (void)VoiceEmbedder::load(folder->path());
            ADD_FAILURE() << "loaded from " << folder->path();
        } catch (const VoiceFailureError& error) {
            EXPECT_EQ(error.failure(), VoiceFailure::modelsUnavailable);
        }
    }
}

}  // namespace
}  // namespace korvane
