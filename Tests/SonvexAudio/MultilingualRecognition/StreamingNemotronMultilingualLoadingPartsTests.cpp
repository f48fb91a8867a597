/*
 * Checks three loading helpers of the multilingual recogniser on their own, without loading any
 * model. The compute-unit helper reads a named environment variable, which each case sets through
 * a scoped override. A log capture then requires exactly one line per set value. The path and
 * disable helpers are plain functions of a string, so their tests only list accepted and refused
 * inputs.
 */
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/Log/LogCapture.hpp"

namespace sonvex {
namespace {

using Manager = StreamingNemotronMultilingualAsrManager;
using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;
using testing::LogCapture;
using testing::ScopedEnvironment;

// The test both sets this variable and hands its name to computeUnits.
constexpr const char* variable = "SONVEXAUDIO_ENCODER_CU";

TEST(StreamingNemotronMultilingualLoadingParts, ComputeUnitsComeFromTheVariableInAnyCase) {
    const AppLogger logger("NemotronMultilingualStreaming");
    auto fallback = std::make_shared<MLModelConfiguration>();
    fallback->setComputeUnits(MLComputeUnits::cpuAndNeuralEngine);
    // The fallback carries this flag so that a recognised value can be told apart from it: a fresh
    // configuration comes back with the flag false.
    fallback->setAllowLowPrecisionAccumulationOnGPU(true);
    struct Case {
        std::string value;
        std::optional<MLComputeUnits> units;  // none: unknown, the fallback itself
        std::string line;
    };
    // Matching ignores case, and the log shows the value upper-cased, as "cpu_and_ne" logs
    // CPU_AND_NE. A leading space is kept, so " ALL" is unknown. The log prints the enum's number,
    // e.g. cpuAndGPU as 1.
    const std::vector<Case> cases{
        {"cpu_and_ne", MLComputeUnits::cpuAndNeuralEngine,
         "NemotronMultilingualStreaming info: SONVEXAUDIO_ENCODER_CU=CPU_AND_NE → MLComputeUnits.3"},
        {"CPU", MLComputeUnits::cpuOnly,
         "NemotronMultilingualStreaming info: SONVEXAUDIO_ENCODER_CU=CPU → MLComputeUnits.0"},
        {"Cpu_Only", MLComputeUnits::cpuOnly,
         "NemotronMultilingualStreaming info: SONVEXAUDIO_ENCODER_CU=CPU_ONLY → MLComputeUnits.0"},
        {"cpu_and_gpu", MLComputeUnits::cpuAndGPU,
         "NemotronMultilingualStreaming info: SONVEXAUDIO_ENCODER_CU=CPU_AND_GPU → MLComputeUnits.1"},
        {"all", MLComputeUnits::all,
         "NemotronMultilingualStreaming info: SONVEXAUDIO_ENCODER_CU=ALL → MLComputeUnits.2"},
        {" ALL", std::nullopt,
         "NemotronMultilingualStreaming warning: Unknown value for SONVEXAUDIO_ENCODER_CU:  ALL; ignoring"},
        {"gpu", std::nullopt,
         "NemotronMultilingualStreaming warning: Unknown value for SONVEXAUDIO_ENCODER_CU: GPU; ignoring"},
        {"", std::nullopt,
         "NemotronMultilingualStreaming warning: Unknown value for SONVEXAUDIO_ENCODER_CU: ; ignoring"},
    };
    for (const Case& c : cases) {
        const ScopedEnvironment environment(variable, c.value);
        const LogCapture log;
        const auto configuration = Manager::computeUnits(variable, fallback, logger);
        if (c.units) {
            // A recognised value yields a different object, checked by pointer, rather than the
            // fallback edited in place.
            EXPECT_NE(configuration, fallback) << c.value;
            EXPECT_EQ(configuration->computeUnits(), *c.units) << c.value;
            // A new configuration with only its compute units set.
            EXPECT_FALSE(configuration->allowLowPrecisionAccumulationOnGPU()) << c.value;
        } else {
            // An unknown or empty value returns the very fallback pointer after logging a warning.
            EXPECT_EQ(configuration, fallback) << c.value;
        }
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.value;
    }
    // Unlike the empty string, which warns, an unset variable returns the fallback silently.
    const ScopedEnvironment unset(variable, std::nullopt);
    const LogCapture log;
    EXPECT_EQ(Manager::computeUnits(variable, fallback, logger), fallback);
    EXPECT_TRUE(log.lines().empty());
}

TEST(StreamingNemotronMultilingualLoadingParts, EncoderBundleComponentIsFoundByWholeName) {
    // A path component must equal encoder.mlmodelc exactly, anywhere in the path; doubled slashes
    // do not stop the match.
    for (const char* path : {"encoder.mlmodelc/weights/weight.bin", "/x//encoder.mlmodelc", "encoder.mlmodelc"})
        EXPECT_TRUE(Manager::pathHasEncoderModelcComponent(path)) << path;
    // Longer names, a changed case, a prefix and paths with no components all fail.
    for (const char* path :
         {"encoder.mlmodelc.bak/x", "Encoder.mlmodelc", "encoder_v2.mlmodelc/model.mil", "", "/", "xencoder.mlmodelc"})
        EXPECT_FALSE(Manager::pathHasEncoderModelcComponent(path)) << path;
}

TEST(StreamingNemotronMultilingualLoadingParts, OnlyZeroFalseAndNoDisableInAnyCase) {
    // Only 0, false and no are accepted, in any letter case.
    for (const char* value : {"0", "false", "FALSE", "No", "no"})
        EXPECT_TRUE(Manager::isExplicitlyDisabled(value)) << value;
    // Unset, empty, other words, "1" and a space-padded " 0" do not disable.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"off"},
          std::optional<std::string>{"disable"}, std::optional<std::string>{" 0"}, std::optional<std::string>{"1"}})
        EXPECT_FALSE(Manager::isExplicitlyDisabled(value)) << value.value_or("(unset)");
}

}  // namespace
}  // namespace sonvex
