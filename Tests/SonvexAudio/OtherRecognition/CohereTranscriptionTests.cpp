#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SonvexAudio/OtherRecognition/CohereAsrError.hpp"
#include "SonvexAudio/OtherRecognition/CoherePipeline.hpp"
#include "Tests/SonvexAudio/OtherRecognition/CohereTestSupport.hpp"
#include "Tests/Support/Log/LogCapture.hpp"

namespace sonvex {
namespace {

using CohereAsrConfig::Language;
using namespace cohere_test;

TEST(CohereTranscription, ReadsBackRandomEnglishScripts) {
    auto pipeline = makePipeline();
    const auto& models = builtModels();
    korvane::test::ToneScriptOptions options;
    options.maxTokens = 22;
    options.maxSamples = CohereAsrConfig::maxSamples;
    options.maxPause = 3.0;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        const auto spoken = cleanScript(seed, options);
        const auto start = std::chrono::steady_clock::now();
        const auto result = pipeline->transcribe(spoken.script.utterance.samples, models, Language::english, std::nullopt, 1.0f, 0);
        std::printf("%s: %.2f s (enc %.2f dec %.2f)\n", spoken.script.description().c_str(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), result.encoderSeconds, result.decoderSeconds);
        EXPECT_EQ(result.tokenIds, spoken.ids) << spoken.script.description();
        EXPECT_EQ(result.cappedWindows, 0);
        EXPECT_EQ(result.text, CoherePipeline::detokenize(spoken.ids, models.vocabulary));
    }
}

}  // namespace
}  // namespace sonvex
