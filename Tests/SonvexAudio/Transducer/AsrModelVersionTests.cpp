/*
 * Checks the `AsrModelVersion` rules: per-version constants and file names against a literal
 * table, case names in declaration order, which versions read the encoder precision, the OS gate
 * on compressed encoders, the encoder compute-unit rule, version inference from folder paths, and
 * error texts. Most tests walk a table of rows in a loop. `SCOPED_TRACE` or a streamed path names
 * the row that failed. The platform test keeps its `ScopedSystemVersion` inside an inner block, so
 * its last loop runs at the default system version.
 */
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNamesRecognition.hpp"
#include "SonvexAudio/Core/System/OperatingSystemVersion.hpp"
#include "SonvexAudio/Transducer/AsrModelVersion.hpp"
#include "SonvexAudio/Transducer/AsrModelsError.hpp"
#include "Tests/Support/Models/ScopedSystemVersion.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

using platform::ml::MLComputeUnits;
using V = AsrModelVersion;

using testing::ScopedSystemVersion;

// Each row holds one version's expected constants and file names. The loop also checks that the
// version's int8 required set equals the catalogue's set for its repository.
TEST(AsrModelVersionTest, ConstantsAndFilesFollowTheVersionTable) {
    struct Row {
        V version;
        Repo repo;
        bool v3Family;
        int blank, layers, hidden;
        bool fused;
        const char* folder;
        const char* decoder;
        const char* joint;
        const char* vocabulary;
    };
    const Row rows[] = {
        {V::v2, Repo::parakeetV2, false, 1024, 2, 1024, false, "parakeet-tdt-0.6b-v2", "Decoder.mlmodelc",
         "JointDecision.mlmodelc", "parakeet_vocab.json"},
        {V::v3, Repo::parakeetV3, true, 8192, 2, 1024, false, "parakeet-tdt-0.6b-v3", "Decoder.mlmodelc",
         "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::tavrix, Repo::parakeetTavrix, true, 8192, 2, 1024, false, "parakeet-tavrix", "Decoder.mlmodelc",
         "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::oxlen, Repo::parakeetOxlen, true, 8192, 2, 1024, false, "parakeet-oxlen", "Decoder.mlmodelc",
         "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::pelnar2, Repo::pelnar2, true, 8192, 2, 1024, false, "pelnar-2", "Decoder.mlmodelc",
         "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::pelnar25, Repo::pelnar25, true, 8192, 2, 1024, false, "pelnar-2.5", "Decoder.mlmodelc",
         "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::dusmer3, Repo::dusmer3, true, 8192, 2, 1024, false, "dusmer-3.0", "Decoder.mlmodelc",
         "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::dusmer3Clean, Repo::dusmer3Clean, true, 8192, 2, 1024, false, "dusmer-3.0-clean", "Decoder.mlmodelc",
         "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {V::tdtCtc110m, Repo::parakeetTdtCtc110m, false, 1024, 1, 512, true, "parakeet-tdt-ctc-110m",
         "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
        {V::tdtJa, Repo::parakeetJa, false, 3072, 2, 1024, false, "parakeet-ja", "Decoderv2.mlmodelc",
         "Jointerv2.mlmodelc", "vocab.json"},
    };
    for (const auto& row : rows) {
        // Labels every failure in this pass with the row's folder name.
        SCOPED_TRACE(row.folder);
        EXPECT_EQ(AsrModelVersions::repo(row.version), row.repo);
        EXPECT_EQ(folderName(row.repo), row.folder);
        EXPECT_EQ(AsrModelVersions::isV3Family(row.version), row.v3Family);
        EXPECT_EQ(AsrModelVersions::blankId(row.version), row.blank);
        EXPECT_EQ(AsrModelVersions::decoderLayers(row.version), row.layers);
        EXPECT_EQ(AsrModelVersions::encoderHiddenSize(row.version), row.hidden);
        EXPECT_EQ(AsrModelVersions::hasFusedEncoder(row.version), row.fused);
        EXPECT_EQ(AsrModelVersions::decoderFileName(row.version), row.decoder);
        EXPECT_EQ(AsrModelVersions::jointFileName(row.version), row.joint);
        EXPECT_EQ(AsrModelVersions::vocabularyFileName(row.version), row.vocabulary);
        // The version's required set is the catalogue's set for its repository.
        EXPECT_EQ(requiredModelFiles(row.version, ParakeetEncoderPrecision::int8),
                  ModelNames::requiredModels(row.repo));
    }
}

// `names` must list the versions in the same order as `allAsrModelVersions`, because entries are
// matched by index.
TEST(AsrModelVersionTest, CaseNamesFollowTheDeclarationOrder) {
    const char* const names[] = {"v2",       "v3",      "tavrix",       "oxlen",      "pelnar2",
                                 "pelnar25", "dusmer3", "dusmer3Clean", "tdtCtc110m", "tdtJa"};
    for (std::size_t index = 0; index < allAsrModelVersions.size(); ++index)
        EXPECT_EQ(AsrModelVersions::caseName(allAsrModelVersions[index]), names[index]);
}

TEST(AsrModelVersionTest, OnlyV3ReadsTheEncoderPrecision) {
    // `v3` maps `int8V2` to its own file. `oxlen` ignores the precision and always uses
    // `Encoder.mlmodelc`.
    EXPECT_EQ(AsrModelVersions::encoderFileName(V::v3, ParakeetEncoderPrecision::int8V2), "Encoder_v2.mlmodelc");
    EXPECT_EQ(AsrModelVersions::encoderFileName(V::oxlen, ParakeetEncoderPrecision::int4), "Encoder.mlmodelc");
    // `tdtCtc110m` has a fused encoder (see the table), so it has no separate encoder file name
    // and its int8 required set holds 3 files.
    EXPECT_EQ(AsrModelVersions::encoderFileName(V::tdtCtc110m, ParakeetEncoderPrecision::int8), std::nullopt);
    const auto int4 = requiredModelFiles(V::v3, ParakeetEncoderPrecision::int4);
    // The int4 set holds the int4 encoder in place of the plain one, and it matches the catalogue
    // set chosen by the string "int4".
    EXPECT_TRUE(int4.contains("EncoderInt4.mlmodelc"));
    EXPECT_FALSE(int4.contains("Encoder.mlmodelc"));
    EXPECT_EQ(int4, ModelNames::requiredModels(Repo::parakeetV3, "int4"));
    EXPECT_EQ(requiredModelFiles(V::tdtCtc110m, ParakeetEncoderPrecision::int8).size(), 3u);
}

TEST(AsrModelVersionTest, PlatformCheckRefusesCompressedEncodersBeforeFifteen) {
    {
        // Pretends the system major version is 14 until the end of this block.
        ScopedSystemVersion system(14);
        // These versions carry no compressed encoder, so version 14 is accepted.
        for (const V version : {V::v2, V::v3, V::oxlen, V::tdtCtc110m, V::tdtJa}) {
            EXPECT_NO_THROW(checkPlatformSupport(version));
        }
        // Each refused version is paired with the display name expected at the start of its error
        // text.
        const std::pair<V, const char*> refused[] = {{V::tavrix, "Parakeet Tavrix"},
                                                     {V::pelnar2, "Pelnar-2"},
                                                     {V::pelnar25, "Pelnar-2.5"},
                                                     {V::dusmer3, "Dusmer 3.0"},
                                                     {V::dusmer3Clean, "Dusmer 3.0 Clean"}};
        for (const auto& [version, name] : refused) {
            try {
                checkPlatformSupport(version);
                // Reached only if no exception was thrown, which marks the row as failed.
                ADD_FAILURE() << name << " passed on 14";
            } catch (const AsrModelsError& error) {
                EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
                // `text()` holds the message without its prefix. `what()` adds the load-failure
                // prefix checked next.
                EXPECT_EQ(error.text(), std::string(name) +
                                            " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core "
                                            "ML ops). Use AsrModelVersion.oxlen on iOS 17 / macOS 14.");
                // `rfind` from position 0 returns 0 only when `what()` starts with the prefix.
                EXPECT_EQ(std::string(error.what()).rfind("Failed to load ASR models: ", 0), 0u);
            }
        }
    }
    // The default stand-in is 15.0: every version passes.
    for (const V version : allAsrModelVersions) EXPECT_NO_THROW(checkPlatformSupport(version));
}

// For `pelnar25`, defaults that include the Neural Engine (`cpuAndNeuralEngine`, `all`) become
// `cpuAndGPU`, CPU-only stays, and an explicit Neural Engine request throws. Other versions take
// the request if given, otherwise the default: `v3` with default `cpuOnly` and a
// `cpuAndNeuralEngine` request gets `cpuAndNeuralEngine`.
TEST(AsrModelVersionTest, EncoderUnitRule) {
    using U = MLComputeUnits;
    struct Row {
        V version;
        U defaultUnits;
        std::optional<U> requested;
        std::optional<U> expected;  // absent: refused
    };
    const Row rows[] = {
        {V::pelnar25, U::cpuAndNeuralEngine, std::nullopt, U::cpuAndGPU},
        {V::pelnar25, U::all, std::nullopt, U::cpuAndGPU},
        {V::pelnar25, U::cpuOnly, std::nullopt, U::cpuOnly},
        {V::pelnar25, U::cpuAndGPU, U::cpuOnly, U::cpuOnly},
        {V::pelnar25, U::cpuOnly, U::cpuAndNeuralEngine, std::nullopt},
        {V::pelnar25, U::cpuOnly, U::all, std::nullopt},
        {V::v3, U::cpuOnly, U::cpuAndNeuralEngine, U::cpuAndNeuralEngine},
        {V::v3, U::all, std::nullopt, U::all},
        {V::tdtJa, U::cpuAndNeuralEngine, std::nullopt, U::cpuAndNeuralEngine},
    };
    for (const auto& row : rows) {
        // Rows with an expected value compare the result. The rest must throw.
        if (row.expected) {
            EXPECT_EQ(resolveEncoderComputeUnits(row.version, row.defaultUnits, row.requested), *row.expected);
            continue;
        }
        try {
            resolveEncoderComputeUnits(row.version, row.defaultUnits, row.requested);
            ADD_FAILURE() << "request accepted";
        } catch (const AsrModelsError& error) {
            // Every refused row is `pelnar25`, so one fixed message covers them all.
            EXPECT_STREQ(error.what(),
                         "Failed to load ASR models: Pelnar-2.5 supports the GPU encoder or CPU-only diagnostics; ANE "
                         "encoder parity is not validated. Use encoderComputeUnits: .cpuAndGPU.");
        }
    }
}

// Matching ignores case (`PARAKEET-JA`), reads the whole path, not just its last part (`/v2/sub`),
// and prefers the longer name. So `pelnar-2.5-test` gives `pelnar25`, not `pelnar2`, and
// `dusmer-3.0-clean/` gives the clean variant, while `dusmer-3.0x` gives plain `dusmer3`. A path
// with no known name gives `nullopt`.
TEST(AsrModelVersionTest, InferVersionFromFolder) {
    const std::pair<const char*, std::optional<V>> rows[] = {
        {"/cache/PARAKEET-JA", V::tdtJa},
        {"/cache/pelnar-2.5-test", V::pelnar25},
        {"/cache/pelnar-2", V::pelnar2},
        {"/cache/parakeet-tdt-0.6b-v2/sub", V::v2},
        {"/cache/dusmer-3.0-clean/", V::dusmer3Clean},
        {"/models/dusmer-3.0x", V::dusmer3},
        {"/cache/parakeet-tdt-ctc-110m", V::tdtCtc110m},
        {"/cache/whisper", std::nullopt},
    };
    // Streams the path, so a failure names its row.
    for (const auto& [path, expected] : rows) EXPECT_EQ(inferVersion(path), expected) << path;
}

TEST(AsrModelVersionTest, ErrorDescriptions) {
    // Each factory adds its own prefix to `what()`. The compilation error also appends advice to
    // re-download.
    EXPECT_STREQ(AsrModelsError::modelNotFound("Decoder.mlmodelc", "/m/x/Decoder.mlmodelc").what(),
                 "ASR model 'Decoder.mlmodelc' not found at: /m/x/Decoder.mlmodelc");
    EXPECT_STREQ(AsrModelsError::downloadFailed("x").what(), "Failed to download ASR models: x");
    EXPECT_STREQ(AsrModelsError::modelCompilationFailed("y").what(),
                 "Failed to compile ASR models: y. Try deleting the models and re-downloading.");
}

}  // namespace
}  // namespace sonvex
