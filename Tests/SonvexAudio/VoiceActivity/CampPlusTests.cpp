/*
 * Tests the CAM++ speaker embedder and its model loading. A fixture redirects XDG_DATA_HOME into a
 * scratch folder and writes preprocessor and model bundles there, and one test serves them through
 * a hub repository on the test server. Synthetic voiced tones are embedded and compared by cosine,
 * so tones of the same pitch must score close and different pitches must score apart. Other cases
 * check download reuse, per-bin feature centring over strided arrays, the exact ASRError messages
 * for bundles that break the expected shapes, and which folder contents count as models being
 * present.
 */
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/VoiceActivity/CampPlusEmbedder.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tools/EnhancementModels/CampPlusModelSet.hpp"

#include <cmath>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using korvane::tools::CampPlusModelSet;

// A voice-like tone: a fundamental and two harmonics, with a little noise.
std::vector<float> voice(double fundamental, std::size_t count, std::uint32_t seed) {
    // Starts from noise of amplitude 0.01, then adds harmonics 1 to 3 at 16 kHz with amplitudes
    // 0.3, 0.15 and 0.1 and a seed-dependent phase, so different seeds give different waveforms at
    // the same pitch.
    std::vector<float> samples = korvane::test::noise(count, 0.01f, seed);
    for (int harmonic = 1; harmonic <= 3; ++harmonic) {
        const auto tone = korvane::test::sine(count, fundamental * harmonic, 16000, 0.3f / static_cast<float>(harmonic),
                                              0.3 * harmonic + seed);
        for (std::size_t i = 0; i < count; ++i) samples[i] += tone[i];
    }
    // Loudness moving over time, as speech does.
    for (std::size_t i = 0; i < count; ++i) {
        // A 3 Hz envelope swings the gain between 0.2 and 1.0.
        samples[i] *= 0.6f + 0.4f * static_cast<float>(std::sin(2 * 3.14159265358979 * 3.0 * i / 16000.0 + seed));
    }
    return samples;
}

// Returns the message of the ASRError the body throws, after checking that its kind is
// processingFailed. If nothing is thrown it records a failure and returns an empty string; other
// exception types are not caught.
std::string processingDetail(const std::function<void()>& body) {
    try {
        body();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        return error.what();
    }
    ADD_FAILURE() << "no ASRError";
    return "";
}

class CampPlusTest : public NetworkTest {
protected:
    // Writes a compiled preprocessor and model under scratch/name with the given options, so a
    // test can break one part of the contract at a time.
    fs::path folder(const std::string& name, const CampPlusModelSet::Options& preprocessor = {},
                    const CampPlusModelSet::Options& model = {}) {
        const fs::path path = scratch / name;
        CampPlusModelSet::writePreprocessor(path / ModelNames::CampPlus::preprocessorFile, preprocessor);
        CampPlusModelSet::writeModel(path / ModelNames::CampPlus::modelFile, model);
        return path;
    }
    // Downloads land under this folder, in data/SonvexAudio/Models/campplus, as the first test
    // checks.
    ScopedEnvironment dataHome{"XDG_DATA_HOME", (scratch / "data").string()};
};

TEST_F(CampPlusTest, VoicesLoadedThroughTheHubSeparateByPitch) {
    // load() fetches the published folder from the test server, as the two log lines confirm.
    ServedRepository served(server, ModelRegistry::effectiveRepo(remotePath(Repo::campPlus)));
    served.addFolder(CampPlusModelSet::write(scratch / "published"), "");
    served.publish();
    CampPlusEmbedder embedder = CampPlusEmbedder::load();
    EXPECT_TRUE(log.contains("Downloading CAM++ models from HuggingFace...", "CampPlusModels"));
    EXPECT_TRUE(log.contains("Loaded CAM++ speaker-embedding models", "CampPlusModels"));

    const auto low1 = embedder.embed(voice(110, 48000, 1));
    const auto low2 = embedder.embed(voice(110, 48000, 2));
    const auto high = embedder.embed(voice(165, 48000, 3));
    ASSERT_EQ(low1.size(), CampPlusEmbedder::embeddingDim);
    EXPECT_NEAR(CampPlusEmbedder::cosine(low1, low1), 1.0f, 1e-5);
    const float same = CampPlusEmbedder::cosine(low1, low2);
    const float different = CampPlusEmbedder::cosine(low1, high);
    // Two 110 Hz tones with different seeds must score above 0.9, and a 165 Hz tone must score at
    // least 0.2 below that pair.
    EXPECT_GT(same, 0.9f);
    EXPECT_LT(different, same - 0.2f) << same << " " << different;

    // Both entries present: no second download.
    const std::size_t before = server.requests().size();
    // The request count is compared so that the existing models are shown to be reused without
    // network traffic.
    EXPECT_EQ(CampPlusModels::download(false), scratch / "data" / "SonvexAudio" / "Models" / "campplus");
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_TRUE(log.contains("CAM++ models already present at: ", "CampPlusModels"));
    // A forced download fetches again.
    CampPlusModels::download(true);
    EXPECT_GT(server.requests().size(), before);
    EXPECT_TRUE(CampPlusModels::modelsExist(scratch / "data" / "SonvexAudio" / "Models" / "campplus"));
    // A file is the same embedding as its samples.
    const fs::path file = scratch / "low.wav";
    // The file is written as float32 WAV at 16 kHz, the rate the voice helper assumes, so reading
    // it back gives the same samples.
    korvane::test::writeWav(file, korvane::test::WavEncoding::float32, 16000, {voice(110, 48000, 1)});
    const auto fromFile = embedder.embed(file);
    EXPECT_NEAR(CampPlusEmbedder::cosine(fromFile, low1), 1.0f, 1e-4);
}

TEST_F(CampPlusTest, CosineRules) {
    const std::vector<float> unit = {0.6f, 0.8f};
    EXPECT_NEAR(CampPlusEmbedder::cosine(unit, unit), 1.0f, 1e-6);
    // Empty or zero-norm vectors give 0 instead of dividing by zero. With unequal lengths only the
    // common prefix counts, so the extra 5.0 is ignored.
    EXPECT_EQ(CampPlusEmbedder::cosine({}, unit), 0.0f);
    EXPECT_EQ(CampPlusEmbedder::cosine(std::vector<float>{0, 0}, unit), 0.0f);
    EXPECT_NEAR(CampPlusEmbedder::cosine(unit, std::vector<float>{0.6f, 0.8f, 5.0f}), 1.0f, 1e-6);
}

TEST_F(CampPlusTest, FeaturesAreCentredPerBinOrRefused) {
    // A strided view: bins of one frame lie two floats apart.
    std::vector<float> storage(2 * 5 * 80 * 2);
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<float>(std::sin(0.37 * i) * 5 + i % 7);
    const std::vector<float> original = storage;
    platform::ml::MLMultiArray features(storage.data(), {1, 5, 80}, platform::ml::MLMultiArrayDataType::float32,
                                        {800, 160, 2}, nullptr);
    // Each bin's mean over the frames is subtracted, so every bin sums to zero.
    CampPlusEmbedder::centreFeatures(features);
    for (std::int64_t bin = 0; bin < 80; ++bin) {
        double sum = 0;
        for (std::int64_t t = 0; t < 5; ++t) sum += storage[static_cast<std::size_t>(t * 160 + bin * 2)];
        EXPECT_NEAR(sum, 0.0, 1e-4) << bin;
    }
    for (std::size_t i = 1; i < storage.size(); i += 2) EXPECT_EQ(storage[i], original[i]) << "outside the view";

    platform::ml::MLMultiArray empty({1, 0, 80}, platform::ml::MLMultiArrayDataType::float32);
    // Zero frames must not throw.
    EXPECT_NO_THROW(CampPlusEmbedder::centreFeatures(empty));
    platform::ml::MLMultiArray rankTwo({5, 80}, platform::ml::MLMultiArrayDataType::float32);
    // Only float32 of shape [1, T, 80] is accepted, and the message names the actual type and
    // shape.
    EXPECT_EQ(processingDetail([&] { CampPlusEmbedder::centreFeatures(rankTwo); }),
              "ASR processing failed: CAM++ preprocessor features: expected float32 [1, T, 80], got float32 [5, 80]");
    platform::ml::MLMultiArray half({1, 5, 80}, platform::ml::MLMultiArrayDataType::float16);
    EXPECT_EQ(
        processingDetail([&] { CampPlusEmbedder::centreFeatures(half); }),
        "ASR processing failed: CAM++ preprocessor features: expected float32 [1, T, 80], got float16 [1, 5, 80]");
}

TEST_F(CampPlusTest, BundlesThatBreakTheContract) {
    const auto speech = voice(110, 16000, 4);
    const auto reference = CampPlusEmbedder(CampPlusModels::load(folder("plain"))).embed(speech);

    // An embedding of another element type is converted.
    CampPlusEmbedder half(CampPlusModels::load(folder("half", {}, {.float16Embedding = true})));
    const auto converted = half.embed(speech);
    ASSERT_EQ(converted.size(), reference.size());
    EXPECT_GT(CampPlusEmbedder::cosine(converted, reference), 0.999f);

    CampPlusEmbedder rankTwo(CampPlusModels::load(folder("rank2", {.rankTwoFeatures = true})));
    EXPECT_NE(processingDetail([&] { rankTwo.embed(speech); }).find("expected float32 [1, T, 80], got float32 ["),
              std::string::npos);
    CampPlusEmbedder noFeatures(CampPlusModels::load(folder("nofeatures", {.withoutFeatures = true})));
    EXPECT_EQ(processingDetail([&] { noFeatures.embed(speech); }),
              "ASR processing failed: CAM++ preprocessor produced no `features`");

    // Empty audio: the runtime refuses it; nothing is read past an array.
    CampPlusEmbedder plain(CampPlusModels::load(folder("plain")));
    // Empty audio must throw.
    EXPECT_ANY_THROW(plain.embed(std::vector<float>{}));
}

TEST_F(CampPlusTest, FoldersOfPackagesOrOfNothing) {
    const fs::path packages = scratch / "packages";
    const fs::path compiled = folder("compiled");
    // The same graphs as source packages only.
    CampPlusModelSet::writePreprocessor(packages / (std::string(ModelNames::CampPlus::preprocessor) + ".mlpackage"),
                                        {.package = true});
    CampPlusModelSet::writeModel(packages / (std::string(ModelNames::CampPlus::model) + ".mlpackage"),
                                 {.package = true});
    // modelsExist looks only for the compiled file names, so a folder of .mlpackage sources
    // reports false. load still reads that folder and gives the same embedding as the compiled one
    // within 1e-5.
    EXPECT_FALSE(CampPlusModels::modelsExist(packages));
    EXPECT_TRUE(CampPlusModels::modelsExist(compiled));
    const auto speech = voice(165, 16000, 5);
    EXPECT_NEAR(CampPlusEmbedder::cosine(CampPlusEmbedder(CampPlusModels::load(packages)).embed(speech),
                                         CampPlusEmbedder(CampPlusModels::load(compiled)).embed(speech)),
                1.0f, 1e-5);

    const fs::path onlyOne = scratch / "one";
    CampPlusModelSet::writePreprocessor(onlyOne / ModelNames::CampPlus::preprocessorFile, {});
    EXPECT_FALSE(CampPlusModels::modelsExist(onlyOne));
    // Loading with the model file missing names the missing model in a processingFailed error.
    EXPECT_EQ(processingDetail([&] { CampPlusModels::load(onlyOne); }),
              "ASR processing failed: CAM++ model not found: CamPlusPlus_v2");
    // Existence alone counts.
    fs::create_directories(onlyOne / ModelNames::CampPlus::modelFile);
    // A directory at the model file's path is enough for modelsExist, since it does not inspect
    // contents or file type.
    EXPECT_TRUE(CampPlusModels::modelsExist(onlyOne));
}

}  // namespace
}  // namespace sonvex
