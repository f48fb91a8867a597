/*
 * Tests the LFM3 audio error type and the helpers around model inputs. They check each factory's
 * exact message and whether it keeps the model cache, and the case-sensitive parsing of backend
 * raw values. They also check that ModelHub::loadWithRecovery keeps the folder only on low disk
 * space and otherwise deletes and downloads it again. The input helpers build zero inputs and
 * output backings from a model description and create filled arrays. An input provider swaps
 * arrays by name, and readExactFile maps a file only at its expected size.
 */
#include "Platform/ML/Float16.hpp"
#include "Platform/ML/MLModelDescription.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioInputs.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLFeatureDescription;
using platform::ml::MLFeatureType;
using platform::ml::MLModelDescription;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayConstraint;
using platform::ml::MLMultiArrayDataType;

TEST(LFM3AudioError, MessagesAndCachePreservation) {
    struct Case {
        LFM3AudioError error;
        std::string message;
        bool preserves;
    };
    // Low disk space shows whole gigabytes rounded down: 12500000000 bytes shows 12 GB, and
    // 999999999 shows 0.
    const Case cases[] = {
        {LFM3AudioError::unsupportedPlatform("use .coreML"), "use .coreML", false},
        {LFM3AudioError::modelNotFound("config.json"), "LFM3-Audio model not found: config.json", false},
        {LFM3AudioError::invalidModel("embedding shape"), "Invalid LFM3-Audio model: embedding shape", false},
        {LFM3AudioError::contextFull(4100, 4096), "LFM3-Audio context full: 4100 positions needed, 4096 available",
         false},
        {LFM3AudioError::processingFailed("empty feed"), "LFM3-Audio processing failed: empty feed", false},
        {LFM3AudioError::lowDiskSpace(12500000000, "boom"),
         "LFM3-Audio failed to load with 12 GB free disk; the system likely purged Core ML's compile cache mid-load. "
         "Free at least 30 GB and retry: boom",
         true},
        {LFM3AudioError::lowDiskSpace(999999999, ""),
         "LFM3-Audio failed to load with 0 GB free disk; the system likely purged Core ML's compile cache mid-load. "
         "Free at least 30 GB and retry: ",
         true},
        {LFM3AudioError::speechNotLoaded(), "LFM3-Audio speech models are not loaded (load with includeSpeech: true)",
         false},
        {LFM3AudioError::liveSessionActive(), "A LFM3-Audio live transcription session is active; finish it first",
         false},
        {LFM3AudioError::noLiveSession(),
         "No LFM3-Audio live transcription session; call startLiveTranscription() first", false},
    };
    // what() and errorDescription() return the same text, and only the two low disk space cases
    // keep the model cache.
    for (const auto& [error, message, preserves] : cases) {
        EXPECT_EQ(error.what(), message);
        EXPECT_EQ(error.errorDescription(), message);
        EXPECT_EQ(error.preservesModelCache(), preserves) << message;
    }
    EXPECT_EQ(LFM3AudioError::lowDiskSpace(12500000000, "boom").freeBytes(), 12500000000);
}

TEST(LFM3AudioError, BackendRawValues) {
    EXPECT_EQ(LFM3AudioBackends::fromRawValue("coreml"), LFM3AudioBackend::coreML);
    EXPECT_EQ(LFM3AudioBackends::fromRawValue("coreai"), LFM3AudioBackend::coreAI);
    // Raw values are matched exactly, with no case folding or trimming, so near misses give no
    // backend.
    for (const char* other : {"CoreML", "", "coreml ", "core_ai"}) {
        EXPECT_FALSE(LFM3AudioBackends::fromRawValue(other)) << other;
    }
    EXPECT_EQ(LFM3AudioBackends::allCases[0], LFM3AudioBackend::coreML);
    EXPECT_EQ(LFM3AudioBackends::allCases[1], LFM3AudioBackend::coreAI);
    EXPECT_EQ(rawValue(LFM3AudioBackend::coreAI), "coreai");
}

TEST(LFM3AudioError, HubKeepsTheCacheOnlyForLowDiskSpace) {
    platform::ml::testing::ScratchFolder scratch;
    const fs::path root = scratch / "Models";
    testing::ScopedRepositoryDownloader network;
    testing::ScopedOfflineMode offlineOff(false);
    testing::LogCapture log;
    // A local model folder for the VAD repo, with a recording downloader and offline mode off.
    const fs::path folder = testing::makeModelFolder(root, Repo::vad);
    const ModelFileSet required = ModelNames::requiredModels(Repo::vad);
    const auto load = [&](const LFM3AudioError& error) {
        // The last argument is the loader; it throws the given error, so every load fails.
        ModelHub::loadWithRecovery(Repo::vad, root, required, std::nullopt, {}, {}, [&]() -> int { throw error; });
    };
    EXPECT_THROW(load(LFM3AudioError::lowDiskSpace(1000, "purged")), LFM3AudioError);
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_TRUE(network->downloads().empty());
    // Low disk space is judged outside the cache: the folder stays, nothing is downloaded, and the
    // log says why.
    EXPECT_TRUE(log.contains("Load failed for a reason outside the model cache; preserving it. LFM3-Audio failed"));

    // Any other case is a broken cache: deleted and fetched again.
    network->onDownload = [&](const auto&) { testing::makeModelFolder(root, Repo::vad); };
    EXPECT_THROW(load(LFM3AudioError::invalidModel("x")), LFM3AudioError);
    EXPECT_EQ(network->downloads().size(), 1u);
}

// An array feature whose constraint has only a shape and a data type.
MLFeatureDescription arrayFeature(const std::string& name, MLMultiArrayDataType type, std::vector<std::int64_t> shape) {
    MLFeatureDescription feature;
    feature.name = name;
    feature.type = MLFeatureType::multiArray;
    feature.multiArrayConstraint = MLMultiArrayConstraint{std::move(shape), type, {}};
    return feature;
}

TEST(LFM3AudioInputs, ZeroInputsAndOutputBackingsFollowTheDescription) {
    MLModelDescription description;
    const auto declare = [](MLModelDescription::ByName& features, MLFeatureDescription feature) {
        features.emplace(feature.name, std::move(feature));
    };
    // Three array inputs of different types, a scalar input, and a scalar output.
    declare(description.inputDescriptionsByName, arrayFeature("position", MLMultiArrayDataType::int32, {1}));
    declare(description.inputDescriptionsByName, arrayFeature("x", MLMultiArrayDataType::float16, {1, 4, 8}));
    declare(description.inputDescriptionsByName, arrayFeature("scale", MLMultiArrayDataType::float32, {2}));
    MLFeatureDescription number;
    number.name = "count";
    number.type = MLFeatureType::int64;
    declare(description.inputDescriptionsByName, number);
    declare(description.outputDescriptionsByName, arrayFeature("h", MLMultiArrayDataType::float16, {1, 4, 8}));
    declare(description.outputDescriptionsByName, number);

    const LFM3AudioArrays inputs = zeroInputs(description);
    // Only array features get an array; the int64 input "count" is skipped.
    ASSERT_EQ(inputs.size(), 3u);  // the number input has no array
    EXPECT_EQ(inputs.at("position")->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(inputs.at("position")->count(), 1);
    EXPECT_EQ(inputs.at("position")->data<std::int32_t>()[0], 0);
    EXPECT_EQ(inputs.at("x")->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(inputs.at("x")->shape(), (std::vector<std::int64_t>{1, 4, 8}));
    // The float32 input is still backed by float16.
    EXPECT_EQ(inputs.at("scale")->dataType(), MLMultiArrayDataType::float16);
    for (std::int64_t i = 0; i < 32; ++i) EXPECT_EQ(inputs.at("x")->value(i), 0.0);

    const LFM3AudioArrays outputs = outputBackings(description);
    // Likewise only the array output is backed, with 1·4·8 = 32 elements.
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs.at("h")->count(), 32);

    // An array output with an empty shape cannot be backed, so it is refused as an invalid model.
    declare(description.outputDescriptionsByName, arrayFeature("logits", MLMultiArrayDataType::float16, {}));
    try {
        outputBackings(description);
        FAIL() << "an output without a shape was backed";
    } catch (const LFM3AudioError& error) {
        EXPECT_EQ(error.kind(), LFM3AudioError::Kind::invalidModel);
        EXPECT_STREQ(error.what(), "Invalid LFM3-Audio model: output logits has no static shape");
    }
    EXPECT_EQ(makeArray({2, 3}, 1.5f)->value(5), 1.5);
    EXPECT_EQ(makeArray({2}, std::int32_t{-7})->data<std::int32_t>()[1], -7);
    // A negative dimension throws.
    EXPECT_ANY_THROW(makeArray({-1}, 0.0f));
}

TEST(LFM3AudioInputs, SetKeepsTheVeryValueForTheSameArray) {
    const auto first = makeArray({2}, 1.0f);
    const auto second = makeArray({2}, 2.0f);
    // The provider's declared feature names are those given when it is built.
    LFM3AudioInputs inputs({{"k", first}, {"x", makeArray({1}, 0.0f)}});
    EXPECT_EQ(inputs.featureNames(), (std::set<std::string>{"k", "x"}));
    EXPECT_EQ(inputs.featureValue("k")->multiArrayValue(), first);
    EXPECT_FALSE(inputs.featureValue("missing"));

    const auto* stored = &inputs.values().at("k");
    inputs.set(first, "k");
    // Setting the array it already holds leaves the same stored entry in place, at the same
    // address.
    EXPECT_EQ(&inputs.values().at("k"), stored);
    EXPECT_EQ(inputs.featureValue("k")->multiArrayValue(), first);

    inputs.set(second, "k");
    EXPECT_EQ(inputs.featureValue("k")->multiArrayValue(), second);
    // An undeclared name is answered but does not join featureNames.
    inputs.set(second, "extra");  // answered, but not a declared name
    EXPECT_EQ(inputs.featureValue("extra")->multiArrayValue(), second);
    EXPECT_EQ(inputs.featureNames().size(), 2u);
    // Setting nullptr makes the name answer nothing.
    inputs.set(nullptr, "k");
    EXPECT_FALSE(inputs.featureValue("k"));
    // Writing into the array changes what the provider hands out.
    second->data<std::uint16_t>()[0] = platform::ml::floatToHalfBits(9.0f);
    EXPECT_EQ(inputs.featureValue("extra")->multiArrayValue()->value(0), 9.0);
}

TEST(LFM3AudioInputs, ReadExactFileWantsTheExactSize) {
    platform::ml::testing::ScratchFolder scratch;
    const fs::path file = scratch / "embed_tokens.f16.bin";
    // 128 bytes of filler; only the size matters.
    std::ofstream(file, std::ios::binary) << std::string(128, 'x');
    const auto data = readExactFile(file, 128);
    EXPECT_EQ(data->size(), 128u);
    EXPECT_TRUE(data->isMapped());
    // One byte short or one byte over are both refused, and the message gives only the file name.
    for (const std::int64_t expected : {127, 129}) {
        try {
            readExactFile(file, expected);
            FAIL() << expected;
        } catch (const LFM3AudioError& error) {
            EXPECT_EQ(error.what(), "Invalid LFM3-Audio model: embed_tokens.f16.bin is 128 bytes, expected " +
                                        std::to_string(expected));
        }
    }
    try {
        // A missing file is a modelNotFound error, not invalidModel.
        readExactFile(scratch / "absent.bin", 1);
        FAIL();
    } catch (const LFM3AudioError& error) {
        EXPECT_EQ(error.kind(), LFM3AudioError::Kind::modelNotFound);
        EXPECT_STREQ(error.what(), "LFM3-Audio model not found: absent.bin");
    }
}

}  // namespace
}  // namespace sonvex
