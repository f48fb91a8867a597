// The CTC model set through the real hub: the built tone sets served by a
// loopback registry into an empty models root, then loaded from the cache;
// the direct load, the download and the vocabulary reader.
#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Transducer/AsrModelsError.hpp"
#include "SonvexAudio/Vocabulary/CtcModels.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using testing::LogCapture;
using testing::writeFile;

// "<unk>", "▁", a to z, "'", "-" and five merged pieces.
constexpr std::size_t builtVocabularySize = 35;

// Path of the prebuilt set for `repo` under the build's models root; the fixture below serves
// these folders through the loopback registry, and the direct tests load them in place.
fs::path builtFolder(Repo repo) { return fs::path(KORVANE_CTC_MODELS_ROOT) / folderName(repo); }

// Reads the compute units a loaded bundle was configured with, so the tests can check that the mel
// bundle and the encoder got different configurations.
MLComputeUnits unitsOf(const std::shared_ptr<platform::ml::MLModel>& model) {
    return model->configuration().computeUnits();
}

// The enum has exactly two cases, with ctc110m first. Raw parsing is case-sensitive, so "CTC110M"
// gives nullopt. Both repositories need the same CTC files whatever the second argument is.
TEST(CtcModelVariantTest, RawValuesNamesAndRepositories) {
    EXPECT_EQ(allCases<CtcModelVariant>().size(), 2u);
    EXPECT_EQ(allCases<CtcModelVariant>()[0], CtcModelVariant::ctc110m);
    EXPECT_EQ(fromRaw<CtcModelVariant>("ctc06b"), CtcModelVariant::ctc06b);
    EXPECT_EQ(fromRaw<CtcModelVariant>("ctc110m"), CtcModelVariant::ctc110m);
    EXPECT_EQ(fromRaw<CtcModelVariant>("CTC110M"), std::nullopt);
    EXPECT_EQ(CtcModelVariants::displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(CtcModelVariants::displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(folderName(CtcModelVariants::repo(CtcModelVariant::ctc110m)), "parakeet-ctc-110m-coreml");
    EXPECT_EQ(folderName(CtcModelVariants::repo(CtcModelVariant::ctc06b)), "parakeet-ctc-0.6b-coreml");
    for (const auto repo : {Repo::parakeetCtc110m, Repo::parakeetCtc06b}) {
        EXPECT_EQ(ModelNames::requiredModels(repo, std::nullopt), ModelNames::CTC::requiredFiles());
        EXPECT_EQ(ModelNames::requiredModels(repo, "any"), ModelNames::CTC::requiredFiles());
    }
    // The mel configuration differs from the default only in compute units: cpuOnly instead of
    // cpuAndNeuralEngine. Both allow low-precision accumulation on the GPU.
    EXPECT_EQ(CtcModels::defaultConfiguration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(CtcModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU());
    EXPECT_EQ(CtcModels::melSpectrogramConfiguration().computeUnits(), MLComputeUnits::cpuOnly);
    EXPECT_TRUE(CtcModels::melSpectrogramConfiguration().allowLowPrecisionAccumulationOnGPU());
}

// Members are built in declaration order, and `data` and `root` both read `scratch`, so `scratch`
// must stay declared above them. With offline mode off and XDG_DATA_HOME pointing inside the
// scratch folder, every default cache directory and download lands in scratch space and is served
// by the loopback registry.
class CtcModelsServedTest : public ::testing::Test {
protected:
    CtcModelsServedTest() {
        registry.serveFolder(Repo::parakeetCtc110m, builtFolder(Repo::parakeetCtc110m));
        registry.serveFolder(Repo::parakeetCtc06b, builtFolder(Repo::parakeetCtc06b));
    }

    testing::ServedRegistry registry;
    platform::ml::testing::ScratchFolder scratch;
    LogCapture log;
    testing::ScopedOfflineMode online{false};
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (scratch / "data").string()};
    const fs::path root = scratch / "Models";
};

// For each variant, the default cache is XDG_DATA_HOME/SonvexAudio/Models/<repository folder>. The
// first downloadAndLoad fetches into it; the later load and download must be answered from that
// cache alone.
TEST_F(CtcModelsServedTest, EachVariantDownloadsIntoTheDefaultFolderThenLoadsFromTheCache) {
    for (const auto variant : allCases<CtcModelVariant>()) {
        SCOPED_TRACE(std::string(toString(variant)));
        const fs::path expected =
            scratch / "data" / "SonvexAudio" / "Models" / folderName(CtcModelVariants::repo(variant));
        EXPECT_EQ(CtcModels::defaultCacheDirectory(variant), expected);
        EXPECT_FALSE(CtcModels::modelsExist(expected));
        const auto models = CtcModels::downloadAndLoad(std::nullopt, variant);
        EXPECT_EQ(models.directory, expected);
        EXPECT_EQ(models.variant, variant);
        EXPECT_EQ(unitsOf(models.melSpectrogram), MLComputeUnits::cpuOnly);
        EXPECT_EQ(unitsOf(models.encoder), MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(models.configuration.computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
        // The encoder's creator-defined "variant" metadata matches the requested variant, so each
        // variant loaded its own served set rather than the other's.
        EXPECT_EQ(models.encoder->modelDescription().metadata.creatorDefined.at("variant"), toString(variant));
        EXPECT_EQ(models.vocabulary.size(), builtVocabularySize);
        // Slot 1 holds the word-boundary piece "▁", as the layout described at builtVocabularySize
        // puts it.
        EXPECT_EQ(models.vocabulary.at(1), "\u2581");
        EXPECT_TRUE(CtcModels::modelsExist(expected));
        EXPECT_TRUE(log.contains("Loading CTC models (" + std::string(CtcModelVariants::displayName(variant)) +
                                     ") from: " + expected.string(),
                                 "CtcModels"));

        // Snapshot of the registry's file-request count. It is unchanged after the cached load and
        // after download, which shows neither call went to the network.
        const auto requests = registry.fileRequests();
        const auto again = CtcModels::load(expected, variant);
        EXPECT_EQ(registry.fileRequests(), requests);
        EXPECT_EQ(again.vocabulary, models.vocabulary);
        EXPECT_EQ(CtcModels::download(std::nullopt, variant), expected);
        EXPECT_TRUE(log.contains("CTC models already present at: " + expected.string(), "CtcModels"));
        EXPECT_EQ(registry.fileRequests(), requests);
    }
}

// Runs twice: first downloading into the empty root, then from the now-filled cache. Both runs
// must give one closing report, which is a Compiling phase with an empty model name. It comes
// last, at 1.0. Each bundle's compiling report sits at the midpoint of its half: 0.25 for
// MelSpectrogram, 0.75 for AudioEncoder.
TEST_F(CtcModelsServedTest, ProgressMapsTheStagesIntoHalvesAndClosesOnce) {
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "downloading");
        std::mutex mutex;
        std::vector<DownloadProgress> reports;
        // The callback appends under the mutex, so reports gathered here are never written
        // concurrently.
        CtcModels::load(root / "parakeet-ctc-0.6b-coreml", CtcModelVariant::ctc06b, [&](const DownloadProgress& p) {
            std::lock_guard lock(mutex);
            reports.push_back(p);
        });
        ASSERT_FALSE(reports.empty());
        const auto isClosing = [](const DownloadProgress& p) {
            const auto* compiling = std::get_if<DownloadPhase::Compiling>(&p.phase.value);
            return compiling != nullptr && compiling->modelName.empty();
        };
        std::size_t closing = 0;
        for (const auto& report : reports) closing += isClosing(report);
        EXPECT_EQ(closing, 1u);
        EXPECT_TRUE(isClosing(reports.back()));
        EXPECT_EQ(reports.back().fractionCompleted, 1.0);
        // The mel stage ends with its bundle's compiling report; everything
        // up to it lies in the first half, everything after in the second.
        std::size_t melEnd = reports.size();
        // melEnd ends as the last index of the mel compiling report. If there is none it stays at
        // reports.size(), and the ASSERT below stops the run.
        for (std::size_t i = 0; i < reports.size(); ++i)
            if (reports[i].phase == DownloadPhase::compiling("MelSpectrogram.mlmodelc")) melEnd = i;
        ASSERT_LT(melEnd, reports.size());
        EXPECT_EQ(reports[melEnd].fractionCompleted, 0.25);
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const double f = reports[i].fractionCompleted;
            if (i <= melEnd) {
                EXPECT_TRUE(f >= 0.0 && f <= 0.5) << i << ": " << f;
            } else {
                EXPECT_TRUE(f >= 0.5 && f <= 1.0) << i << ": " << f;
            }
            if (reports[i].phase == DownloadPhase::compiling("AudioEncoder.mlmodelc")) EXPECT_EQ(f, 0.75);
        }
    }
}

// A folder named other than the repository is treated as a pointer to its sibling
// root/parakeet-ctc-110m-coreml. Download returns that sibling, and load reads models and
// vocabulary from it. The stale vocab.json written into "my-ctc" therefore leaves the size at 35.
TEST_F(CtcModelsServedTest, AnotherFolderNameWorksInTheRepositoryFolderThroughout) {
    const fs::path given = root / "my-ctc";
    const fs::path repository = root / "parakeet-ctc-110m-coreml";
    writeFile(given / "keep.txt", "mine");
    EXPECT_EQ(CtcModels::download(given, CtcModelVariant::ctc110m), repository);
    EXPECT_TRUE(CtcModels::modelsExist(repository));
    // A stale vocabulary in the given folder is never paired with the models.
    writeFile(given / "vocab.json", R"({"0": "stale"})");
    const auto models = CtcModels::load(given, CtcModelVariant::ctc110m);
    EXPECT_EQ(models.directory, repository);
    EXPECT_EQ(models.vocabulary.size(), builtVocabularySize);

    // A forced download renews the repository folder and leaves the
    // caller's folder alone.
    writeFile(repository / "stale.txt", "x");
    const auto requests = registry.fileRequests();
    // The third argument forces a fresh download. New file requests appear, the stray stale.txt in
    // the repository folder is gone, and keep.txt in the given folder still reads "mine".
    EXPECT_EQ(CtcModels::download(given, CtcModelVariant::ctc110m, true), repository);
    EXPECT_GT(registry.fileRequests(), requests);
    EXPECT_FALSE(fs::exists(repository / "stale.txt"));
    EXPECT_TRUE(CtcModels::modelsExist(repository));
    EXPECT_EQ(testing::readFile(given / "keep.txt"), "mine");
    EXPECT_TRUE(log.contains("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))", "CtcModels"));

    // Removing vocab.json turns modelsExist false, so the vocabulary file is part of what it
    // checks.
    fs::remove(repository / "vocab.json");
    EXPECT_FALSE(CtcModels::modelsExist(repository));
}

// Offline with an empty folder, load raises DownloadError and leaves nothing that counts as a
// model set. After a real download, the encoder's coremldata.bin is overwritten. An offline load
// and an already-cancelled load then both throw without touching the damaged file. Only the online
// load deletes AudioEncoder.mlmodelc, re-downloads it and logs that it did so.
TEST_F(CtcModelsServedTest, OfflineRecoveryAndCancellationFollowTheHub) {
    const fs::path folder = root / "parakeet-ctc-110m-coreml";
    {
        testing::ScopedOfflineMode offline(true);
        EXPECT_THROW(CtcModels::load(folder), DownloadError);
        EXPECT_FALSE(CtcModels::modelsExist(folder));
    }
    CtcModels::download(folder);
    const auto damage = [&] { writeFile(folder / "AudioEncoder.mlmodelc" / "coremldata.bin", "damaged"); };
    damage();
    {
        testing::ScopedOfflineMode offline(true);
        EXPECT_ANY_THROW(CtcModels::load(folder));
        EXPECT_EQ(testing::readFile(folder / "AudioEncoder.mlmodelc" / "coremldata.bin"), "damaged");
    }
    {
        std::stop_source stop;
        stop.request_stop();
        EXPECT_THROW(CtcModels::load(folder, CtcModelVariant::ctc110m, {}, stop.get_token()),
                     platform::CancellationError);
        EXPECT_EQ(testing::readFile(folder / "AudioEncoder.mlmodelc" / "coremldata.bin"), "damaged");
    }
    const auto models = CtcModels::load(folder);
    EXPECT_TRUE(models.encoder);
    EXPECT_TRUE(log.contains("Deleting AudioEncoder.mlmodelc and re-downloading\u2026"));
}

// No registry and no offline switch: loadDirect reads the given folder itself and never goes
// through the hub.
class CtcModelsDirectTest : public ::testing::Test {
protected:
    platform::ml::testing::ScratchFolder scratch;
    LogCapture log;
};

// The built 0.6B folder loads both bundles as they are. The source package folder's MelSpectrogram
// does not load directly, so a compilation is attempted, while its AudioEncoder still loads
// directly.
TEST_F(CtcModelsDirectTest, LoadsTheFolderItselfAndCompilesWhatDoesNotLoad) {
    const fs::path built = builtFolder(Repo::parakeetCtc06b);
    const auto models = CtcModels::loadDirect(built, CtcModelVariant::ctc06b);
    EXPECT_EQ(models.directory, built);
    EXPECT_EQ(unitsOf(models.melSpectrogram), MLComputeUnits::cpuOnly);
    EXPECT_EQ(unitsOf(models.encoder), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(log.contains("Loaded MelSpectrogram directly from: " + built.string(), "CtcModels"));
    EXPECT_TRUE(log.contains("CTC encoder loaded with computeUnits: cpuAndNeuralEngine (MelSpectrogram: cpuOnly)",
                             "CtcModels"));
    EXPECT_TRUE(log.contains("Successfully loaded CTC models directly (35 vocab tokens)", "CtcModels"));

    LogCapture fresh;
    const fs::path package(KORVANE_CTC_SOURCE_PACKAGE_FOLDER);
    const auto compiled = CtcModels::loadDirect(package);
    EXPECT_EQ(unitsOf(compiled.melSpectrogram), MLComputeUnits::cpuOnly);
    EXPECT_TRUE(fresh.contains("Direct load failed, attempting compilation...", "CtcModels"));
    EXPECT_FALSE(fresh.contains("Loaded MelSpectrogram directly from: ", "CtcModels"));
    EXPECT_TRUE(fresh.contains("Loaded AudioEncoder directly from: ", "CtcModels"));
}

// The loop starts from an empty folder. Each pass expects loadDirect to fail with modelNotFound,
// naming the first piece still absent, then copies that piece from the built 110m set. The array's
// order must therefore match the order in which loadDirect checks MelSpectrogram, AudioEncoder and
// vocab.json. Once all three are in place, the load succeeds.
TEST_F(CtcModelsDirectTest, MissingPiecesAreNamed) {
    const fs::path folder = scratch / "set";
    fs::create_directories(folder);
    const std::pair<const char*, const char*> steps[] = {
        {"MelSpectrogram", "MelSpectrogram.mlmodelc"},
        {"AudioEncoder", "AudioEncoder.mlmodelc"},
        {"vocab.json", "vocab.json"},
    };
    for (const auto& [name, file] : steps) {
        try {
            CtcModels::loadDirect(folder);
            ADD_FAILURE() << "loaded without " << file;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
            EXPECT_EQ(error.text(), name);
            EXPECT_EQ(error.location(), folder / file);
            EXPECT_EQ(std::string(error.what()),
                      "ASR model '" + std::string(name) + "' not found at: " + (folder / file).string());
        }
        // Recursive, because the .mlmodelc bundles are directories while vocab.json is a single
        // file.
        fs::copy(builtFolder(Repo::parakeetCtc110m) / file, folder / file, fs::copy_options::recursive);
    }
    EXPECT_NO_THROW(CtcModels::loadDirect(folder));
}

// Keys that read as whole integers become ids, and other keys are dropped. Any non-string value,
// or a top level that is not an object, is refused as a wrong shape. An object with no usable key
// is refused as holding no ids.
TEST(CtcVocabularyTest, ObjectsOfPiecesAndWhatIsRefused) {
    const fs::path file = "/models/vocab.json";
    // Traced: "0" gives 0 and "-1" gives -1. "+7" is accepted as 7. "x" and " 8", with its leading
    // space, are dropped, leaving three entries.
    const auto ok = CtcModels::parseVocabulary(R"({"0": "a", "x": "b", "-1": "c", "+7": "d", " 8": "e"})", file);
    EXPECT_EQ(ok, (TokenVocabulary{{0, "a"}, {-1, "c"}, {7, "d"}}));

    const std::pair<const char*, const char*> refused[] = {
        {R"(["a", "b"])", "is not an object of token ids and pieces"},
        {R"({"0": "a", "1": 2})", "is not an object of token ids and pieces"},
        {R"("text")", "is not an object of token ids and pieces"},
        {"{}", "holds no token ids"},
        {R"({"x": "a", "1.0": "b"})", "holds no token ids"},
    };
    for (const auto& [text, reason] : refused) {
        try {
            CtcModels::parseVocabulary(text, file);
            ADD_FAILURE() << text;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed) << text;
            EXPECT_EQ(std::string(error.what()),
                      "Failed to load ASR models: CTC vocabulary " + file.string() + " " + reason);
        }
    }
    // Malformed JSON surfaces as the JSON decoder's DecodingError, not as an AsrModelsError with a
    // reason.
    EXPECT_THROW(CtcModels::parseVocabulary("{\"0\": ", file), platform::json::DecodingError);
}

}  // namespace
}  // namespace sonvex
