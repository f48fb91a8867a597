/*
 * Tests loading a vocabulary from a JSON object that maps id strings to pieces, and decoding id
 * sequences into text. They cover every way creation can fail, with its error kind. They also
 * check that the text normalizer returns every input unchanged and only logs a warning when rules
 * are added.
 */
#include "SonvexAudio/Transducer/TextNormalizer.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

#include <system_error>

#include "SonvexAudio/Core/Logging/AppLogger.hpp"

#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

namespace fs = std::filesystem;

Tokenizer tokenizerOf(const std::string& json) {
    platform::ml::testing::ScratchFolder scratch;
    const fs::path file = scratch / "vocab.json";
    testing::writeFile(file, json);
    return Tokenizer(file);
}

TEST(Tokenizer, DecodesPiecesIntoTrimmedText) {
    // Keys "+7" and "-3" parse as ids 7 and −3. "7a", the empty key and the over-long number are
    // kept only in the raw vocab: 8 ids against 11 keys.
    const Tokenizer tokenizer = tokenizerOf(
        R"({"15": "\u2581the", "16": "s", "17": "\u2581cat", "+7": "seven", "-3": "minus", "7a": "no", "": "empty",
            "20": "end\n", "21": "\u2581", "22": "\t", "99999999999999999999": "big"})");
    // Each word mark becomes a space, and the leading space is trimmed away.
    EXPECT_EQ(tokenizer.decode({15, 16}), "thes");
    EXPECT_EQ(tokenizer.decode({15, 16, 17}), "thes cat");
    // An unknown id is skipped, not turned into a placeholder.
    EXPECT_EQ(tokenizer.decode({15, 404, 16}), "thes");
    EXPECT_EQ(tokenizer.decode({}), "");
    EXPECT_EQ(tokenizer.decode({404}), "");
    // A trailing newline survives, so trimming does not remove newlines.
    EXPECT_EQ(tokenizer.decode({17, 20}), "catend\n");
    // The tabs and spaces at both ends are trimmed, but the three inner spaces from the two bare
    // marks and the one in "▁cat" stay.
    EXPECT_EQ(tokenizer.decode({22, 15, 21, 21, 17, 21, 22}), "the   cat");
    EXPECT_EQ(tokenizer.piece(7), "seven");
    EXPECT_EQ(tokenizer.piece(-3), "minus");
    EXPECT_EQ(tokenizer.rawToken(15), "\u2581the");
    EXPECT_FALSE(tokenizer.piece(404));
    EXPECT_EQ(tokenizer.vocabulary().size(), 8u);
    EXPECT_EQ(tokenizer.vocab().size(), 11u);
    EXPECT_EQ(tokenizer.vocab().at("7a"), "no");
}

TEST(Tokenizer, CreationFailures) {
    platform::ml::testing::ScratchFolder scratch;
    // A missing file fails with a system error, not a TokenizerError.
    EXPECT_THROW(Tokenizer(scratch / "missing.json"), std::system_error);
    // Text that does not parse gives invalidJson; valid JSON that is not an object of string
    // values gives unexpectedFormat.
    const std::pair<const char*, TokenizerError::Kind> cases[] = {
        {"not json", TokenizerError::Kind::invalidJson},
        {"", TokenizerError::Kind::invalidJson},
        {R"(["a", "b"])", TokenizerError::Kind::unexpectedFormat},
        {R"({"1": 2})", TokenizerError::Kind::unexpectedFormat},
        {"\"text\"", TokenizerError::Kind::unexpectedFormat},
    };
    for (const auto& [json, kind] : cases) {
        SCOPED_TRACE(json);
        try {
            Tokenizer::parseVocab(json);
            ADD_FAILURE() << "accepted";
        } catch (const TokenizerError& error) {
            EXPECT_EQ(error.kind(), kind);
        }
    }
    // Two keys for one id: the one that sorts last wins.
    EXPECT_EQ(Tokenizer::idTable(Tokenizer::parseVocab(R"({"7": "a", "07": "b"})")).at(7), "a");
}

TEST(TextNormalizer, GivesEverythingBackAndWarnsForRules) {
    testing::LogCapture log;
    TextNormalizer& normalizer = TextNormalizer::shared();
    // shared() returns the same instance on every call.
    EXPECT_EQ(&normalizer, &TextNormalizer::shared());
    for (const std::string text : {"", "twenty one dollars", "\u2581x\n"}) {
        // Every normalize variant, whatever its extra arguments, returns the text unchanged.
        EXPECT_EQ(normalizer.normalize(text), text);
        EXPECT_EQ(normalizer.tnNormalize(text), text);
        EXPECT_EQ(normalizer.tnNormalizeSentence(text), text);
        EXPECT_EQ(normalizer.normalizeSentence(text), text);
        EXPECT_EQ(normalizer.normalizeSentence(text, 3), text);
        EXPECT_EQ(normalizer.normalizeSentence(text, 3, true), text);
    }
    ASRResult result;
    result.text = "one";
    result.confidence = 0.5f;
    result.tokenTimings = std::vector<TokenTiming>{};
    EXPECT_EQ(TextNormalizer().normalize(result), result);
    EXPECT_FALSE(normalizer.isNativeAvailable());
    EXPECT_FALSE(normalizer.isTnAvailable());
    EXPECT_FALSE(normalizer.version());

    normalizer.addRule("one", "1");
    TextNormalizer().addRule("two", "2");
    // addRule is ignored on both the shared and a fresh instance, each logging one warning under
    // "ITN".
    EXPECT_EQ(log.messages("ITN"),
              (std::vector<std::string>(2, "addRule ignored: NemoTextProcessing engine not linked")));
    for (const auto& record : log.records()) {
        if (record.category == "ITN") {
            EXPECT_EQ(record.type, AppLogger::systemLogType(AppLogger::Level::warning));
        }
    }
    // No rule is ever stored, so the count stays 0 and removal reports false.
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_FALSE(normalizer.removeRule("one"));
    normalizer.clearRules();
}

}  // namespace
}  // namespace sonvex
