// The Tamsel manager end to end: the built set served by a loopback registry
// into an empty models root, loaded through the hub, then from the cache and
// offline; local bundles and packages; scoring through the tiny model, whose
// logit for an option is the number of byte values it shares with the
// context.
#include "Platform/ML/MLModel.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/OtherRecognition/TamselManager.hpp"
#include "Tests/SonvexAudio/OtherRecognition/TamselTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/TamselModels/TamselModelSet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::TamselModelSet;
using platform::ml::MLComputeUnits;
using platform::ml::MLModel;

using testing::hostSoftmax;
using testing::tamselErrorText;

// Built model sets, and the bundle's folder name as the hub stores it under the cache root.
const fs::path builtSets = testing::tamselSets();
const std::string bundleName = "tamsel_fp16_options32.mlmodelc";

fs::path builtBundle() { return testing::tamselBundle(); }

// Scores the weather question and checks every field against the tiny
// model's rule.
void expectWeatherAnswer(TamselManager& manager) {
    const std::string context = "the weather today is sunny and warm";
    const std::vector<std::string> options = {"rain", "sunny and warm", "snow"};
    const TamselResult result = manager.score(context, options);
    EXPECT_EQ(result.selectedIndex, 1);
    EXPECT_EQ(result.selectedOption, "sunny and warm");
    std::vector<float> logits;
    // Expected logits come from the model set's own rule, counting byte values shared by the
    // context and each option, not from the model. The literal {4, 10, 4} then pins that rule to
    // the worked values.
    for (const auto& option : options) logits.push_back(TamselModelSet::sharedByteValues(context, option));
    EXPECT_EQ(logits, (std::vector<float>{4, 10, 4}));
    EXPECT_EQ(result.logits, logits);
    // Exact equality: the manager must compute the softmax the way hostSoftmax does, in double and
    // then narrowed. rawProbabilities, read from the model, only need to match within 1e-6.
    EXPECT_EQ(result.probabilities, hostSoftmax(logits));
    ASSERT_EQ(result.rawProbabilities.size(), 3u);
    for (std::size_t index = 0; index < 3; ++index)
        EXPECT_NEAR(result.rawProbabilities[index], result.probabilities[index], 1e-6);
    EXPECT_FALSE(result.contextWasTruncated);
    EXPECT_TRUE(result.truncatedOptionIndices.empty());
}

class TamselServedTest : public ::testing::Test {
protected:
    testing::ServedRegistry registry;
    platform::ml::testing::ScratchFolder scratch;
    testing::LogCapture log;
    // Each test starts online with XDG_DATA_HOME under the scratch folder, so the default cache
    // root is a fresh, empty path.
    testing::ScopedOfflineMode online{false};
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (scratch / "data").string()};
};

TEST_F(TamselServedTest, LoadsThroughTheHubThenFromTheCacheAndOffline) {
    registry.serveFolder(Repo::tamsel, builtSets / "served" / "tamsel");
    const fs::path root = scratch / "data" / "SonvexAudio" / "Models";
    EXPECT_EQ(TamselManager::defaultCacheDirectory(), root);
    EXPECT_FALSE(fs::exists(root));

    // std::nullopt selects the default cache root checked above. This call must download, leaving
    // the compiled bundle's coremldata.bin in the cache.
    auto manager = TamselManager::load(std::nullopt, MLComputeUnits::cpuOnly);
    EXPECT_GT(registry.fileRequests(), 0u);
    EXPECT_TRUE(fs::exists(root / "tamsel" / bundleName / "coremldata.bin"));
    EXPECT_EQ(manager->model()->configuration().computeUnits(), MLComputeUnits::cpuOnly);
    expectWeatherAnswer(*manager);

    const auto requests = registry.fileRequests();
    // The same root, loaded again, must not contact the registry; neither may the offline load
    // after it.
    auto cached = TamselManager::load(root);
    EXPECT_EQ(registry.fileRequests(), requests);
    expectWeatherAnswer(*cached);

    testing::ScopedOfflineMode offline(true);
    auto offlineManager = TamselManager::load(root);
    expectWeatherAnswer(*offlineManager);
    EXPECT_EQ(registry.fileRequests(), requests);
}

TEST_F(TamselServedTest, AModelOffTheContractFailsAndTheCacheStays) {
    registry.serveFolder(Repo::tamsel, builtSets / "misnamed" / "tamsel");
    const fs::path root = scratch / "Models";
    EXPECT_EQ(tamselErrorText([&] { (void)TamselManager::load(root); }),
              "Invalid TAMSEL model: Unexpected input names");
    // Downloaded once, kept: a model off the contract is no damaged cache.
    EXPECT_TRUE(fs::exists(root / "tamsel" / bundleName / "coremldata.bin"));
    // The refusal is not treated as a damaged cache, so no retry is logged. The second load, at
    // 342, makes no further request and fails the same way.
    EXPECT_FALSE(log.contains("First load failed: "));
    const auto requests = registry.fileRequests();
    EXPECT_EQ(tamselErrorText([&] { (void)TamselManager::load(root); }),
              "Invalid TAMSEL model: Unexpected input names");
    EXPECT_EQ(registry.fileRequests(), requests);
}

TEST(TamselScoreTest, TruncationIsReportedAndOnlyTheKeptBytesReachTheModel) {
    TamselManager manager(MLModel::load(builtBundle()));
    // The 'b' after 224 bytes of context and the 'a' after 96 bytes of option
    // are cut away, so neither counts.
    std::string context(224, 'a');
    // Worked numbers: the kept context is 224 'a's and the kept middle option is 96 'c's. "b" then
    // shares nothing (0), the cut option shares nothing (0), and "ab" shares 'a' (1), so index 2
    // wins.
    context.push_back('b');
    std::string cutOption(96, 'c');
    cutOption.push_back('a');
    const std::vector<std::string> options = {"b", cutOption, "ab"};
    const TamselResult result = manager.score(context, options);
    EXPECT_TRUE(result.contextWasTruncated);
    EXPECT_EQ(result.truncatedOptionIndices, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(result.logits, (std::vector<float>{0, 0, 1}));
    EXPECT_EQ(result.selectedIndex, 2);
    EXPECT_EQ(result.selectedOption, "ab");
}

TEST(TamselScoreTest, SeededScriptsOverTheWholeSlotRange) {
    TamselManager manager(MLModel::load(builtBundle()));
    // The fixed seed makes the twenty rounds repeat exactly. Random bytes cover all 256 values,
    // and the option counts span every slot from 2 to 32.
    std::mt19937 random(53);
    const auto text = [&](std::size_t length) {
        std::string value;
        std::uniform_int_distribution<int> byte(0, 255);
        for (std::size_t index = 0; index < length; ++index) value.push_back(static_cast<char>(byte(random)));
        return value;
    };
    for (int round = 0; round < 20; ++round) {
        std::uniform_int_distribution<std::size_t> count(2, 32);
        // Lengths run past both cuts, 224 context bytes and 96 option bytes, so some rounds
        // truncate and some do not.
        std::uniform_int_distribution<std::size_t> contextLength(1, 260);
        std::uniform_int_distribution<std::size_t> optionLength(1, 110);
        const std::string context = text(contextLength(random));
        std::vector<std::string> options(count(random));
        for (auto& option : options) option = text(optionLength(random));
        SCOPED_TRACE("round " + std::to_string(round));
        const TamselResult result = manager.score(context, options);
        std::vector<float> logits;
        std::vector<std::int64_t> truncated;
        for (std::size_t index = 0; index < options.size(); ++index) {
            logits.push_back(TamselModelSet::sharedByteValues(context, options[index]));
            if (options[index].size() > 96) truncated.push_back(static_cast<std::int64_t>(index));
        }
        EXPECT_EQ(result.logits, logits);
        EXPECT_EQ(result.probabilities, hostSoftmax(logits));
        // std::max_element returns the first of equal largest logits, so the manager must resolve
        // ties to the lowest index.
        const auto best = std::max_element(logits.begin(), logits.end()) - logits.begin();
        EXPECT_EQ(result.selectedIndex, best);
        EXPECT_EQ(result.selectedOption, options[static_cast<std::size_t>(best)]);
        EXPECT_EQ(result.contextWasTruncated, context.size() > 224);
        EXPECT_EQ(result.truncatedOptionIndices, truncated);
    }
}

TEST(TamselScoreTest, BadOutputsAreRefusedAndBadCallsLeaveTheManagerUsable) {
    const std::pair<std::string, std::string> variants[] = {
        {"NonfiniteLogits.mlmodelc", "Invalid TAMSEL output: Model outputs contain a nonfinite value"},
        {"ProbabilityAboveOne.mlmodelc", "Invalid TAMSEL output: Probabilities must be between zero and one"},
        {"PaddedMass.mlmodelc", "Invalid TAMSEL output: Padded options received probability mass"},
    };
    const std::vector<std::string> fiveOptions = {"a", "b", "c", "d", "e"};
    for (const auto& [bundle, expected] : variants) {
        SCOPED_TRACE(bundle);
        // Each variant bundle breaks one output rule, and each must be refused with its own
        // message.
        TamselManager manager(MLModel::load(builtSets / "variants" / bundle));
        EXPECT_EQ(tamselErrorText([&] { (void)manager.score("abc", fiveOptions); }), expected);
    }

    TamselManager manager(MLModel::load(builtBundle()));
    const auto before = manager.score("abc", fiveOptions);
    // The expected message is split after the hex escape because a hex escape would otherwise
    // absorb the digits "32" that follow. After this refused call, the next line checks the
    // manager still returns the result it gave before.
    EXPECT_EQ(tamselErrorText([&] { (void)manager.score("abc", {"only"}); }),
              "TAMSEL requires 2\xE2\x80\x93"
              "32 options; received 1.");
    EXPECT_EQ(manager.score("abc", fiveOptions), before);
}

TEST(TamselScoreTest, AStopRequestComesBeforeEncoding) {
    TamselManager manager(MLModel::load(builtBundle()));
    std::stop_source stop;
    stop.request_stop();
    // An empty context would be refused by the encoding: the stop is seen first.
    EXPECT_THROW((void)manager.score("", {}, stop.get_token()), platform::CancellationError);
    EXPECT_THROW((void)manager.score("abc", {"a", "b"}, stop.get_token()), platform::CancellationError);
    // Without the token the call proceeds: "a" and "b" each share one byte with "abc", and the tie
    // goes to index 0.
    EXPECT_EQ(manager.score("abc", {"a", "b"}).selectedIndex, 0);
}

}  // namespace
}  // namespace sonvex
