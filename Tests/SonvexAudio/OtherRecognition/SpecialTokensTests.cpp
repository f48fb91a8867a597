/*
 * Checks findSpecialTokens and removingSpecialTokens together on one table of texts, each with the
 * markers expected and the text left once they are removed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SonvexAudio/OtherRecognition/SpecialTokens.hpp"

namespace sonvex {
namespace {

// Each token is a byte offset, a byte length and a name. "<|NEUTRAL|>" starts at 6 and takes 11
// bytes. "<|日本|>" takes 10 bytes, because each of its two characters takes three UTF-8 bytes. An
// unclosed "<|" stays as text, and NUL and 0xff bytes are ordinary name bytes.
TEST(SpecialTokens, FindsAndRemovesMarkersLeftToRight) {
    struct Case {
        std::string text;
        std::vector<SpecialToken> tokens;
        std::string removed;
    };
    const std::vector<Case> cases{
        {"<|en|>hi", {{0, 6, "en"}}, "hi"},
        {"<|en|><|NEUTRAL|><|Speech|>hello", {{0, 6, "en"}, {6, 11, "NEUTRAL"}, {17, 10, "Speech"}}, "hello"},
        {"a <|BGM|> b", {{2, 7, "BGM"}}, "a  b"},
        {"<||>", {{0, 4, ""}}, ""},
        // The name cannot hold "|": the first "|" after the opening marks must close.
        {"<|a|b|>", {}, "<|a|b|>"},
        {"<|<|x|>", {{2, 5, "x"}}, "<|"},
        {"<|a\nb|>c", {{0, 7, "a\nb"}}, "c"},
        {"x<|en", {}, "x<|en"},
        {"<|en|", {}, "<|en|"},
        {"<|en|> <|", {{0, 6, "en"}}, " <|"},
        {"<|", {}, "<|"},
        {"", {}, ""},
        {"|><|ja|>|>", {{2, 6, "ja"}}, "|>|>"},
        {"<|日本|>語 é", {{0, 10, "日本"}}, "語 é"},
        {std::string("<|\0\xff|>\xc3", 7), {{0, 6, std::string("\0\xff", 2)}}, "\xc3"},
    };
    // Both functions run on the same input; the text is streamed after each check so a failure
    // shows the case.
    for (const auto& [text, tokens, removed] : cases) {
        EXPECT_EQ(findSpecialTokens(text), tokens) << text;
        EXPECT_EQ(removingSpecialTokens(text), removed) << text;
    }
}

}  // namespace
}  // namespace sonvex
