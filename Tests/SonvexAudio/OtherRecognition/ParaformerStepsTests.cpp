// Paraformer's host steps on hand-made data: buckets, continuous
// integrate-and-fire, reading the encoder, CIF and decoder outputs, the text
// of the best tokens, and the timestamp rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/ParaformerCif.hpp"
#include "SonvexAudio/OtherRecognition/ParaformerManager.hpp"
#include "StackedFeatureTestSupport.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/StackedFeatureModels/ParaformerModelSet.hpp"

namespace sonvex {
namespace {

using korvane::tools::ParaformerModelSet;
using platform::ml::GraphBuilder;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
constexpr auto f32 = MLMultiArrayDataType::float32;

// pickEncoderBucket rounds a frame count up to a bucket size: 0 and 1 go to 128, 129 to 256, 1025
// to 1800. Counts above 1800 still get 1800, so the bucket does not grow with the input.
TEST(ParaformerConfigTest, BucketsAndPrecisions) {
    const std::vector<std::pair<std::int64_t, std::int64_t>> buckets = {
        {0, 128}, {1, 128}, {128, 128}, {129, 256}, {1024, 1024}, {1025, 1800}, {1800, 1800}, {5000, 1800}};
    for (const auto& [frames, bucket] : buckets) EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket);
    EXPECT_EQ(paraformerPrecisionFromRaw("fp16"), ParaformerPrecision::fp16);
    EXPECT_EQ(paraformerPrecisionFromRaw("int8"), ParaformerPrecision::int8);
    // Precision names are matched by exact case, so "INT8" parses to nothing.
    EXPECT_EQ(paraformerPrecisionFromRaw("INT8"), std::nullopt);
    EXPECT_EQ(rawValue(ParaformerPrecision::int8), "int8");
    // Only the encoder and decoder files carry the precision suffix. The preprocessor, CifAlphas
    // and vocab.json entries are the same whatever the precision.
    EXPECT_EQ(ParaformerModels::requiredModels(ParaformerPrecision::int8),
              makeFileSet({"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
                           "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder_int8.mlmodelc", "vocab.json"}));
}

TEST(ParaformerCifTest, IntegrateAndFireTable) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // Frame i is the vector (i + 1) e_i in three dimensions.
    Matrix<float> frames(3, 3, 0.0f);
    // With (i + 1) on the diagonal, a fired embedding shows its weights directly: component k is
    // the weight given to frame k times k + 1.
    for (std::size_t i = 0; i < 3; ++i) frames(i, i) = static_cast<float>(i + 1);
    // Each case pairs a weight list with the fired rows it must produce, one inner vector of three
    // values per token.
    struct Case {
        std::vector<float> alphas;
        std::vector<std::vector<float>> embeddings;
    };
    // Weights add up frame by frame. Reaching 1.0 fires one token, and the overshoot carries on to
    // the next token. A frame fires at most once: 2.5 fires 1.0 and carries 1.5. Exactly 1.0
    // fires, as in (1, 0, 1), which leaves nothing over. At the end, the leftover fires only if it
    // plus 0.45 reaches 1. In (0.2, 0.2) that gives 0.85, so nothing fires. In (0, 0.6, 0) it
    // gives 1.05, which fires 0.6 h1 = (0, 1.2, 0).
    const std::vector<Case> cases = {
        // 0.6 h0 + 0.4 h1 fires at frame 1; 0.2 h1 + 0.6 h2 (0.8 + 0.45) fires at the tail.
        {{0.6f, 0.6f, 0.6f}, {{0.6f, 0.8f, 0.0f}, {0.0f, 0.4f, 1.8f}}},
        {{0.2f, 0.2f}, {}},
        // One frame of 2.5 fires 1.0 h0, the tail fires the leftover 1.5 h0, 0.95 is dropped.
        {{2.5f}, {{1.0f, 0.0f, 0.0f}, {1.5f, 0.0f, 0.0f}}},
        {{1.0f, 0.0f, 1.0f}, {{1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 3.0f}}},
        {{0.0f, 0.6f, 0.0f}, {{0.0f, 1.2f, 0.0f}}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        // rowRange takes as many frame rows as there are weights, so frames and alphas always
        // agree in count; the empty case passes zero rows.
        const auto fired = cifIntegrateAndFire(frames.view().rowRange(0, c.alphas.size()), c.alphas);
        // The fired count is asserted first so the loop below never indexes past the expected
        // rows.
        ASSERT_EQ(fired.rows(), c.embeddings.size());
        for (std::size_t token = 0; token < fired.rows(); ++token) {
            for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(fired(token, k), c.embeddings[token][k], 1e-6);
        }
    }
    // A NaN would fire nothing and an infinity every frame: both are refused,
    // naming the frame; a weight past the frames used is never read.
    stacked_test::expectProcessingFailed(
        [&] {
            cifIntegrateAndFire(frames, std::vector<float>{nan, 1.0f, 1.0f});
        },
        "Paraformer CifAlphas `alphas` hold a non-finite weight at frame 0");
    stacked_test::expectProcessingFailed(
        [&] {
            // The check scans every frame in use, and a negative infinity at the last frame is
            // refused just like a NaN.
            cifIntegrateAndFire(frames, std::vector<float>{0.5f, 0.5f, -inf});
        },
        "Paraformer CifAlphas `alphas` hold a non-finite weight at frame 2");
    // Here 0.6 + 0.6 fires once at frame 1. The 0.2 left over plus 0.45 falls short of 1, so the
    // result is a single row.
    EXPECT_EQ(cifIntegrateAndFire(frames.view().rowRange(0, 2), std::vector<float>{0.6f, 0.6f, inf}).rows(), 1u);
    // Zero frames and zero weights still give a matrix that is 512 columns wide, the width of the
    // frames passed in.
    EXPECT_EQ(cifIntegrateAndFire(Matrix<float>(0, 512), std::vector<float>{}).columns(), 512u);
}

// A [1, frames, width] array over storage of `rowStride` values a frame and
// `step` values an element, frame f element k holding f * 100 + k.
std::shared_ptr<MLMultiArray> stridedFrames(std::int64_t frames, std::int64_t width, std::int64_t rowStride,
                                            std::int64_t step, MLMultiArrayDataType type) {
    // The backing storage is flat. Frame f, element k sits at f * rowStride + k * step. With
    // rowStride 20, step 3 and width 6, a frame's last element is at 15, which is inside its
    // 20-value row.
    const auto array = MLMultiArray::make({frames * rowStride}, type);
    // The strides are given in elements. The deleter frees nothing; it only captures array, so the
    // backing storage is held together with the view.
    auto view = std::make_shared<MLMultiArray>(
        array->dataPointer(), std::vector<std::int64_t>{1, frames, width}, type,
        std::vector<std::int64_t>{frames * rowStride, rowStride, step}, [array](void*) {}, array->storageByteCount());
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int64_t k = 0; k < width; ++k)
            view->setValue(std::vector<std::int64_t>{0, f, k}, static_cast<double>(f * 100 + k));
    }
    return view;
}

// Every value written is at most 3 * 100 + 5 = 305. That integer is exact in float16 and int32, so
// exact equality holds for every type.
TEST(ParaformerStepsTest, EncoderFramesAreReadThroughTheirStridesWhateverTheirType) {
    for (const auto type :
         {f32, MLMultiArrayDataType::float16, MLMultiArrayDataType::int32, MLMultiArrayDataType::float64}) {
        // Two layouts are tried: rows padded to 7 with adjacent elements, and rows of 20 with
        // elements 3 apart.
        for (const auto& [rowStride, step] : {std::pair<std::int64_t, std::int64_t>{7, 1}, {20, 3}}) {
            const auto array = stridedFrames(4, 6, rowStride, step, type);
            // Reading 3 of the 4 frames and 5 of the 6 elements is accepted; only the leading part
            // of each frame is read.
            const auto rows = encoderFrameRows(*array, 3, 5);
            ASSERT_EQ(rows.rows(), 3u);
            ASSERT_EQ(rows.columns(), 5u);
            for (std::size_t f = 0; f < 3; ++f) {
                for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(rows(f, k), static_cast<float>(f * 100 + k));
            }
        }
    }
    const auto small = MLMultiArray::make({1, 2, 512}, f32);
    stacked_test::expectProcessingFailed(
        [&] { encoderFrameRows(*small, 3, 512); },
        "Paraformer encoder `enc_out` has shape [1, 2, 512]; expected [1, 3 or more, 512]");
    // A frame narrower than the asked width is refused in the same way as too few frames.
    const auto narrow = MLMultiArray::make({1, 4, 500}, f32);
    stacked_test::expectProcessingFailed(
        [&] { encoderFrameRows(*narrow, 3, 512); },
        "Paraformer encoder `enc_out` has shape [1, 4, 500]; expected [1, 3 or more, 512]");
}

// A manager over the built set, with the model of one role replaced.
ParaformerManager managerWith(std::shared_ptr<platform::ml::MLModel> cif = nullptr) {
    // builtParaformer supplies the full set. A null argument keeps its CifAlphas model; any other
    // model replaces that role only.
    auto models = stacked_test::builtParaformer();
    if (cif) models.cifAlphas = std::move(cif);
    return ParaformerManager(models);
}

TEST(ParaformerStepsTest, FeaturesArePaddedToTheBucketAndReadThroughTheirStrides) {
    auto paraformer = managerWith();
    const auto script = stacked_test::randomScript(ParaformerModelSet::toneVocabulary(), 51, 10);
    const auto features = paraformer.runPreprocessor(script.utterance.samples);
    const std::int64_t frames = features->shape()[1];
    // The script must fit the smallest bucket, 128, so every encoder run below can use that
    // bucket.
    ASSERT_LE(frames, 128);

    // The same features in padded rows read the same.
    const auto padded = stridedFrames(frames, 560, 600, 1, f32);
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int64_t k = 0; k < 560; ++k) {
            const std::vector<std::int64_t> at = {0, f, k};
            padded->setValue(at, features->value(at));
        }
    }
    // Both runs get the same frame count and bucket. The output is padded to the bucket, giving
    // shape [1, 128, 512].
    const auto direct = paraformer.runEncoder(*features, frames, 128);
    const auto strided = paraformer.runEncoder(*padded, frames, 128);
    ASSERT_EQ(direct->shape(), (std::vector<std::int64_t>{1, 128, 512}));
    EXPECT_EQ(encoderFrameRows(*strided, 128, 512).view().values().size(), 128u * 512u);
    const auto a = encoderFrameRows(*direct, 128, 512);
    const auto b = encoderFrameRows(*strided, 128, 512);
    // The comparison is exact, not approximate: strided input must encode bit for bit like dense
    // input.
    EXPECT_TRUE(std::ranges::equal(a.view().values(), b.view().values()));
    // Frames from 100 on are padding: silent.
    const auto cut =
        encoderFrameRows(*paraformer.runEncoder(*features, std::min<std::int64_t>(frames, 100), 128), 128, 512);
    for (std::size_t f = 100; f < 128; ++f) {
        for (const float value : cut[f]) EXPECT_EQ(value, 0.0f);
    }

    // The 80-wide frames are reported against the preprocessor's output, since the encoder takes
    // 560 values per frame and leaves T free.
    const auto wrong = MLMultiArray::make({1, 10, 80}, f32);
    stacked_test::expectProcessingFailed(
        [&] { paraformer.runEncoder(*wrong, 10, 128); },
        "Paraformer preprocessor `features` has shape [1, 10, 80]; expected [1, T, 560]");
}

TEST(ParaformerStepsTest, AudioPastFiveHundredTwelveFramesIsCut) {
    // LogCapture collects the manager's log lines so the truncation message can be checked below.
    testing::LogCapture log;
    auto paraformer = managerWith();
    // 513 feature frames: 30.72 s, the last burst beyond frame 512.
    korvane::tone::ToneSpeechOptions options;
    options.gapFrames = 2;
    options.leadingSilence = 0.0;
    // 160 * 6 * 512 = 491520 samples, which is 30.72 s at the 16 kHz rate the test's own figure
    // implies.
    options.totalSamples = 160 * 6 * 512;
    const std::vector<std::string> early = {"的", "一"};
    auto speech = korvane::tone::ToneSynthesiser::speakPieces(ParaformerModelSet::toneVocabulary(), early, options);
    const auto late = korvane::tone::ToneSynthesiser::speakPieces(ParaformerModelSet::toneVocabulary(), {"是"}, {});
    // The late burst is inserted 4000 samples before the end, and the resize cuts the buffer back
    // to 491520 samples. That drops whatever the insertion pushed past the end.
    speech.samples.insert(speech.samples.end() - 4000, late.samples.begin(), late.samples.end());
    speech.samples.resize(160 * 6 * 512);
    const auto features = paraformer.runPreprocessor(speech.samples);
    // Asserting 513 frames makes sure the truncation path actually runs.
    ASSERT_EQ(features->shape()[1], 513);
    // Only the two early pieces come back, because the late burst lies past frame 512 and is cut.
    EXPECT_EQ(paraformer.transcribe(speech.samples), "的一");
    EXPECT_EQ(log.messages("ParaformerManager"),
              std::vector<std::string>{"audio too long (513 frames); truncating to 512"});
    // 512 frames use the 512 bucket, so the output is [1, 512, 512]: bucket rows by encoder width.
    EXPECT_EQ(paraformer.runEncoder(*features, 512, ParaformerConfig::pickEncoderBucket(512))->shape(),
              (std::vector<std::int64_t>{1, 512, 512}));
}

TEST(ParaformerStepsTest, CifWeightsMustCoverEveryFrame) {
    // A CIF model that weighs only the first three frames.
    GraphBuilder graph;
    // The enumerated shapes accept the 128 and 256 buckets only.
    const auto frames = graph.addEnumeratedInput("enc_out", f32, {1, 128, 512}, {{1, 128, 512}, {1, 256, 512}});
    // Each frame's weight is the sum of its 512 values. The slice keeps frames 0 to 2, giving a
    // float16 alphas array of shape [1, 3].
    graph.addOutput("alphas", graph.slice(graph.reduceSum(frames, {2}), {1}, {0}, {3}), MLMultiArrayDataType::float16);
    auto paraformer = managerWith(graph.makeModel());
    const auto encoded = MLMultiArray::make({1, 128, 512}, f32);
    // In a dense [1, 128, 512] array, index 512 is frame 1, element 0. So frame 1 sums to 0.75 and
    // frames 0 and 2 to zero. 0.75 is exact in float16.
    encoded->data<float>()[512] = 0.75f;
    EXPECT_EQ(paraformer.runCifAlphas(encoded, 3), (std::vector<float>{0.0f, 0.75f, 0.0f}));
    // Four frames need four weights, and the model gives three.
    stacked_test::expectProcessingFailed([&] { paraformer.runCifAlphas(encoded, 4); },
                                         "Paraformer CifAlphas `alphas` has shape [1, 3]; expected [1, 4 or more]");
    // The failure left the manager as it was.
    const auto script = stacked_test::randomScript(ParaformerModelSet::toneVocabulary(), 52, 4);
    // transcribe reaches the same check with the preprocessor's own frame count, rebuilt here to
    // form the expected message.
    stacked_test::expectProcessingFailed(
        [&] { paraformer.transcribe(script.utterance.samples); },
        "Paraformer CifAlphas `alphas` has shape [1, 3]; expected [1, " +
            std::to_string(paraformer.runPreprocessor(script.utterance.samples)->shape()[1]) + " or more]");
    // Two weights are within the three given, so this call still succeeds.
    EXPECT_EQ(paraformer.runCifAlphas(encoded, 2).size(), 2u);
}

TEST(ParaformerStepsTest, NonFiniteCifWeightsFailTheCallNamingAlphas) {
    // CIF models weighing every frame by its encoder sum over zero: NaN on
    // silent frames and an infinity on spoken ones; or the sum times NaN.
    const auto cifOf = [](bool overZero) {
        GraphBuilder graph;
        const auto frames = graph.addEnumeratedInput("enc_out", f32, {1, 128, 512}, {{1, 128, 512}, {1, 256, 512}});
        const auto sums = graph.reduceSum(frames, {2});
        graph.addOutput("alphas",
                        overZero ? graph.div(sums, graph.scalar(0.0f)) : graph.mul(sums, graph.scalar(std::nanf(""))));
        return graph.makeModel();
    };
    const auto script = stacked_test::randomScript(ParaformerModelSet::toneVocabulary(), 53, 6);
    // Both models fail at frame 0 whatever it holds. A silent frame gives 0/0 or a NaN product; a
    // spoken one gives an infinity or a NaN.
    for (const bool overZero : {true, false}) {
        auto paraformer = managerWith(cifOf(overZero));
        // Each entry is called twice, so the second failure shows the first left nothing behind
        // that changes the outcome.
        for (int call = 0; call < 2; ++call) {
            stacked_test::expectProcessingFailed([&] { paraformer.transcribe(script.utterance.samples); },
                                                 "Paraformer CifAlphas `alphas` hold a non-finite weight at frame 0");
            stacked_test::expectProcessingFailed([&] { paraformer.transcribeWithTimestamps(script.utterance.samples); },
                                                 "Paraformer CifAlphas `alphas` hold a non-finite weight at frame 0");
        }
    }
    // The unmodified set transcribes the same script, so the failures above come from the replaced
    // CIF model alone.
    EXPECT_EQ(managerWith().transcribe(script.utterance.samples), stacked_test::spokenText(script.pieces));
}

// A record built by default or with a model missing is refused at the call,
// naming the first missing model, before any model runs.
TEST(ParaformerStepsTest, ARecordWithoutItsModelsIsRefusedAtTheCall) {
    const auto& built = stacked_test::builtParaformer();
    struct Case {
        ParaformerModels models;
        std::string role;
    };
    // A default record has every model null, and the first one reported is the preprocessor.
    std::vector<Case> cases = {{ParaformerModels{}, "Paraformer preprocessor"}};
    // Each member pointer nulls one role in its own copy of the built set, giving one case per
    // role.
    for (const auto& [member, role] :
         std::vector<std::pair<std::shared_ptr<platform::ml::MLModel> ParaformerModels::*, std::string>>{
             {&ParaformerModels::preprocessor, "Paraformer preprocessor"},
             {&ParaformerModels::encoder, "Paraformer encoder"},
             {&ParaformerModels::cifAlphas, "Paraformer CifAlphas"},
             {&ParaformerModels::decoder, "Paraformer decoder"}}) {
        // A copy is taken so the shared built set stays whole for the final check.
        auto partial = built;
        partial.*member = nullptr;
        cases.push_back({partial, role});
    }
    const auto script = stacked_test::randomScript(ParaformerModelSet::toneVocabulary(), 54, 6);
    for (const auto& c : cases) {
        ParaformerManager paraformer(c.models);
        const std::string message = "No model: " + c.role;
        stacked_test::expectProcessingFailed([&] { paraformer.transcribe(script.utterance.samples); }, message);
        stacked_test::expectProcessingFailed([&] { paraformer.transcribeWithTimestamps(script.utterance.samples); },
                                             message);
        // Even empty audio reports the missing model, so the model check comes before anything
        // about the samples.
        stacked_test::expectProcessingFailed([&] { paraformer.transcribe(std::vector<float>{}); }, message);
    }
    stacked_test::expectProcessingFailed(
        [&] {
            // runEncoder alone names the encoder, not the preprocessor, even though every model is
            // missing.
            ParaformerManager(ParaformerModels{}).runEncoder(*MLMultiArray::make({1, 1, 560}, f32), 1, 128);
        },
        "No model: Paraformer encoder");
    EXPECT_EQ(ParaformerManager(built).transcribe(script.utterance.samples), stacked_test::spokenText(script.pieces));
}

// A decoder-shaped [1, rows, V] float32 array whose row r is best at ids[r].
std::shared_ptr<MLMultiArray> logitsOf(const std::vector<int>& ids, std::int64_t width) {
    // Rows are flat, so entry (row, id) is at row * width + id. For example, row 1, width 12, id 5
    // is index 17.
    auto array = MLMultiArray::make({1, static_cast<std::int64_t>(ids.size()), width}, f32);
    for (std::size_t row = 0; row < ids.size(); ++row)
        array->data<float>()[row * static_cast<std::size_t>(width) + static_cast<std::size_t>(ids[row])] = 10.0f;
    return array;
}

TEST(ParaformerStepsTest, TextOfTheBestTokens) {
    // This record has only a vocabulary and no models, which is enough for decodeText.
    ParaformerModels models;
    models.vocabulary = {{0, "<blank>"}, {1, "<s>"},    {2, "</s>"}, {3, "\u2581hello"}, {4, "\u2581world"},
                         {5, "\u4f60"},  {6, "\u597d"}, {7, "ab@@"}, {8, "cd"},          {9, "\tx\n"}};
    ParaformerManager manager(models);
    struct Case {
        std::vector<int> ids;
        std::int64_t count;
        std::string text;
    };
    // Ids 0 to 2 add nothing, and 11, with no vocabulary entry, is dropped too. A leading "▁"
    // becomes a word gap with no leading space. "@@" stays in the text. "\tx\n" loses its tab but
    // keeps the newline.
    const std::vector<Case> cases = {
        {{3, 4}, 2, "hello world"},
        {{0, 5, 1, 6, 2, 11}, 6, "\u4f60\u597d"},
        {{7, 8}, 2, "ab@@cd"},
        {{3, 4, 5}, 2, "hello world"},  // rows past the count are not read
        {{9}, 1, "x\n"},
        {{0, 1, 2}, 3, ""},
    };
    // With width 12, ids 10 and 11 are valid columns that have no vocabulary entry.
    for (const auto& c : cases) EXPECT_EQ(manager.decodeText(*logitsOf(c.ids, 12), c.count), c.text);
    stacked_test::expectProcessingFailed(
        [&] { manager.decodeText(*logitsOf({3}, 12), 2); },
        "Paraformer decoder `logits` has shape [1, 1, 12]; expected [1, 2 or more, V]");
    const auto flat = MLMultiArray::make({1, 12}, f32);
    stacked_test::expectProcessingFailed([&] { manager.decodeText(*flat, 1); },
                                         "Paraformer decoder `logits` has shape [1, 12]; expected [1, 1 or more, V]");
    // On the same two-dimensional logits, buildTimestamps returns no segments instead of failing.
    EXPECT_TRUE(manager.buildTimestamps(*flat, 1, std::vector<float>{1.0f}, std::vector<float>(1600)).empty());
}

TEST(ParaformerStepsTest, OnlyTheFirstHundredTwentyEightEmbeddingsReachTheDecoder) {
    auto paraformer = managerWith();
    const auto& tokens = ParaformerModelSet::toneVocabulary().tokens();
    Matrix<float> embeddings(200, 512, 0.0f);
    std::vector<std::string> expected;
    for (std::size_t row = 0; row < 200; ++row) {
        // Row r uses token (r * 7) mod the vocabulary size, so tokens vary along the 200 rows.
        const auto& token = tokens[(row * 7) % tokens.size()];
        // Each embedding is one-hot on its token's slot column, and the built decoder reads that
        // slot back as the token.
        embeddings(row, static_cast<std::size_t>(token.slot)) = 1.0f;
        if (row < 128) expected.push_back(token.piece);
    }
    const Matrix<float> hidden(10, 512, 0.0f);
    // The decoder gets 200 embeddings over 10 silent hidden frames, but its logits hold only 128
    // rows.
    const auto logits = paraformer.runDecoder(hidden, 10, embeddings, 200);
    ASSERT_EQ(logits->shape(), (std::vector<std::int64_t>{1, 128, ParaformerModelSet::vocabularySize()}));
    // The text of those 128 rows must equal the spoken text of the first 128 pieces, so embeddings
    // past 128 are dropped, not mixed in.
    EXPECT_EQ(paraformer.decodeText(*logits, 128), stacked_test::spokenText(expected));
}

}  // namespace
}  // namespace sonvex
