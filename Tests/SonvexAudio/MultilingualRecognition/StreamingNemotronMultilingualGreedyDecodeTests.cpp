#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"

namespace sonvex {
namespace {

using Manager = StreamingNemotronMultilingualAsrManager;
using Path = Manager::DecodePath;
using testing::ScopedEnvironment;

TEST(StreamingNemotronMultilingualGreedyDecode, PathChoiceFollowsThePreferenceOrderWithAndWithoutABias) {
    struct Row {
        const char* name;
        bool noEncProj, argmax, decoderJoint, barePair;
        std::optional<Path> plain, biased;  // none: no path
    };
    const std::vector<Row> rows{
        {"projection model with a projection", true, true, true, true, Path::b3b1, Path::b3b1},
        {"projection model alone", true, false, false, false, Path::b3b1, Path::b3b1},
        {"every fused model", false, true, true, true, Path::b2, Path::b1},
        {"argmax and bare pair", false, true, false, true, Path::b2, Path::bare},
        {"argmax alone", false, true, false, false, Path::b2, Path::b2},
        {"decoder_joint and bare pair", false, false, true, true, Path::b1, Path::b1},
        {"bare pair alone", false, false, false, true, Path::bare, Path::bare},
        {"nothing", false, false, false, false, std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        for (const bool bias : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (bias ? ", biased" : ""));
            const Manager::DecodePathModels models{row.noEncProj, row.argmax, row.decoderJoint, row.barePair, bias};
            const auto expected = bias ? row.biased : row.plain;
            if (expected) {
                EXPECT_EQ(Manager::chooseDecodePath(models), *expected);
            } else {
                try {
                    Manager::chooseDecodePath(models);
                    ADD_FAILURE() << "a path was chosen";
                } catch (const ASRError& error) {
                    EXPECT_STREQ(error.what(),
                                 "ASR processing failed: No decode path: need a fused decoder_joint (B1/B3/B2) or "
                                 "bare decoder+joint");
                }
            }
        }
    }
}

TEST(StreamingNemotronMultilingualGreedyDecode, TokenPreallocationSwitchIsThePresenceOfTheVariable) {
    constexpr const char* name = "SONVEXAUDIO_DISABLE_TOKEN_PREALLOC";
    {
        ScopedEnvironment unset(name, std::nullopt);
        EXPECT_FALSE(Manager::tokenPreallocationDisabled());
    }
    for (const char* value : {"", "0", "1", "false"}) {
        ScopedEnvironment set(name, value);
        EXPECT_TRUE(Manager::tokenPreallocationDisabled()) << "'" << value << "'";
    }
    // Read afresh: removing it takes effect at once.
    ScopedEnvironment unset(name, std::nullopt);
    EXPECT_FALSE(Manager::tokenPreallocationDisabled());
}

}  // namespace
}  // namespace sonvex
