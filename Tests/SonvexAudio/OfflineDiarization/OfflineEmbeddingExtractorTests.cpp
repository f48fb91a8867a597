/*
 * Tests OfflineEmbeddingExtractor with two small models built by GraphBuilder whose outputs are
 * easy to compute by hand: a filter bank giving frame power and twice it, and an embedding summing
 * each bin and the frame weights. Construction checks the models' input and output names and reads
 * shapes from them. The static helpers for tiling, silent-frame masks, feature recentring,
 * span-to-sample conversion and window splitting are tested directly. embedWindowBatches is
 * checked for per-owner averaging, independence from batch size, cancellation and a window too
 * short for one sample.
 */
#include <cmath>
#include <limits>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineEmbeddingExtractor.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace sonvex {
namespace {

using platform::ml::GraphBuilder;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::elements;
using platform::ml::testing::makeArray;
constexpr auto f32 = MLMultiArrayDataType::float32;

// Names and shapes of a small stand-in for the filter-bank and embedding
// models: a window of 1600 samples (0.1 s), 8 frames, 2 bins.
struct FakeModelShape {
    // Each default is the name or shape the extractor expects; a test changes one field to break
    // the models in exactly one way.
    std::string audioInput = "audio";
    // The last dimension is how many samples the filter bank takes per window.
    std::vector<std::int64_t> audioShape{1, 1, 1600};
    std::string fbankOutput = "fbank_features";
    std::string featureInput = "fbank_features";
    std::string weightInput = "weights";
    std::int64_t weightFrames = 8;
    std::string embeddingOutput = "embedding";
};

// Filter bank: per frame (400 samples every 160) the mean power, and twice
// that, as two bins: [1, 1, 2, frames].
std::shared_ptr<MLModel> fakeFbank(const FakeModelShape& shape = {}) {
    // frame cuts the window into 400-sample frames every 160 samples, 8 of them for 1600 samples;
    // squaring and averaging over axis 3 gives each frame's power, the transpose puts frames last,
    // and concatenating on axis 2 adds the doubled bin.
    GraphBuilder graph;
    const auto audio = graph.addInput(shape.audioInput, f32, shape.audioShape);
    const auto power = graph.reduceMean(graph.square(graph.frame(audio, 400, 160)), {3}, true);
    const auto row = graph.transpose(power, {0, 1, 3, 2});
    graph.addOutput(shape.fbankOutput, graph.concat({row, graph.mul(row, graph.scalar(2.0f))}, 2));
    return graph.makeModel();
}

// Embedding: [sum of bin 0, sum of bin 1, sum of the weights].
std::shared_ptr<MLModel> fakeEmbedding(const FakeModelShape& shape = {}) {
    // Summing over axis 3 gives each bin's total across the 8 frames, reshaped to [1, 2]; the
    // weights are summed with their axis kept so both join on axis 1 into [1, 3].
    GraphBuilder graph;
    const auto features = graph.addInput(shape.featureInput, f32, {1, 1, 2, 8});
    const auto weights = graph.addInput(shape.weightInput, f32, {1, shape.weightFrames});
    const auto sums = graph.reshape(graph.reduceSum(features, {3}), {1, 2});
    graph.addOutput(shape.embeddingOutput, graph.concat({sums, graph.reduceSum(weights, {1}, true)}, 1));
    return graph.makeModel();
}

// A 0.1 s window is 1600 samples at 16 kHz, the length the filter bank takes.
OfflineDiarizerConfig smallWindowConfig(int batchSize = 32) {
    OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig();
    config.segmentation.windowDurationSeconds = 0.1;
    config.embedding.batchSize = batchSize;
    return config;
}

// Builds new models on each call; the batch size goes into the config as given.
OfflineEmbeddingExtractor fakeExtractor(int batchSize = 32) {
    return OfflineEmbeddingExtractor(fakeFbank(), fakeEmbedding(), std::nullopt, smallWindowConfig(batchSize));
}

// Each case renames one input or output; construction must then fail with processingFailed and the
// exact message for that name.
TEST(OfflineEmbeddingExtractorTests, ConstructionRefusesModelsWithoutTheExpectedFeatures) {
    const struct {
        FakeModelShape shape;
        const char* message;
    } cases[] = {
        {{.audioInput = "wave"}, "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {{.fbankOutput = "features"}, "FBANK model missing `fbank_features` multiarray output"},
        {{.featureInput = "fbank"}, "Embedding model missing `fbank_features` multiarray input"},
        {{.weightInput = "mask"}, "Embedding model missing `weights` multiarray input"},
        {{.embeddingOutput = "vector"}, "Embedding model missing `embedding` multiarray output"},
    };
    for (const auto& testCase : cases) {
        try {
            OfflineEmbeddingExtractor(fakeFbank(testCase.shape), fakeEmbedding(testCase.shape), std::nullopt,
                                      smallWindowConfig());
            ADD_FAILURE() << testCase.message;
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::processingFailed);
            EXPECT_EQ(error.detail(), testCase.message);
        }
    }
}

// The window length follows the config while sample count and shapes come from the models; a batch
// size of 50 is clamped to 32, and 0 to 1.
TEST(OfflineEmbeddingExtractorTests, ShapesComeFromTheModelsAndTheBatchLimitIsClamped) {
    const OfflineEmbeddingExtractor extractor = fakeExtractor(50);
    EXPECT_EQ(extractor.windowSamples(), 1600);
    EXPECT_EQ(extractor.audioSampleCount(), 1600);
    EXPECT_EQ(extractor.fbankInputShape(), (std::vector<std::int64_t>{1, 1, 1600}));
    EXPECT_EQ(extractor.weightInputShape(), (std::vector<std::int64_t>{1, 8}));
    EXPECT_EQ(extractor.weightFrameCount(), 8);
    EXPECT_EQ(extractor.modelBatchLimit(), 32);
    EXPECT_EQ(fakeExtractor(0).modelBatchLimit(), 1);

    // A model taking fewer samples than the window takes only those.
    FakeModelShape shorter;
    // With a 960-sample model input, makeAudioArray keeps the first 960 of the 1600 samples it is
    // given.
    shorter.audioShape = {1, 1, 960};
    const OfflineEmbeddingExtractor cut(fakeFbank(shorter), fakeEmbedding(), std::nullopt, smallWindowConfig());
    EXPECT_EQ(cut.audioSampleCount(), 960);
    std::vector<float> ramp(1600);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    const auto array = cut.makeAudioArray(ramp.data(), 1600);
    EXPECT_EQ(elements(*array), std::vector<float>(ramp.begin(), ramp.begin() + 960));
}

// An empty piece gives zeros; a short piece repeats and is cut at the window, so {1, 2, 3} to 10
// is three full copies and a 1; a longer piece keeps only its first samples.
TEST(OfflineEmbeddingExtractorTests, TilingRepeatsThePieceToTheWindow) {
    using Extractor = OfflineEmbeddingExtractor;
    EXPECT_EQ(Extractor::tileToWindowLength({}, 4), std::vector<float>(4, 0.0f));
    EXPECT_EQ(Extractor::tileToWindowLength({7.0f}, 5), std::vector<float>(5, 7.0f));
    EXPECT_EQ(Extractor::tileToWindowLength({1, 2, 3}, 10), (std::vector<float>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1}));
    EXPECT_EQ(Extractor::tileToWindowLength({1, 2, 3, 4, 5}, 3), (std::vector<float>{1, 2, 3}));
}

// A frame counts as zero only if every sample it covers is exactly 0, so NaN counts as sound;
// frames 5, 6 and 7, starting at 800, 960 and 1120, see only zeros or run past the end.
TEST(OfflineEmbeddingExtractorTests, ZeroFramesAreFramesOfExactZeros) {
    // Frames of 400 samples every 160: frame 0 = [0, 400), 1 = [160, 560),
    // 2 = [320, 720), 3 = [480, 880) ...
    std::vector<float> samples(1000, 0.0f);
    samples[170] = 0.5f;                                     // in frames 0 and 1
    samples[700] = std::numeric_limits<float>::quiet_NaN();  // frames 2, 3 and 4
    const auto mask = zeroFrameMask(samples.data(), 1000, 8);
    EXPECT_EQ(mask, (std::vector<bool>{false, false, false, false, false, true, true, true}));
    // Frames past the samples are zero frames.
    EXPECT_EQ(zeroFrameMask(samples.data(), 100, 2), (std::vector<bool>{true, true}));
}

// Each bin's mean over the sounding frames 0 and 1 is taken off all four frames: bin 0 has mean 2,
// so 1, 3, 100, 100 become -1, 1, 98, 98; bin 1 has mean 15, so 10, 20, -5, -5 become -5, 5, -20,
// -20.
TEST(OfflineEmbeddingExtractorTests, RecentringUsesTheSoundingFramesOnly) {
    // Two bins over four frames; audio whose frames 2 and 3 (from sample 320
    // and 480 on) see only zeros when the signal stops at sample 320.
    std::vector<float> audio(1000, 0.0f);
    for (int i = 0; i < 320; ++i) audio[static_cast<std::size_t>(i)] = 0.25f;
    const auto input = makeArray({1, 1, 1000}, audio);
    const std::vector<float> features{1, 3, 100, 100, /* bin 1 */ 10, 20, -5, -5};

    auto mixed = makeArray({1, 1, 2, 4}, features);
    OfflineEmbeddingExtractor::recenterFbankFeatures(*mixed, *input);
    EXPECT_EQ(elements(*mixed), (std::vector<float>{-1, 1, 98, 98, -5, 5, -20, -20}));

    // Recentring is skipped when no frame or every frame is silent, and for arrays that are not
    // four-dimensional float32.
    const struct {
        const char* name;
        std::vector<float> audio;
        std::vector<std::int64_t> shape;
        MLMultiArrayDataType dataType;
    } unchanged[] = {
        {"all silent", std::vector<float>(1000, 0.0f), {1, 1, 2, 4}, f32},
        {"none silent", std::vector<float>(1000, 0.1f), {1, 1, 2, 4}, f32},
        {"not four-dimensional", audio, {1, 2, 4}, f32},
        {"not float32", audio, {1, 1, 2, 4}, MLMultiArrayDataType::float16},
    };
    for (const auto& testCase : unchanged) {
        auto output = makeArray(testCase.shape, features, testCase.dataType);
        OfflineEmbeddingExtractor::recenterFbankFeatures(*output, *makeArray({1, 1, 1000}, testCase.audio));
        EXPECT_EQ(elements(*output), features) << testCase.name;
    }
}

TEST(OfflineEmbeddingExtractorTests, SampleRangesRoundClampAndRefuseBadSpans) {
    using Extractor = OfflineEmbeddingExtractor;
    using Kind = OfflineDiarizationError::Kind;
    const std::int64_t n = 160000;  // 10 s
    const struct {
        double start, end;
        SampleIndexRange range;
    } good[] = {
        {1.0, 2.0, {16000, 32000}},   {-5.0, 1.0, {0, 16000}},  // negative start clamped
        {9.0, 12.0, {144000, n}},                               // end beyond the recording cut
        {0.0, 1e300, {0, n}},                                   // huge but finite end
        {0.0, 2.5 / 16000.0, {0, 3}},                           // halves round away from zero
    };
    for (const auto& testCase : good) {
        EXPECT_EQ(Extractor::sampleRange(16000, n, testCase.start, testCase.end), testCase.range)
            << testCase.start << " " << testCase.end;
    }

    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        double start, end;
        Kind kind;
        const char* message;
    } bad[] = {
        {0.0, infinity, Kind::invalidSpan, "span [0.0s, infs) is not finite"},
        {3.0, 2.0, Kind::invalidSpan, "span [3.0s, 2.0s) ends before it starts"},
        {10.0, 11.0, Kind::invalidSpan, "span [10.0s, 11.0s) starts after the audio ends (10.0s)"},
        {1.0, 1.00001, Kind::processingFailed, "embedSpan: empty span [1.0s, 1.00001s)"},
        {-3.0, -1.0, Kind::processingFailed, "embedSpan: empty span [-3.0s, -1.0s)"},
        {-1e300, -1e299, Kind::processingFailed, "embedSpan: empty span [-1e+300s, -1e+299s)"},
    };
    for (const auto& testCase : bad) {
        try {
            (void)Extractor::sampleRange(16000, n, testCase.start, testCase.end);
            ADD_FAILURE() << testCase.message;
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.kind(), testCase.kind);
            EXPECT_EQ(error.detail(), testCase.message);
        }
    }
}

// Splits [first, end) into the fewest parts no longer than the limit, with lengths within one of
// each other: 400000 samples from 100 with a limit of 160000 need 3 parts of 133333, 133333 and
// 133334. An empty range or a zero limit yields no parts.
TEST(OfflineEmbeddingExtractorTests, SplittingGivesTheFewestNearEqualParts) {
    using Extractor = OfflineEmbeddingExtractor;
    using Parts = std::vector<SampleIndexRange>;
    EXPECT_EQ(Extractor::splitIntoWindows(0, 160000, 160000), (Parts{{0, 160000}}));
    EXPECT_EQ(Extractor::splitIntoWindows(0, 160001, 160000), (Parts{{0, 80000}, {80000, 160001}}));
    EXPECT_EQ(Extractor::splitIntoWindows(100, 400100, 160000),
              (Parts{{100, 133433}, {133433, 266766}, {266766, 400100}}));
    EXPECT_EQ(Extractor::splitIntoWindows(5, 5, 160000), Parts{});
    EXPECT_EQ(Extractor::splitIntoWindows(0, 10, 0), Parts{});
    // Lengths whose products overflow 64 bits still split exactly.
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 2;
    // A limit just under a third of the length needs four parts; the last must end exactly at huge
    // and the second be at most one longer than the first.
    const auto parts = Extractor::splitIntoWindows(0, huge, huge / 3 - 1);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts.back().end, huge);
    EXPECT_LE(parts[1].end - parts[1].first - (parts[0].end - parts[0].first), 1);
}

// Pieces are {owner, first, end}: the eleven 1600-sample pieces start every 1000 samples, even
// ones going to owner 0 (six pieces) and odd ones to owner 3 (five). Each owner's row is the mean
// of its pieces' vectors, and batch limits 32 and 5 must give identical rows.
TEST(OfflineEmbeddingExtractorTests, BatchesOfAnySizeGiveTheSameAverages) {
    std::vector<float> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.01f * static_cast<float>(i)) * (1 + i % 7);
    const ArrayAudioSampleSource source(samples);
    // Owner 1 has no pieces (a row of zeros); owner 2 has one piece of a
    // single sample.
    std::vector<WindowPiece> pieces;
    for (std::int64_t k = 0; k < 11; ++k) pieces.push_back({k % 2 == 0 ? 0 : 3, 1000 * k, 1000 * k + 1600});
    pieces.push_back({2, 500, 501});
    const auto all = fakeExtractor(32).embedWindowBatches(pieces, 4, source).toRows();
    EXPECT_EQ(fakeExtractor(5).embedWindowBatches(pieces, 4, source).toRows(), all);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1], std::vector<float>(all[0].size(), 0.0f));
    // Every frame weight is 1: the third value is the number of weights.
    EXPECT_FLOAT_EQ(all[0][2], 8.0f);
    // A one-sample piece is that sample over the whole window.
    const float power = samples[500] * samples[500];
    // Each of the 8 frames then has power equal to the sample's square, so bin 0 sums to 8 times
    // it; the tolerance is relative to that value.
    EXPECT_NEAR(all[2][0], 8 * power, 1e-5f * (1 + 8 * power));

    // The average of owner 0 is the mean of its pieces' vectors.
    const auto single = [&](const WindowPiece& piece) {
        // Embeds one piece alone as the only piece of a single owner.
        return fakeExtractor().embedWindowBatches({{0, piece.first, piece.end}}, 1, source).toRows().front();
    };
    std::vector<float> mean(3, 0.0f);
    for (std::size_t k = 0; k < 11; k += 2) {
        const auto vector = single(pieces[k]);
        for (std::size_t d = 0; d < 3; ++d) mean[d] += vector[d];
    }
    // Owner 0 has the six even-numbered pieces, hence the division by 6; the tolerance scales with
    // each value.
    for (std::size_t d = 0; d < 3; ++d) EXPECT_NEAR(all[0][d], mean[d] / 6, 1e-4f * std::abs(mean[d]));

    // With no pieces at all each of the three rows comes out empty, unlike owner 1 above, which
    // got zeros of the embedding's length.
    EXPECT_EQ(fakeExtractor().embedWindowBatches({}, 3, source).toRows(), std::vector<std::vector<float>>(3));
}

// A stop requested beforehand makes the batch loop throw CancellationError. A window of 0.00001 s
// is under one sample, so embedding is refused with an invalid-configuration error.
TEST(OfflineEmbeddingExtractorTests, BatchLoopStopsOnCancellationAndOnAnEmptyWindow) {
    const ArrayAudioSampleSource source(std::vector<float>(4000, 0.1f));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(fakeExtractor().embedWindowBatches({{0, 0, 1600}}, 1, source, stop.get_token()).toRows(),
                 platform::CancellationError);

    OfflineDiarizerConfig config = smallWindowConfig();
    config.segmentation.windowDurationSeconds = 0.00001;  // 0.16 samples
    const OfflineEmbeddingExtractor extractor(fakeFbank(), fakeEmbedding(), std::nullopt, config);
    try {
        (void)extractor.embedWindowBatches({{0, 0, 1}}, 1, source).toRows();
        FAIL();
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Invalid configuration: segmentation.windowDurationSeconds must be positive to embed spans");
    }
}

// A span ending before it starts yields no value instead of throwing. On constant audio every
// window gives the same vector, so the 0.2 s span matches a single 1600-sample window.
TEST(OfflineEmbeddingExtractorTests, EmbedSpanIfPossibleSwallowsErrors) {
    const ArrayAudioSampleSource source(std::vector<float>(4000, 0.1f));
    const OfflineEmbeddingExtractor extractor = fakeExtractor();
    EXPECT_FALSE(extractor.embedSpanIfPossible(source, 2.0, 1.0).has_value());
    const auto vector = extractor.embedSpanIfPossible(source, 0.0, 0.2);
    ASSERT_TRUE(vector.has_value());
    EXPECT_EQ(*vector, extractor.embedWindowBatches({{0, 0, 1600}}, 1, source).toRows().front());
}

}  // namespace
}  // namespace sonvex
