// The Nemotron 3 model set from a local folder: support files, the pooled
// arrays and backings, and one chunk through the monolithic and the split
// graph.

#include "Nemotron3TestSupport.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Error.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3StateUpdater.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3StreamingFrontend.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/Nemotron3Models/Nemotron3ModelSet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using nemotron3_test::load;
using nemotron3_test::loadVariant;
using platform::ml::MLMultiArrayDataType;
using testing::LogCapture;
using testing::writeFile;

// Prediction rows hold S values (one per speaker slot) and state, embedding and packed rows hold D
// floats, so every offset below is a row number times S or D.
constexpr std::int64_t S = Nemotron3Config::numSpeakers;
constexpr std::int64_t D = Nemotron3Config::preEncoderDims;

// Runs `call` and returns the kind of the Nemotron3Error it throws, copying `what()` into
// `message` when one is given. Any other exception type propagates to gtest. If the call returns
// normally the test is marked failed, and invalidState is returned, so even a test that expects
// invalidState still fails.
template <class Call>
Nemotron3Error::Kind errorKind(Call call, std::string* message = nullptr) {
    try {
        call();
    } catch (const Nemotron3Error& error) {
        if (message) *message = error.what();
        return error.kind();
    }
    ADD_FAILURE() << "no Nemotron3Error";
    return Nemotron3Error::Kind::invalidState;
}

// A folder holding the fast bundle and support files of the given sizes.
class Nemotron3LocalFolderTest : public ::testing::Test {
protected:
    // Each size pair gets its own directory under scratch, so several folders can coexist in one
    // test. The two compiled bundles are copied in, and the two support files are written with
    // exactly the requested byte counts. The loader reads the support files as raw fp32, so 2048
    // bytes are 512 floats.
    fs::path folder(std::uintmax_t silenceBytes, std::uintmax_t projectionBytes) {
        const auto path = scratch / ("set-" + std::to_string(silenceBytes) + "-" + std::to_string(projectionBytes));
        fs::create_directories(path);
        for (const char* name : {"Nemotron3Diarizer_fast.mlmodelc", "Nemotron3Diarizer_s32_split.mlmodelc"}) {
            fs::copy(nemotron3_test::localFolder() / name, path / name, fs::copy_options::recursive);
        }
        // Only the length of these files matters to the loader's checks; the zero contents are
        // never compared.
        const auto bytes = [](std::uintmax_t count) { return std::string(static_cast<std::size_t>(count), '\0'); };
        writeFile(path / "learnable_sil_emb.bin", bytes(silenceBytes));
        writeFile(path / "pre_encode_proj_t.bin", bytes(projectionBytes));
        return path;
    }

    platform::ml::testing::ScratchFolder scratch;
};

TEST_F(Nemotron3LocalFolderTest, SupportFilesAreRawFloatsOfExactSizes) {
    const auto& fast = Nemotron3Config::fast();
    const auto split = *Nemotron3Config::preset("fast32-split");
    const auto cpu = platform::ml::MLComputeUnits::cpuOnly;

    std::string message;
    // 2044 bytes are 511 four-byte floats, one short of the 512 the silence embedding needs. The
    // projection is exactly 1024 × 512 × 4 = 2097152 bytes, so the first error names the silence
    // file.
    const auto tooShort = folder(2044, 2097152);
    EXPECT_EQ(errorKind([&] { Nemotron3Models::load(fast, tooShort, cpu); }, &message),
              Nemotron3Error::Kind::modelLoadFailed);
    EXPECT_EQ(message,
              "Failed to load Nemotron 3 diarization model: learnable_sil_emb.bin has 511 floats, expected 512");

    // 2050 bytes still load as 512 floats, so two trailing bytes are tolerated. The 16-byte
    // projection is not refused because the monolithic fast set does not read it.
    const auto models = Nemotron3Models::load(fast, folder(2050, 16), cpu);
    EXPECT_EQ(models.silenceEmbedding().size(), 512u);
    // A monolithic set never reads the projection.
    EXPECT_FALSE(models.preEncodeProjection());
    EXPECT_FALSE(models.packedArray());

    // 2097148 is 4 bytes, one float, below the 2097152 bytes of a [1024,512] fp32 matrix; the
    // split preset refuses it and reports the folder path.
    const auto shortProjection = folder(2048, 2097148);
    EXPECT_EQ(errorKind([&] { Nemotron3Models::load(split, shortProjection, cpu); }, &message),
              Nemotron3Error::Kind::modelLoadFailed);
    EXPECT_EQ(message,
              "Failed to load Nemotron 3 diarization model: Split-graph mode requires pre_encode_proj_t.bin "
              "([1024,512] fp32) in " +
                  shortProjection.string());
    // With the exact projection size, the split set keeps 1024 × 512 floats.
    const auto splitModels = Nemotron3Models::load(split, folder(2048, 2097152), cpu);
    ASSERT_TRUE(splitModels.preEncodeProjection());
    EXPECT_EQ(splitModels.preEncodeProjection()->size(), 1024u * 512u);

    // A folder with neither bundle nor support files fails on the bundle first, so the bundle
    // lookup comes before the support-file checks.
    const auto empty = scratch / "empty";
    fs::create_directories(empty);
    EXPECT_EQ(errorKind([&] { Nemotron3Models::load(fast, empty, cpu); }, &message),
              Nemotron3Error::Kind::modelLoadFailed);
    EXPECT_EQ(message,
              "Failed to load Nemotron 3 diarization model: Neither Nemotron3Diarizer_fast.mlmodelc nor its "
              ".mlpackage found at " +
                  empty.string());
    // Once the bundle is present, the same load moves on and fails on the missing silence
    // embedding instead.
    fs::copy(nemotron3_test::localFolder() / "Nemotron3Diarizer_fast.mlmodelc",
             empty / "Nemotron3Diarizer_fast.mlmodelc", fs::copy_options::recursive);
    EXPECT_EQ(errorKind([&] { Nemotron3Models::load(fast, empty, cpu); }, &message),
              Nemotron3Error::Kind::modelLoadFailed);
    EXPECT_EQ(message,
              "Failed to load Nemotron 3 diarization model: Missing learnable_sil_emb.bin in " + empty.string());

    // A bundle name cannot reach outside the folder.
    auto escaping = fast;
    // The name resolves one level above the folder, and the loader refuses it with
    // modelLoadFailed.
    escaping.modelFileName = "../Nemotron3Diarizer_fast.mlmodelc";
    EXPECT_EQ(errorKind([&] { Nemotron3Models::load(escaping, empty, cpu); }), Nemotron3Error::Kind::modelLoadFailed);
}

TEST_F(Nemotron3LocalFolderTest, ASourcePackageIsCompiledWhenNoBundleIsThere) {
    const auto path = scratch / "package";
    fs::create_directories(path);
    // Only an .mlpackage and the support files are written here, so the load must compile the
    // package itself. Its predictions are compared with the built local bundle on the same input.
    korvane::tools::Nemotron3ModelSet::writeModel(path / "Nemotron3Diarizer_fast.mlpackage", {13}, {});
    korvane::tools::Nemotron3ModelSet::writeSupportFiles(path);
    const auto models = Nemotron3Models::load(Nemotron3Config::fast(), path, platform::ml::MLComputeUnits::cpuOnly);
    const auto reference = load(Nemotron3Config::fast());
    Nemotron3StreamingState state(Nemotron3Config::fast());
    // Chunks are frame-major with 128 mel values per frame; the fast geometry takes 104 frames,
    // and 105 is refused further down.
    const std::vector<float> chunk(104 * 128, -9.0f);
    // Both runs get the same `state` object, so the comparison depends only on the two model sets.
    EXPECT_EQ(models.run(chunk, 104, state, Nemotron3Config::fast()).predictions,
              reference.run(chunk, 104, state, Nemotron3Config::fast()).predictions);
}

TEST(Nemotron3ModelsTest, PooledArraysAndBackingsFollowTheGeometryAndDeclaredTypes) {
    const auto& fast = Nemotron3Config::fast();
    const auto models = load(fast);
    // For the fast geometry, predictions have 317 rows of 8 slots and the 10 ms predictions 317 ×
    // 8 rows. The embeddings have 13 rows of 512, where 13 = 104 mel frames / 8.
    EXPECT_EQ(models.predsBacking()->shape(), (std::vector<std::int64_t>{1, 317, 8}));
    EXPECT_EQ(models.hiresBacking()->shape(), (std::vector<std::int64_t>{1, 317 * 8, 8}));
    EXPECT_EQ(models.embsBacking()->shape(), (std::vector<std::int64_t>{1, 13, 512}));
    EXPECT_EQ(models.predsBacking()->dataType(), MLMultiArrayDataType::float32);
    EXPECT_TRUE(models.usesOutputBackings());

    // The predictions backing takes the element type the bundle declares for that output: float16
    // here, float32 for the built fast bundle.
    const auto half = loadVariant("HalfOutputs");
    EXPECT_EQ(half.predsBacking()->dataType(), MLMultiArrayDataType::float16);
    // No declaration of the embeddings output: a 16-bit backing all the same.
    const auto without = loadVariant("WithoutEmbeddings");
    // The embeddings backing still exists and is float16 even though that bundle declares no such
    // output; a later test shows the runtime then refuses it.
    ASSERT_TRUE(without.embsBacking());
    EXPECT_EQ(without.embsBacking()->dataType(), MLMultiArrayDataType::float16);

    // The split set has no embeddings backing. Instead it has a packed sequence of 340 rows of
    // 512, plus an attention bias and an output mask of one value per packed row.
    const auto split = load(*Nemotron3Config::preset("fast32-split"));
    EXPECT_FALSE(split.embsBacking());
    EXPECT_EQ(split.packedArray()->shape(), (std::vector<std::int64_t>{1, 340, 512}));
    EXPECT_EQ(split.attnBiasArray()->shape(), (std::vector<std::int64_t>{1, 1, 1, 340}));
    EXPECT_EQ(split.outputMaskArray()->shape(), (std::vector<std::int64_t>{1, 340, 1}));
}

TEST(Nemotron3ModelsTest, UnusableOrMismatchedConfigurationsAreRefused) {
    const auto models = load(Nemotron3Config::fast());
    // A zero chunk length and a negative FIFO length are both refused when the models are
    // constructed, before any inference.
    auto zero = Nemotron3Config::fast();
    zero.chunkLen = 0;
    auto negative = Nemotron3Config::fast();
    negative.fifoLen = -40;
    for (const auto& config : {zero, negative}) {
        EXPECT_EQ(
            errorKind([&] { Nemotron3Models(config, models.model(), models.silenceEmbedding(), std::nullopt, 0.0); }),
            Nemotron3Error::Kind::modelLoadFailed);
    }
    Nemotron3StreamingState state(Nemotron3Config::fast());
    const std::vector<float> chunk(104 * 128, 0.0f);
    // These models are built for fast, and running them with the fast32 geometry is a state error
    // rather than an inference error.
    EXPECT_EQ(errorKind([&] { models.run(chunk, 104, state, Nemotron3Config::fast32()); }),
              Nemotron3Error::Kind::invalidState);
    // 105 valid frames exceed the fast chunk of 104.
    EXPECT_EQ(errorKind([&] { models.run(chunk, 105, state, Nemotron3Config::fast()); }),
              Nemotron3Error::Kind::invalidState);
    std::string message;
    // runSplit is refused on a monolithic configuration, with a message that names the call.
    EXPECT_EQ(errorKind([&] { models.runSplit(chunk, 104, state, Nemotron3Config::fast()); }, &message),
              Nemotron3Error::Kind::invalidState);
    EXPECT_EQ(message, "Invalid Nemotron 3 diarization state: runSplit called on a non-split configuration");
}

// The two graphs of the fast32 geometry on the same chunk and state.
TEST(Nemotron3ModelsTest, MonolithicAndSplitGraphsAgree) {
    // Both sets use the fast32 geometry: one as a single graph, one as the split preset. Each is
    // given the same chunk and state, and their outputs must agree within 1e-5.
    const auto mono = load(Nemotron3Config::fast32());
    const auto splitConfig = *Nemotron3Config::preset("fast32-split");
    const auto split = load(splitConfig);
    const auto audio = korvane::test::twoVoiceScript(6.0, {{0.5, 2.0, true, false}, {2.5, 5.5, false, true}});

    // Features of a real stretch of audio, with a partly filled state.
    AudioMelSpectrogram mel(Nemotron3StreamingFrontend::melSettings(0.97f));
    // The features are flat and frame-major, 128 values per mel frame, which is why chunk copies
    // below use offsets of frames × 128.
    const auto features = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    Nemotron3StreamingState state(splitConfig);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> level(-16.0f, -3.0f);
    // A state with 50 cache rows and 17 FIFO rows is built, so the packed sequence has both kinds
    // before the chunk. The fixed seed 5 makes the filled values repeatable.
    state.spkcacheLength = 50;
    state.fifoLength = 17;
    for (std::int64_t i = 0; i < 50 * D; ++i) state.spkcache[static_cast<std::size_t>(i)] = level(random);
    for (std::int64_t i = 0; i < 17 * D; ++i) state.fifo[static_cast<std::size_t>(i)] = level(random);

    // Each length exercises a different fill: 288 is a full chunk, 200 a partial one, and 1 a
    // single frame. Every chunk starts at mel frame 200 and is zero-padded to 288 frames.
    for (const std::int64_t length : {288, 200, 1}) {
        std::vector<float> chunk(288 * 128, 0.0f);
        std::copy_n(features.mel.begin() + 200 * 128, length * 128, chunk.begin());
        const auto a = mono.run(chunk, length, state, Nemotron3Config::fast32());
        const auto b = split.runSplit(chunk, length, state, splitConfig);
        // Encoder rows are mel frames / 8 rounded up: 288 → 36, 200 → 25, 1 → 1.
        EXPECT_EQ(a.chunkLength, (length + 7) / 8);
        EXPECT_EQ(b.chunkLength, a.chunkLength);
        ASSERT_EQ(a.predictions.size(), b.predictions.size());
        ASSERT_EQ(a.highResPredictions.size(), b.highResPredictions.size());
        ASSERT_EQ(a.chunkEmbeddings.size(), b.chunkEmbeddings.size());
        // `worst` is the largest absolute difference over all three outputs, computed in double so
        // the fp32 values are not rounded again.
        double worst = 0;
        for (std::size_t i = 0; i < a.predictions.size(); ++i) {
            worst = std::max(worst, std::abs(double(a.predictions[i]) - b.predictions[i]));
        }
        for (std::size_t i = 0; i < a.highResPredictions.size(); ++i) {
            worst = std::max(worst, std::abs(double(a.highResPredictions[i]) - b.highResPredictions[i]));
        }
        for (std::size_t i = 0; i < a.chunkEmbeddings.size(); ++i) {
            worst = std::max(worst, std::abs(double(a.chunkEmbeddings[i]) - b.chunkEmbeddings[i]));
        }
        EXPECT_LT(worst, 1e-5) << length;
    }
    // The packed sequence: cache rows, FIFO rows, the valid chunk rows, zeros.
    const auto& packed = *split.packedArray();
    // Row 0 is the first cache row and row 50 the first FIFO row, so the FIFO starts at offset 50
    // × D. After 50 + 17 rows, row 67 is the first chunk row.
    EXPECT_EQ(packed.value(0), state.spkcache[0]);
    EXPECT_EQ(packed.value(50 * D), state.fifo[0]);
    // The bias and mask arrays still hold what the last call, with length 1, wrote into them.
    const auto* bias = split.attnBiasArray()->data<float>();
    const auto* mask = split.outputMaskArray()->data<float>();
    EXPECT_EQ(bias[67], 0.0f);  // the one valid chunk row of the last call
    EXPECT_EQ(bias[68], -30000.0f);
    EXPECT_EQ(mask[67], 1.0f);
    EXPECT_EQ(mask[68], 0.0f);
    // Row 68 is past the single valid chunk row, so its values are zero as well as masked.
    EXPECT_EQ(packed.value(68 * D + 3), 0.0f);
}

TEST(Nemotron3ModelsTest, SplitChunkFillsThePackedSequenceFromTheStart) {
    const auto config = *Nemotron3Config::preset("fast32-split");
    const auto split = load(config);
    Nemotron3StreamingState state(config);
    std::vector<float> chunk(288 * 128, 0.0f);
    // Mel bin 20 of frame f holds f, so any embedding value that comes from that bin shows which
    // frame it came from.
    for (std::int64_t f = 0; f < 288; ++f) chunk[static_cast<std::size_t>(f * 128 + 20)] = static_cast<float>(f);
    const auto out = split.runSplit(chunk, 288, state, config);
    // Embedding row r, dimension 4j + 3, is mel frame 8r + j's 495 Hz band.
    EXPECT_EQ(out.chunkEmbeddings[static_cast<std::size_t>(5 * D + 4 * 2 + 3)], 42.0f);
    const auto* bias = split.attnBiasArray()->data<float>();
    // 288 frames give 36 encoder rows. With an empty cache and FIFO they occupy packed rows 0-35,
    // which get bias 0; every later row gets -30000.
    for (std::int64_t r = 0; r < 340; ++r) EXPECT_EQ(bias[r], r < 36 ? 0.0f : -30000.0f) << r;
    // The packed row 5 equals embedding row 5 because no cache or FIFO rows come before the chunk.
    EXPECT_EQ(split.packedArray()->value(5 * D + 4 * 2 + 3), 42.0f);
}

TEST(Nemotron3ModelsTest, AModelThatRejectsBackingsWarnsOnceAndNeverGetsThemAgain) {
    LogCapture log;
    const auto config = nemotron3_test::variant("RejectsBackings");
    const auto models = loadVariant("RejectsBackings");
    const auto reference = load(Nemotron3Config::fast());
    Nemotron3StreamingState state(config);
    std::vector<float> chunk(104 * 128, -10.0f);
    // Three calls are made to check that the refusal is remembered. Every output must match the
    // built fast bundle on the same chunk, and backings stay off after the first call.
    for (int call = 0; call < 3; ++call) {
        const auto out = models.run(chunk, 104, state, config);
        const auto expected = reference.run(chunk, 104, state, Nemotron3Config::fast());
        EXPECT_EQ(out.predictions, expected.predictions);
        EXPECT_EQ(out.chunkEmbeddings, expected.chunkEmbeddings);
        EXPECT_FALSE(models.usesOutputBackings());
    }
    const auto warnings = log.messages("Nemotron3Models");
    // `rfind(prefix, 0) == 0` tests that the message starts with the prefix. The message must also
    // contain the retry phrase.
    const auto rejected = std::count_if(warnings.begin(), warnings.end(), [](const std::string& m) {
        return m.rfind("Output backings rejected (", 0) == 0 && m.find("); retrying without them") != std::string::npos;
    });
    // Exactly one such warning over three calls, so the retry without backings happens only on the
    // first.
    EXPECT_EQ(rejected, 1);
    EXPECT_TRUE(reference.usesOutputBackings());
}

// Both bundles here break the output contract, and each failure must surface as inferenceFailed
// instead of yielding plausible numbers.
TEST(Nemotron3ModelsTest, MissingOrShortOutputsFailInsteadOfReadingStaleValues) {
    Nemotron3StreamingState state(Nemotron3Config::fast());
    std::vector<float> chunk(104 * 128, -10.0f);
    // Without the embeddings output the backing is refused by the runtime,
    // dropped, and the output then missing: stale backing contents must not
    // stand in for it.
    const auto without = loadVariant("WithoutEmbeddings");
    std::string message;
    EXPECT_EQ(
        errorKind([&] { without.run(chunk, 104, state, nemotron3_test::variant("WithoutEmbeddings")); }, &message),
        Nemotron3Error::Kind::inferenceFailed);
    EXPECT_EQ(message, "Nemotron 3 diarization inference failed: Missing chunk_pre_encode_embs output");
    // The refused backing is dropped for good even though the call failed.
    EXPECT_FALSE(without.usesOutputBackings());

    // Fewer prediction rows than the contract (10 where the FIFO's 5 and
    // the core's 9 need 14): the update refuses them.
    state.fifoLength = 5;
    const auto shortConfig = nemotron3_test::variant("ShortPredictions");
    const auto shortModels = loadVariant("ShortPredictions");
    // run itself accepts the short output (10 rows of S); only the updater checks it against the
    // FIFO and the core frames.
    const auto out = shortModels.run(chunk, 104, state, shortConfig);
    EXPECT_EQ(out.predictions.size(), static_cast<std::size_t>(10 * S));
    const Nemotron3StateUpdater updater(shortConfig, shortModels.silenceEmbedding());
    // With 13 encoder rows and a right context of 4, the core is 9 frames. Added to the 5 FIFO
    // rows, that makes 14 prediction rows needed where 10 exist.
    EXPECT_EQ(errorKind([&] {
                  updater.update(state, out.chunkEmbeddings, out.chunkLength, out.predictions, out.highResPredictions,
                                 0, 4);
              }),
              Nemotron3Error::Kind::inferenceFailed);
}

TEST(Nemotron3ModelsTest, OutputChunkLengthRoundsUpToEncoderFrames) {
    const auto models = load(Nemotron3Config::fast());
    Nemotron3StreamingState state(Nemotron3Config::fast());
    const std::vector<float> chunk(104 * 128, 0.0f);
    // Output length is mel frames / 8 rounded up, so 8 frames give 1 row and 9 give 2. Zero stays
    // zero.
    for (const auto& [length, expected] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {1, 1}, {8, 1}, {9, 2}}) {
        EXPECT_EQ(models.run(chunk, length, state, Nemotron3Config::fast()).chunkLength, expected) << length;
    }
    // A state longer than the arrays is cut, a shorter one padded.
    auto longer = state;
    // 100 extra cache rows make the state longer than the model's cache array.
    longer.spkcache.resize(longer.spkcache.size() + 100 * D, 1.0f);
    // 10 rows is fewer than the fast FIFO of 40 rows, so this side has to be padded.
    longer.fifo.resize(10 * D, 2.0f);
    EXPECT_NO_THROW(models.run(chunk, 104, longer, Nemotron3Config::fast()));
}

}  // namespace
}  // namespace sonvex
