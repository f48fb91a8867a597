// The ARPA bigram model on small hand-written files, and the CTC greedy and
// beam-search decoders on hand-made log-probabilities.
#include "SonvexAudio/Vocabulary/ARPALanguageModel.hpp"
#include "SonvexAudio/Vocabulary/CtcDecoding.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::makeArray;
using platform::ml::testing::makePaddedArray;
constexpr float infinity = std::numeric_limits<float>::infinity();

const std::string exampleFile =
    "\\data\\\nngram 1=2\nngram 2=1\n\n\\1-grams:\n-1.0\tthe\t-0.5\n-2.0\tcat\n\\2-grams:\n-0.3\tthe\tcat\n\\end\\\n";

class ARPALanguageModelTest : public ::testing::Test {
protected:
    fs::path write(const std::string& text) {
        const fs::path path = scratch / ("model" + std::to_string(++files_) + ".arpa");
        testing::writeFile(path, text);
        return path;
    }

    platform::ml::testing::ScratchFolder scratch;
    testing::LogCapture log;

private:
    int files_ = 0;
};

TEST_F(ARPALanguageModelTest, LoadsTheExampleInNaturalLogarithmsAndScoresIt) {
    const auto model = ARPALanguageModel::load(write(exampleFile));
    ASSERT_EQ(model.unigrams.size(), 2u);
    EXPECT_FLOAT_EQ(model.unigrams.at("the").logProb, -2.3025851f);
    EXPECT_FLOAT_EQ(model.unigrams.at("the").backoff, -1.1512926f);
    EXPECT_FLOAT_EQ(model.unigrams.at("cat").logProb, -4.6051702f);
    EXPECT_EQ(model.unigrams.at("cat").backoff, 0.0f);
    ASSERT_EQ(model.bigrams.size(), 1u);
    EXPECT_FLOAT_EQ(model.bigrams.at("the").at("cat").logProb, -0.6907756f);
    EXPECT_EQ(model.bigrams.at("the").at("cat").backoff, 0.0f);

    // A bigram without back-off; back-off plus unigram; an unknown word.
    EXPECT_FLOAT_EQ(model.score("cat", "the"), -0.6907756f);
    EXPECT_FLOAT_EQ(model.score("the", "cat"), -2.3025851f);
    EXPECT_FLOAT_EQ(model.score("dog", "the"), -24.177292f);
    EXPECT_FLOAT_EQ(model.score("the"), -2.3025851f);
    EXPECT_FLOAT_EQ(model.score("dog", "unknown"), ARPALanguageModel::unkLogProb);
    EXPECT_TRUE(log.messages("ARPALanguageModel").empty());
}

TEST_F(ARPALanguageModelTest, LinesAreReadAsTheFormatSays) {
    const auto example = ARPALanguageModel::load(write(exampleFile));
    const auto withoutEnd = exampleFile.substr(0, exampleFile.find("\\end\\"));
    std::string windows;
    for (const char c : exampleFile) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
    struct Case {
        const char* name;
        std::string text;
        std::size_t unigrams;
        std::size_t bigrams;
    };
    const std::vector<Case> cases = {
        {"Windows line endings", windows, 2, 1},
        {"no \\end\\", withoutEnd, 2, 1},
        // Nothing after "\end\" is read, not even bytes that are not UTF-8.
        {"lines after \\end\\", exampleFile + "-1.0\tdog\n\xff\xfe\n", 2, 1},
        {"a space between the bigram's words", "\\2-grams:\n-0.3\tthe cat\n", 0, 0},
        {"data before any section, in a higher order, too few fields",
         "-1.0\tdog\n\\1-grams:\n-1.0\n\\3-grams:\n-1.0\ta\tb\tc\n\\2-grams:\n-1.0\tthe\n", 0, 0},
        {"surrounding white space and blank lines", "  \\1-grams:  \n\n\t-1.0\tthe\t-0.5 \n", 1, 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto model = ARPALanguageModel::load(write(test.text));
        EXPECT_EQ(model.unigrams.size(), test.unigrams);
        EXPECT_EQ(model.bigrams.size(), test.bigrams);
        if (test.unigrams == 2) {
            EXPECT_EQ(model.unigrams, example.unigrams);
            EXPECT_EQ(model.bigrams, example.bigrams);
        }
    }
    EXPECT_TRUE(log.messages("ARPALanguageModel").empty());

    // A back-off that is not a number counts as none; a later entry replaces
    // an earlier one.
    const auto replaced = ARPALanguageModel::load(write("\\1-grams:\n-1.0\tthe\tx\n-3.0\tcat\t-1\n-2.0\tcat\n"));
    EXPECT_EQ(replaced.unigrams.at("the").backoff, 0.0f);
    EXPECT_FLOAT_EQ(replaced.unigrams.at("cat").logProb, -4.6051702f);
    EXPECT_EQ(replaced.unigrams.at("cat").backoff, 0.0f);
}

TEST_F(ARPALanguageModelTest, MalformedNumbersAreSkippedWithAWarning) {
    const auto model = ARPALanguageModel::load(write("\\1-grams:\nabc\tword\n-1.0 \tspaced\n 1e\tx\n-1.0\tkept\n"));
    EXPECT_EQ(model.unigrams.size(), 1u);
    EXPECT_TRUE(model.unigrams.contains("kept"));
    // Lines are trimmed before they are split and logged.
    EXPECT_EQ(log.messages("ARPALanguageModel"),
              (std::vector<std::string>{"Skipping malformed ARPA line: abc\tword",
                                        "Skipping malformed ARPA line: -1.0 \tspaced",
                                        "Skipping malformed ARPA line: 1e\tx"}));
}

TEST_F(ARPALanguageModelTest, AHugeMalformedLineIsQuotedByItsFirst200Bytes) {
    // 199 bytes, then a two-byte character across the limit, then 5 MB; and
    // a line of exactly 200 bytes, quoted whole.
    const std::string head = "abc\t" + std::string(195, 'w');
    const std::string exact = "abc\t" + std::string(196, 'w');
    ARPALanguageModel::load(
        write("\\1-grams:\n" + head + "\u00e9" + std::string(5'000'000, 'x') + "\n" + exact + "\n-1.0\tkept\n"));
    EXPECT_EQ(log.messages("ARPALanguageModel"),
              (std::vector<std::string>{"Skipping malformed ARPA line: " + head + "\u2026",
                                        "Skipping malformed ARPA line: " + exact}));
}

TEST_F(ARPALanguageModelTest, RefusesFilesItCannotOpenAndTextThatIsNotUtf8) {
    const auto expectError = [](const fs::path& path, ARPAError::Kind kind, const std::string& message) {
        try {
            ARPALanguageModel::load(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const ARPAError& error) {
            EXPECT_EQ(error.kind(), kind);
            EXPECT_EQ(std::string(error.what()), message);
        }
    };
    const fs::path missing = scratch / "missing.arpa";
    expectError(missing, ARPAError::Kind::cannotOpen, "Cannot open ARPA file: " + missing.string());
    expectError(scratch.path(), ARPAError::Kind::cannotOpen, "Cannot open ARPA file: " + scratch.path().string());
    // A damaged file would otherwise load as a shorter model.
    const fs::path damaged = write("\\1-grams:\n-1.0\tthe\n\n-2.0\tca\xc3\x28t\n-2.0\tdog\n");
    expectError(damaged, ARPAError::Kind::invalidText, "Invalid UTF-8 in ARPA file: " + damaged.string() + ", line 4");
}

TEST_F(ARPALanguageModelTest, LinesMayCrossTheReadBlocks) {
    // About 150 kB: lines straddle the 64 KiB reads.
    std::string text = "\\1-grams:\r\n";
    for (int index = 0; index < 6000; ++index) text += "-1.5\tword" + std::to_string(index) + "\t-0.25\r\n";
    text += "-1.0\tlast";  // no line break at the end
    const auto model = ARPALanguageModel::load(write(text));
    ASSERT_EQ(model.unigrams.size(), 6001u);
    for (const int index : {0, 2900, 2901, 5999}) {
        const auto& entry = model.unigrams.at("word" + std::to_string(index));
        EXPECT_FLOAT_EQ(entry.logProb, -1.5f * ARPALanguageModel::log10ToNat);
        EXPECT_FLOAT_EQ(entry.backoff, -0.25f * ARPALanguageModel::log10ToNat);
    }
    EXPECT_FLOAT_EQ(model.unigrams.at("last").logProb, -ARPALanguageModel::log10ToNat);
}

TEST(CtcDecodingTest, TokenIdsBecomeText) {
    const TokenVocabulary vocabulary = {{0, "\u2581hel"}, {1, "lo"}, {2, "\u2581world"}};
    EXPECT_EQ(decodeCtcTokenIds(std::vector<int>{0, 1, 7, 2}, vocabulary), "hello world");
    EXPECT_EQ(decodeCtcTokenIds(std::vector<int>{}, vocabulary), "");
    EXPECT_EQ(logAddExp(-infinity, -1.0f), -1.0f);
    EXPECT_EQ(logAddExp(-2.0f, -infinity), -2.0f);
    EXPECT_FLOAT_EQ(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f));
}

TEST(CtcDecodingTest, GreedyCollapsesRepeatsUnlessABlankSeparatesThem) {
    const TokenVocabulary vocabulary = {{0, "a"}, {1, "b"}};
    // Best columns a, a, blank, a, b, b (blank = 2).
    const std::vector<std::vector<float>> rows = {{-0.1f, -3.0f, -2.0f}, {-0.2f, -3.0f, -2.0f}, {-2.0f, -3.0f, -0.1f},
                                                  {-0.1f, -3.0f, -2.0f}, {-3.0f, -0.1f, -2.0f}, {-3.0f, -0.1f, -2.0f}};
    EXPECT_EQ(ctcGreedyDecode(rows, vocabulary, 2), "aab");
    // A frame without values changes nothing; ties go to the first column.
    EXPECT_EQ(ctcGreedyDecode({{-0.1f, -3.0f, -2.0f}, {}, {-0.1f, -0.1f, -2.0f}}, vocabulary, 2), "a");
    EXPECT_EQ(ctcGreedyDecode({}, vocabulary, 2), "");
}

TEST(CtcDecodingTest, ArraysAreReadThroughTheirShapeStridesAndElementType) {
    const TokenVocabulary vocabulary = {{0, "a"}, {1, "b"}};
    const std::vector<float> values = {-0.1f, -3.0f, -2.0f, -2.0f, -3.0f, -0.1f, -3.0f, -0.1f, -2.0f};
    const std::string expected = "ab";
    EXPECT_EQ(ctcGreedyDecode(*makeArray({1, 3, 3}, values), vocabulary, 2), expected);
    EXPECT_EQ(ctcGreedyDecode(*makePaddedArray({1, 3, 3}, values, 5), vocabulary, 2), expected);
    EXPECT_EQ(ctcGreedyDecode(*makeArray({1, 3, 3}, values, MLMultiArrayDataType::float16), vocabulary, 2), expected);
    EXPECT_EQ(ctcBeamSearch(*makePaddedArray({1, 3, 3}, values, 4), vocabulary, nullptr, 4, 0.0f, 0.0f, 2, 3),
              expected);
    // A fourth dimension is read at index 0: each value sits beside a decoy.
    std::vector<float> withDecoys;
    for (const float value : values) withDecoys.insert(withDecoys.end(), {value, -value});
    EXPECT_EQ(ctcGreedyDecode(*makeArray({1, 3, 3, 2}, withDecoys), vocabulary, 2), expected);
    EXPECT_EQ(ctcGreedyDecode(*makeArray({1, 0, 3}, {}), vocabulary, 2), "");

    EXPECT_THROW(ctcGreedyDecode(*makeArray({3, 3}, values), vocabulary, 2), CtcDecodingError);
    EXPECT_THROW(ctcBeamSearch(*makeArray({3, 3}, values), vocabulary, nullptr, 4, 0.0f, 0.0f, 2, 3), CtcDecodingError);
    for (const auto type : {MLMultiArrayDataType::float64, MLMultiArrayDataType::int32}) {
        try {
            ctcGreedyDecode(*makeArray({1, 3, 3}, values, type), vocabulary, 2);
            ADD_FAILURE() << "no error";
        } catch (const CtcDecodingError& error) {
            EXPECT_EQ(error.kind(), CtcDecodingError::Kind::unsupportedElementType);
        }
    }
}

TEST(CtcDecodingTest, BeamSearchTheTwoFrameExample) {
    const TokenVocabulary vocabulary = {{1, "x"}};
    const std::vector<std::vector<float>> rows = {{-0.1f, -2.3f}, {-2.3f, -0.1f}};
    EXPECT_EQ(ctcBeamSearch(rows, vocabulary, nullptr, 2, 0.0f, 0.0f, 0, 1), "x");
    const auto beams = ctcBeamSearchBeams(rows, vocabulary, nullptr, 2, 0.0f, 0.0f, 0, 1);
    ASSERT_EQ(beams.size(), 2u);
    // [x] gathers -0.2 from the empty prefix and -2.4 from its own repeat.
    EXPECT_EQ(beams[0].prefix, std::vector<int>{1});
    EXPECT_FLOAT_EQ(beams[0].pNonBlank, logAddExp(-0.2f, -2.4f));
    EXPECT_FLOAT_EQ(beams[0].pBlank, -4.6f);
    EXPECT_TRUE(beams[1].prefix.empty());
    EXPECT_FLOAT_EQ(beams[1].pBlank, -2.4f);

    // Nothing to search, or nothing allowed: the empty text.
    for (const auto& [width, candidates] : {std::pair{0, 1}, std::pair{2, 0}, std::pair{-1, 1}, std::pair{2, -3}})
        EXPECT_EQ(ctcBeamSearch(rows, vocabulary, nullptr, width, 0.0f, 0.0f, 0, candidates), "");
    EXPECT_EQ(ctcBeamSearch({}, vocabulary, nullptr, 2, 0.0f, 0.0f, 0, 1), "");
    EXPECT_EQ(ctcBeamSearch({{}, {-0.1f}}, vocabulary, nullptr, 2, 0.0f, 0.0f, 0, 1), "");
}

TEST(CtcDecodingTest, BeamSearchPrefixesBlanksAndShortRows) {
    const TokenVocabulary vocabulary = {{0, "a"}, {2, "b"}};
    // a, blank, a: the repeat separated by a blank and the collapsed repeat
    // are different hypotheses.
    const std::vector<std::vector<float>> aBlankA = {
        {-0.1f, -2.3f, -5.0f}, {-2.3f, -0.1f, -5.0f}, {-0.1f, -2.3f, -5.0f}};
    const auto beams = ctcBeamSearchBeams(aBlankA, vocabulary, nullptr, 10, 0.0f, 0.0f, 1, 2);
    const auto holds = [&](const std::vector<int>& prefix) {
        return std::any_of(beams.begin(), beams.end(), [&](const CtcBeam& beam) { return beam.prefix == prefix; });
    };
    EXPECT_TRUE(holds({0, 0}));
    EXPECT_TRUE(holds({0}));
    EXPECT_EQ(beams.front().prefix, (std::vector<int>{0, 0}));

    // A blank outside the rows is impossible: every prefix grows or repeats,
    // and the empty one keeps no probability.
    for (const auto& beam : ctcBeamSearchBeams(aBlankA, vocabulary, nullptr, 10, 0.0f, 0.0f, 7, 3)) {
        EXPECT_EQ(beam.pBlank, -infinity);
        if (beam.prefix.empty()) {
            EXPECT_EQ(beam.total(), -infinity);
        }
    }

    // The second row lacks the blank and b: they are impossible there, not
    // read past the row.
    const std::vector<std::vector<float>> shortRow = {{-0.1f, -2.3f, -3.0f}, {-0.2f}};
    const auto fromShort = ctcBeamSearchBeams(shortRow, vocabulary, nullptr, 10, 0.0f, 0.0f, 1, 2);
    ASSERT_FALSE(fromShort.empty());
    EXPECT_EQ(fromShort.front().prefix, std::vector<int>{0});
    for (const auto& beam : fromShort) EXPECT_EQ(beam.pBlank, -infinity);
}

TEST(CtcDecodingTest, TheLanguageModelScoresEachWordOnceTheLastAtTheEnd) {
    platform::ml::testing::ScratchFolder scratch;
    testing::writeFile(scratch / "lm.arpa",
                       "\\1-grams:\n-1.0\tthe\t-0.5\n-2.0\tcat\n-2.0\tcap\n\\2-grams:\n"
                       "-0.3\tthe\tcat\n\\end\\\n");
    const auto lm = ARPALanguageModel::load(scratch / "lm.arpa");
    const TokenVocabulary vocabulary = {{0, "\u2581the"}, {1, "\u2581cat"}, {2, "\u2581cap"}};
    // "the", a blank, then "cap" sounds a little likelier than "cat".
    const std::vector<std::vector<float>> rows = {
        {-0.01f, -9.0f, -9.0f, -5.0f}, {-9.0f, -9.0f, -9.0f, -0.01f}, {-9.0f, -0.9f, -0.5f, -5.0f}};
    EXPECT_EQ(ctcBeamSearch(rows, vocabulary, nullptr, 8, 1.0f, 0.5f, 3, 3), "the cap");
    // Only the last step scores the last word; the bigram decides.
    EXPECT_EQ(ctcBeamSearch(rows, vocabulary, &lm, 8, 1.0f, 0.5f, 3, 3), "the cat");

    const auto beams = ctcBeamSearchBeams(rows, vocabulary, &lm, 8, 1.0f, 0.5f, 3, 3);
    ASSERT_FALSE(beams.empty());
    EXPECT_EQ(beams.front().prefix, (std::vector<int>{0, 1}));
    // "the" when "cat" begins (the first word-start piece added nothing),
    // then "cat" after "the" at the end: two words, two bonuses.
    EXPECT_FLOAT_EQ(beams.front().lmScore, (lm.score("the") + 0.5f) + (lm.score("cat", "the") + 0.5f));
    EXPECT_EQ(beams.front().prevWord, "the");
    EXPECT_EQ(beams.front().wordPieces, std::vector<std::string>{"cat"});
    // A weight of 0 leaves the bonuses alone.
    const auto unweighted = ctcBeamSearchBeams(rows, vocabulary, &lm, 8, 0.0f, 0.5f, 3, 3);
    for (const auto& beam : unweighted)
        if (beam.prefix == std::vector<int>{0, 2}) {
            EXPECT_FLOAT_EQ(beam.lmScore, 1.0f);
        }
}

}  // namespace
}  // namespace sonvex
