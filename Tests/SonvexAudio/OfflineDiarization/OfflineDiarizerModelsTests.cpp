/*
 * Checks that OfflineDiarizerModels loads a built model set with the expected compute units and
 * PLDA psi values, and that a damaged copy of the set fails with the matching error. Offline mode
 * is on in every test, so a missing or stale entry is reported as a DownloadError instead of being
 * fetched again. loadPldaParameters is also tested alone for where it looks for its file and how
 * leniently it decodes the psi data.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerModels.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The argument is pasted as raw JSON for data_base64, so callers pass a quoted string, or bare
// text to give a value of the wrong JSON type.
std::string psiJson(const std::string& dataBase64) {
    return R"({"tensors": {"psi": {"dtype": "float32", "data_base64": )" + dataBase64 + "}}}";
}

class OfflineDiarizerModelsTests : public ::testing::Test {
protected:
    void SetUp() override { ModelHub::setOfflineMode(true); }
    void TearDown() override { ModelHub::setOfflineMode(false); }
    korvane::test::TemporaryDirectory root_;
};

// The filter bank always runs on the CPU; the other models take the default of all compute units,
// or those of a configuration passed to load. Psi holds 128 values and loading reports a positive
// compile time.
TEST_F(OfflineDiarizerModelsTests, LoadsTheBuiltSetOfflineWithTheFilterBankOnTheCpu) {
    const auto models = OfflineDiarizerModels::load(korvane::test::builtDiarizerModelsRoot());
    ASSERT_TRUE(models.segmentationModel && models.fbankModel && models.embeddingModel && models.pldaRhoModel);
    EXPECT_EQ(models.fbankModel->configuration().computeUnits(), MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits(), MLComputeUnits::all);
    ASSERT_EQ(models.pldaPsi.size(), 128u);
    EXPECT_NEAR(models.pldaPsi.front(), 2.05, 1e-6);
    EXPECT_GT(models.compilationDuration, 0.0);

    auto configuration = std::make_shared<platform::ml::MLModelConfiguration>();
    configuration->setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    const auto chosen = OfflineDiarizerModels::load(korvane::test::builtDiarizerModelsRoot(), configuration);
    EXPECT_EQ(chosen.segmentationModel->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(chosen.pldaRhoModel->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(chosen.fbankModel->configuration().computeUnits(), MLComputeUnits::cpuOnly);
}

TEST_F(OfflineDiarizerModelsTests, LoaderErrors) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> damage;
        std::function<void(std::exception_ptr)> check;
    };
    // Builds a check that rethrows and wants a ModelMissing naming the speaker-diarization repo
    // with exactly the given entries; any other exception type escapes the check and fails the
    // test.
    const auto modelMissing = [](std::vector<std::string> expected) {
        return [expected](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const DownloadError& downloadError) {
                const auto* missing = downloadError.as<DownloadError::ModelMissing>();
                ASSERT_NE(missing, nullptr) << downloadError.what();
                EXPECT_EQ(missing->repo, "speaker-diarization");
                EXPECT_EQ(missing->missing, expected);
            }
        };
    };
    // Compares detail(), the message without the prefix that what() adds.
    const auto processingFailed = [](std::string message) {
        return [message](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const OfflineDiarizationError& diarizationError) {
                EXPECT_EQ(diarizationError.kind(), OfflineDiarizationError::Kind::processingFailed);
                EXPECT_EQ(diarizationError.detail(), message);
            }
        };
    };
    // A missing or stale revision marker makes every entry count as missing, reported in this
    // order.
    const std::vector<std::string> allEntries{"Embedding.mlmodelc", "FBank.mlmodelc", "PldaRho.mlmodelc",
                                              "Segmentation.mlmodelc", "plda-parameters.json"};
    // Each case damages one part of a fresh copy: a removed bundle is reported alone, psi that is
    // absent or not a string cannot be decoded, psi too short for one float is empty, and text
    // that is not JSON raises the decoder's own error.
    const Case cases[] = {
        {"missing bundle", [](const fs::path& folder) { fs::remove_all(folder / "Embedding.mlmodelc"); },
         modelMissing({"Embedding.mlmodelc"})},
        {"missing revision marker", [](const fs::path& folder) { fs::remove(folder / ".sonvexaudio-revision"); },
         modelMissing(allEntries)},
        {"stale revision marker", [](const fs::path& folder) { writeText(folder / ".sonvexaudio-revision", "main\n"); },
         modelMissing(allEntries)},
        {"no psi tensor",
         [](const fs::path& folder) { writeText(folder / "plda-parameters.json", R"({"tensors": {"mu": {}}})"); },
         processingFailed("Failed to decode PLDA psi parameters")},
        {"numeric psi data", [](const fs::path& folder) { writeText(folder / "plda-parameters.json", psiJson("12")); },
         processingFailed("Failed to decode PLDA psi parameters")},
        {"psi shorter than one float",
         [](const fs::path& folder) { writeText(folder / "plda-parameters.json", psiJson("\"AAAA\"")); },
         processingFailed("PLDA psi tensor is empty")},
        {"psi not JSON", [](const fs::path& folder) { writeText(folder / "plda-parameters.json", "{\"tensors\": "); },
         [](std::exception_ptr error) { EXPECT_THROW(std::rethrow_exception(error), platform::json::DecodingError); }},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A subfolder named after the case keeps each damaged copy apart.
        const fs::path modelsRoot = root_ / testCase.name;
        testCase.damage(korvane::test::copyDiarizerModelSet(modelsRoot));
        std::exception_ptr error;
        try {
            (void)OfflineDiarizerModels::load(modelsRoot);
        } catch (...) {
            error = std::current_exception();
        }
        // ASSERT ends the whole test at the first case that loads.
        ASSERT_TRUE(error) << "load succeeded";
        testCase.check(error);
    }
}

// With no file the error names the folder searched. Adding files one at a time then shows the
// lookup order: the speaker-diarization-offline subfolder is used alone, the speaker-diarization
// subfolder wins over it, and a file in the folder itself wins over both.
TEST_F(OfflineDiarizerModelsTests, PsiFileIsFoundAndDecodedLeniently) {
    const fs::path folder = root_.path();
    try {
        (void)OfflineDiarizerModels::loadPldaParameters(folder);
        FAIL();
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.detail(), "PLDA parameters file not found in " + folder.string());
    }
    // 1.0f and 2.0f, little-endian, split by line breaks and stray blanks;
    // two extra bytes that make no whole float are dropped.
    fs::create_directories(folder / "speaker-diarization-offline");
    // The JSON escape puts a real line break inside the decoded string.
    writeText(folder / "speaker-diarization-offline/plda-parameters.json", psiJson("\"AACAPwAA\\nAEAAAA==\""));
    EXPECT_EQ(OfflineDiarizerModels::loadPldaParameters(folder), (std::vector<double>{1.0, 2.0}));
    fs::create_directories(folder / "speaker-diarization");
    writeText(folder / "speaker-diarization/plda-parameters.json", psiJson("\"AABAQA==\""));
    EXPECT_EQ(OfflineDiarizerModels::loadPldaParameters(folder), (std::vector<double>{3.0}));
    // A file directly in the folder comes first.
    writeText(folder / "plda-parameters.json", psiJson("\"AACAQAAA\""));
    EXPECT_EQ(OfflineDiarizerModels::loadPldaParameters(folder), (std::vector<double>{4.0}));
    writeText(folder / "plda-parameters.json", psiJson("\"AAC AQ\""));
    // This psi text is refused with an OfflineDiarizationError instead of being decoded.
    EXPECT_THROW((void)OfflineDiarizerModels::loadPldaParameters(folder), OfflineDiarizationError);
}

}  // namespace
}  // namespace sonvex
