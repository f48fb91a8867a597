/*
 * Checks a recogniser built without models: the built-in defaults it starts with, that it holds a
 * given configuration by pointer, how language and prompt id set the prompt and what they log, the
 * 32-bit limit on prompt ids, and the zeroed states resetStates builds. Each test constructs its
 * own manager, most passing nullptr, so the default-configuration path runs.
 */
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Tests/Support/Log/LogCapture.hpp"

namespace sonvex {
namespace {

using platform::ml::MLComputeUnits;
using platform::ml::MLModelConfiguration;
using testing::LogCapture;

// Category whose messages the log checks read.
constexpr const char* category = "NemotronMultilingualStreaming";

TEST(StreamingNemotronMultilingualControls, NewRecogniserHoldsTheBuiltInDefaultsAndLogsNothing) {
    const LogCapture log;
    // nullptr makes the recogniser build its own default configuration, checked below.
    const StreamingNemotronMultilingualAsrManager manager(nullptr);

    EXPECT_EQ(manager.config(), NemotronMultilingualStreamingConfig{});
    // 101 is the built-in default prompt, 13087 the built-in last token and 8 the built-in
    // batched-joint window; adopting models replaces them.
    EXPECT_EQ(manager.promptId(), 101);
    const auto view = manager.inspect();
    EXPECT_EQ(view.lastToken, 13087);
    EXPECT_EQ(view.jointNoEncProjBatchedK, 8);
    // No model or state exists until models are loaded or resetStates runs.
    EXPECT_FALSE(view.encoder || view.decoder || view.tokenizer || view.hState || view.cacheChannel);
    EXPECT_FALSE(manager.appendTerminalPunctuation());
    EXPECT_FALSE(manager.forcedPrefixEnabled());
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
    EXPECT_EQ(manager.lastDecodeStats(), (StreamingNemotronMultilingualAsrManager::DecodeStats{0, std::nullopt, 0}));
    for (const std::int64_t counter :
         {manager.chunkCount(), manager.vadSkipCount(), manager.specWindowsTotal(), manager.specWindowsAllBlank(),
          manager.specWindowsHitNonBlank(), manager.detectedBlankSpanCount(), manager.blankRescueCount()})
        EXPECT_EQ(counter, 0);
    EXPECT_EQ(manager.prepNanos() + manager.encNanos() + manager.decNanos(), 0u);
    EXPECT_EQ(manager.mlConfiguration()->computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager.mlConfiguration()->allowLowPrecisionAccumulationOnGPU());
    // Construction writes no line under the category.
    EXPECT_TRUE(log.messages(category).empty());

    StreamingNemotronMultilingualAsrManager switched(nullptr);
    switched.setAppendTerminalPunctuation(true);
    EXPECT_TRUE(switched.appendTerminalPunctuation());
}

TEST(StreamingNemotronMultilingualControls, AGivenConfigurationIsKeptItselfNotCopied) {
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->setComputeUnits(MLComputeUnits::cpuOnly);
    const StreamingNemotronMultilingualAsrManager manager(configuration);
    EXPECT_EQ(manager.mlConfiguration(), configuration);
    // A change made to the caller's object after construction shows through the recogniser, so it
    // holds that same object.
    configuration->setComputeUnits(MLComputeUnits::all);
    EXPECT_EQ(manager.mlConfiguration()->computeUnits(), MLComputeUnits::all);
}

TEST(StreamingNemotronMultilingualControls, LanguageAndPromptIdSetThePromptWithoutModels) {
    const LogCapture log;
    StreamingNemotronMultilingualAsrManager manager(nullptr);

    // setPromptId overrides the prompt directly and logs nothing, as the expected log below shows.
    manager.setPromptId(7);
    EXPECT_EQ(manager.promptId(), 7);
    manager.setLanguage("de");  // not in the built-in table: the default prompt
    EXPECT_EQ(manager.promptId(), 101);
    EXPECT_EQ(manager.inspect().currentLanguageCode, "de");
    // Negative ids are taken as given.
    manager.setPromptId(-3);
    EXPECT_EQ(manager.promptId(), -3);
    EXPECT_EQ(manager.inspect().currentLanguageCode, "de");  // a prompt id leaves the code alone

    // The forced prefix without a tokenizer or decoder logs its switch and
    // seeds nothing; a language of none logs "auto" and seeds nothing either.
    manager.setForcedPrefix(true);
    EXPECT_TRUE(manager.forcedPrefixEnabled());
    // nullopt clears the code and gives the default prompt; the log calls it "auto".
    manager.setLanguage(std::nullopt);
    EXPECT_EQ(manager.inspect().currentLanguageCode, std::nullopt);
    EXPECT_EQ(manager.promptId(), 101);
    manager.setForcedPrefix(false);
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);
    // Only setLanguage and setForcedPrefix write lines; the two setPromptId calls add none.
    EXPECT_EQ(log.messages(category), (std::vector<std::string>{
                                          "Prompt id set to 101 for language de",
                                          "Forced prefix enabled",
                                          "Prompt id set to 101 for language auto",
                                          "Forced prefix disabled",
                                      }));
}

TEST(StreamingNemotronMultilingualControls, APromptIdBeyond32BitsIsLoggedAndRefused) {
    StreamingNemotronMultilingualAsrManager manager(nullptr);
    manager.setPromptId(12);
    // One past the int32 maximum, one below its minimum, and 2^40; each one is refused and the
    // earlier 12 is kept.
    for (const std::int64_t id : {std::int64_t{1} << 31, -(std::int64_t{1} << 31) - 1, std::int64_t{1} << 40}) {
        const LogCapture log;
        manager.setPromptId(id);
        EXPECT_EQ(manager.promptId(), 12) << id;
        std::string expected(category);
        // The line reads "<category> error: …" with the refused id and the id kept.
        expected.append(" error: Prompt id ").append(std::to_string(id)).append(" does not fit in 32 bits; keeping 12");
        EXPECT_EQ(log.lines("error"), std::vector<std::string>{expected});
    }
    // (2^31) >> 1 is 2^30 = 1073741824, inside int32, so it is accepted.
    manager.setPromptId(std::int64_t{1} << 31 >> 1);
    EXPECT_EQ(manager.promptId(), std::int64_t{1} << 30);
}

TEST(StreamingNemotronMultilingualControls, ResetStatesMakesZeroStatesWithACacheLengthOfOne) {
    StreamingNemotronMultilingualAsrManager manager(nullptr);
    // Without models, resetStates still allocates every stream state with the built-in shapes.
    manager.resetStates();
    const auto view = manager.inspect();
    ASSERT_TRUE(view.cacheChannel && view.cacheTime && view.cacheLen && view.hState && view.cState);
    EXPECT_EQ(view.cacheChannel->shape(), (std::vector<std::int64_t>{1, 24, 56, 1024}));
    EXPECT_EQ(view.cacheTime->shape(), (std::vector<std::int64_t>{1, 24, 1024, 8}));
    EXPECT_EQ(view.cacheLen->dataType(), platform::ml::MLMultiArrayDataType::int32);
    // The cache length starts at 1, not 0, and is stored as int32.
    EXPECT_EQ(view.cacheLen->value(0), 1);
    EXPECT_EQ(view.hState->shape(), (std::vector<std::int64_t>{2, 1, 640}));
    for (const auto& state : {view.hState, view.cState})
        for (std::int64_t i = 0; i < state->count(); ++i) ASSERT_EQ(state->value(i), 0);
    // No encoder state is made without a stateful encoder.
    EXPECT_EQ(view.encoderState, nullptr);
    // The last token returns to the built-in 13087.
    EXPECT_EQ(view.lastToken, 13087);
}

}  // namespace
}  // namespace sonvex
