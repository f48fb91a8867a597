// The generic per-language set with a test language: int8 and fp32
// encoders, no joint, files in the repository folder the hub fills.
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Transducer/AsrModelsError.hpp"
#include "SonvexAudio/Transducer/ParakeetLanguageModels.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;

// Static traits that ParakeetLanguageModels reads for one language: blank id, repository, display
// and log names, and the file names it loads. A nullopt joint and offersFloatEncoder true make
// this a two-encoder set with no joint.
struct TestLanguage {
    static int blankId() { return 3072; }
    static Repo repo() { return Repo::parakeetJa; }
    static std::string displayName() { return "Testish"; }
    static std::string loggerCategory() { return "TestishModels"; }
    static std::string preprocessorFileName() { return "Preprocessor.mlmodelc"; }
    static std::string encoderFileName() { return "Encoder.mlmodelc"; }
    static std::string decoderFileName() { return "Decoderv2.mlmodelc"; }
    static std::string vocabularyFileName() { return "tokens.json"; }
    static std::optional<std::string> jointFileName() { return std::nullopt; }
    static bool offersFloatEncoder() { return true; }
    static std::optional<std::string> floatEncoderFileName() { return "EncoderFp32.mlmodelc"; }
};
using Models = ParakeetLanguageModels<TestLanguage>;

class ParakeetLanguageModelsTest : public ::testing::Test {
protected:
    // Creates the repository folder for Repo::parakeetJa under root, with EncoderFp32.mlmodelc as
    // an extra entry, and writes tokens.json into it. Returns that folder, which differs from the
    // path a test hands to Models.
    fs::path fill() {
        const auto folder = testing::makeModelFolder(root, Repo::parakeetJa, std::nullopt, {"EncoderFp32.mlmodelc"});
        // Three keys, but the loads expect only {0: a, 1: b} and 2 tokens: "+1" is read as id 1
        // and "x" is left out.
        testing::writeFile(folder / "tokens.json", R"({"0": "a", "+1": "b", "x": "c"})");
        return folder;
    }

    platform::ml::testing::ScratchFolder scratch;
    testing::LogCapture log;
    testing::ScopedRepositoryDownloader downloader;
    testing::ScopedOfflineMode online{false};
    // Uses scratch, so it must stay declared after it, because members initialise in declaration
    // order.
    const fs::path root = scratch / "Models";
};

TEST_F(ParakeetLanguageModelsTest, LoadsTheChosenEncoderWithoutAJoint) {
    fill();
    // The given folder may be named otherwise: its repository sibling is used.
    const fs::path given = root / "testish";
    // false loads the fp32 encoder, as the log line below shows; no configuration is passed.
    const auto fp32 = Models::load(given, false);
    EXPECT_FALSE(fp32.joint);
    EXPECT_EQ(fp32.blankId, 3072);
    EXPECT_EQ(fp32.vocabulary, (TokenVocabulary{{0, "a"}, {1, "b"}}));
    // Without a caller configuration the encoder gets cpuAndNeuralEngine.
    EXPECT_EQ(fp32.encoder->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(log.contains("Loaded preprocessor, encoder (fp32), decoder", "TestishModels"));
    // With no joint, the summary line ends after the decoder.
    EXPECT_FALSE(log.contains("Loaded preprocessor, encoder (fp32), decoder, and joint", "TestishModels"));
    // 2 tokens, because the key "x" did not become an entry.
    EXPECT_TRUE(log.contains("Successfully loaded Testish models with 2 tokens", "TestishModels"));

    platform::ml::MLModelConfiguration cpu;
    cpu.setComputeUnits(MLComputeUnits::cpuOnly);
    // true selects the int8 encoder, and the given configuration reaches it.
    const auto int8 = Models::load(given, true, cpu);
    EXPECT_EQ(int8.encoder->configuration().computeUnits(), MLComputeUnits::cpuOnly);
    EXPECT_TRUE(log.contains("Loaded preprocessor, encoder (int8), decoder", "TestishModels"));
}

TEST_F(ParakeetLanguageModelsTest, PresenceDownloadAndForcedDownload) {
    const fs::path given = root / "testish";
    EXPECT_FALSE(Models::modelsExist(given));
    const auto folder = fill();
    EXPECT_TRUE(Models::modelsExist(given));
    fs::remove_all(folder / "Encoder.mlmodelc");
    EXPECT_TRUE(Models::modelsExist(given));  // the fp32 encoder is enough
    fs::remove_all(folder / "EncoderFp32.mlmodelc");
    // With neither encoder present, the set counts as missing.
    EXPECT_FALSE(Models::modelsExist(given));

    fill();
    EXPECT_EQ(Models::download(given), given);
    // Everything was present, so no request reached the downloader.
    EXPECT_TRUE(downloader->downloads().empty());
    EXPECT_TRUE(log.contains("Testish models already present at: " + given.string(), "TestishModels"));

    // Forced: the given folder and the repository folder go; the hub is asked
    // (here it brings nothing, so the load of the names fails).
    testing::writeFile(given / "old.txt", "x");
    EXPECT_ANY_THROW(Models::download(given, true, true, true));
    EXPECT_FALSE(fs::exists(given));
    EXPECT_FALSE(fs::exists(folder / "tokens.json"));
    // ASSERT so that back() below never runs on an empty list.
    ASSERT_FALSE(downloader->downloads().empty());
    const auto names = downloader->downloads().back().additionalModelNames;
    EXPECT_TRUE(names.contains("EncoderFp32.mlmodelc"));
    // "Encoder.mlmodelc" is in the repository's required set already.
}

TEST_F(ParakeetLanguageModelsTest, VocabularyErrors) {
    const auto folder = fill();
    testing::writeFile(folder / "tokens.json", "7");
    try {
        // Loads from the repository folder itself, not from a sibling name.
        Models::load(folder, true);
        ADD_FAILURE() << "loaded";
    } catch (const AsrModelsError& error) {
        // A bare number at the top level is neither an array nor a dictionary. The message names
        // vocab.json although the file read is tokens.json.
        EXPECT_STREQ(error.what(),
                     "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
    }
    // Without the file, the load reports modelNotFound, with the path it looked for as the
    // location.
    fs::remove(folder / "tokens.json");
    try {
        Models::load(folder, true);
        ADD_FAILURE() << "loaded";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(error.text(), "vocab.json");
        EXPECT_EQ(error.location(), folder / "tokens.json");
    }
}

}  // namespace
}  // namespace sonvex
