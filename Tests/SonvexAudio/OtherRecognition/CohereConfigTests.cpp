/*
 * Checks the Cohere configuration's language table and the error type's wording. It covers
 * exact-match code parsing, prompt sequences carrying the language token at positions 4 and 5, the
 * languages written without spaces, and the prefix each error kind puts before its message.
 */
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "SonvexAudio/OtherRecognition/CohereAsrConfig.hpp"
#include "SonvexAudio/OtherRecognition/CohereAsrError.hpp"

namespace sonvex {
namespace {

using CohereAsrConfig::Language;

TEST(CohereAsrConfig, LanguagesReadTheirExactCodeAndPromptTheirToken) {
    EXPECT_EQ(CohereAsrConfig::languageFromRaw("en"), Language::english);
    // Codes match exactly: a different case, a regional suffix or the empty string gives no
    // language.
    EXPECT_EQ(CohereAsrConfig::languageFromRaw("EN"), std::nullopt);
    EXPECT_EQ(CohereAsrConfig::languageFromRaw("en-US"), std::nullopt);
    EXPECT_EQ(CohereAsrConfig::languageFromRaw(""), std::nullopt);

    const std::array<std::int32_t, 10> french{13764, 7, 4, 16, 69, 69, 5, 9, 11, 13};
    EXPECT_EQ(CohereAsrConfig::promptSequence(Language::french), french);

    int withoutSpaces = 0;
    for (const Language language : CohereAsrConfig::allCases) {
        // Every language's raw code reads back to that same language.
        EXPECT_EQ(CohereAsrConfig::languageFromRaw(CohereAsrConfig::rawValue(language)), language);
        const auto prompt = CohereAsrConfig::promptSequence(language);
        EXPECT_EQ(prompt[4], CohereAsrConfig::tokenId(language));
        EXPECT_EQ(prompt[5], CohereAsrConfig::tokenId(language));
        if (CohereAsrConfig::writesWithoutSpaces(language)) ++withoutSpaces;
    }
    // Exactly two languages write without spaces, Japanese and Chinese; Korean is not one of them.
    EXPECT_EQ(withoutSpaces, 2);
    EXPECT_TRUE(CohereAsrConfig::writesWithoutSpaces(Language::japanese));
    EXPECT_TRUE(CohereAsrConfig::writesWithoutSpaces(Language::chinese));
    EXPECT_FALSE(CohereAsrConfig::writesWithoutSpaces(Language::korean));
    EXPECT_EQ(CohereAsrConfig::englishName(Language::korean), "Korean");
    EXPECT_EQ(CohereAsrConfig::tokenId(Language::spanish), 169);
    EXPECT_EQ(CohereAsrConfig::allCases.back(), Language::korean);
}

TEST(CohereAsrError, DescriptionIsPrefixAndMessage) {
    // Each factory puts its kind's prefix before the message, and what() and errorDescription()
    // return the same text.
    const std::array<std::pair<CohereAsrError, std::string>, 5> cases{{
        {CohereAsrError::modelNotFound("m"), "Model not found: m"},
        {CohereAsrError::encodingFailed("e"), "Encoding failed: e"},
        {CohereAsrError::decodingFailed("d"), "Decoding failed: d"},
        {CohereAsrError::invalidInput("Audio too short to extract mel features"),
         "Invalid input: Audio too short to extract mel features"},
        {CohereAsrError::generationFailed("g"), "Generation failed: g"},
    }};
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(std::string(error.what()), text);
        EXPECT_EQ(error.errorDescription(), text);
    }
}

}  // namespace
}  // namespace sonvex
