// Vocabulary files in both formats, the clean-up of term texts, the format
// detection, and loading with CTC token ids against the served CTC set.
#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"
#include "SonvexAudio/Vocabulary/CustomVocabularyContext.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <system_error>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using testing::LogCapture;
using testing::writeFile;

// Each test gets its own scratch folder and a capture of log messages. file() writes the bytes
// under that folder, so the loaders read a real path.
class CustomVocabularyTest : public ::testing::Test {
protected:
    // The detection test calls this with the same name "v" for every case and expects each case's
    // own terms back, so what the later load reads is the bytes given here.
    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path path = scratch / name;
        writeFile(path, bytes);
        return path;
    }

    // The CTC fixture also points XDG_DATA_HOME into this folder, which is why the folder must
    // exist before that fixture's own members are built.
    platform::ml::testing::ScratchFolder scratch;
    // Tests read only the messages logged under "CustomVocabulary".
    LogCapture log;
};

// A term's similarity is clamped into 0 to 1, with NaN taken as 0. Its weight is kept as given.
// encode writes only the fields that are present, with keys in alphabetical order.
TEST(CustomVocabularyTermTest, ClampsSimilarityKeepsWeightAndCodesJson) {
    const std::pair<float, float> clamps[] = {{1.7f, 1.0f}, {-0.2f, 0.0f}, {NAN, 0.0f}, {0.4f, 0.4f}};
    for (const auto& [given, kept] : clamps) {
        EXPECT_EQ(
            CustomVocabularyTerm("a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, given).minSimilarity(),
            kept);
    }
    const CustomVocabularyTerm term("Straße \xC4\xB0", 25.0f, Strings{"x"}, std::vector<int>{1}, std::nullopt);
    EXPECT_EQ(term.weight(), 25.0f);
    // Lowercasing keeps ß as one letter and turns İ into i plus a combining dot above, so the
    // lowercased form is one byte longer than the text.
    EXPECT_EQ(term.textLowercased(), "straße i\xCC\x87");
    // The weight 25 prints without a decimal point, and textLowercased is never written even
    // though the term computes it.
    EXPECT_EQ(platform::json::writeLine(term.encode()),
              R"({"aliases":["x"],"text":"Straße İ","tokenIds":[1],"weight":25})");
    // The stored "textLowercased" is ignored and recomputed from the text. A minSimilarity of 2 is
    // clamped to 1, and a null weight decodes as absent.
    const auto document = nlohmann::json::parse(R"({"text": "Kubernetes", "minSimilarity": 2, "textLowercased": "no",
                                                    "weight": null, "ctcTokenIds": [3, 4]})");
    const auto decoded = CustomVocabularyTerm::decode(platform::json::Reader(document));
    EXPECT_EQ(decoded.textLowercased(), "kubernetes");
    EXPECT_EQ(decoded.minSimilarity(), 1.0f);
    EXPECT_EQ(decoded.weight(), std::nullopt);
    EXPECT_EQ(decoded.ctcTokenIds(), (std::vector<int>{3, 4}));
    // Only the fields the decoded term holds come back out, again sorted, with the clamped
    // similarity.
    EXPECT_EQ(platform::json::writeLine(decoded.encode()),
              R"({"ctcTokenIds":[3,4],"minSimilarity":1,"text":"Kubernetes"})");
}

// Each case gives the input, the cleaned text and the warnings. Where several warnings apply they
// come in the order the cases show, with control characters first and unusual characters last.
// Apostrophes and hyphens draw no warning, "&", "." and digits do, and CJK letters pass without
// one.
TEST(CustomVocabularySanitizeTest, WarningsAndCleanedText) {
    const std::tuple<std::string, std::string, Strings> cases[] = {
        {"O'Neil-Smith", "O'Neil-Smith", {}},
        {"Zo\xC3\xAB", "Zo\xC3\xAB", {"contains diacritics - consider adding ASCII alias"}},
        {"R2D2", "R2D2", {"contains numbers", "contains unusual characters"}},
        {"AT&T", "AT&T", {"contains unusual characters"}},
        {"Dr. Smith", "Dr. Smith", {"contains unusual characters"}},
        {"\t\n", "", {"contains control characters"}},
        {" ", " ", {}},
        // With a control character present, white space other than the
        // plain space goes; control characters that are not white space stay.
        {"a\tb c\xC2\xA0"
         "d\xE2\x80\x8B",
         "ab cd\xE2\x80\x8B",
         {"contains control characters", "contains unusual characters"}},
        {"a\r\nb", "ab", {"contains control characters"}},
        {"caf\xC3\xA9\x1B",
         "caf\xC3\xA9\x1B",
         {"contains control characters", "contains diacritics - consider adding ASCII alias",
          "contains unusual characters"}},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87", {}},
        // Each character is judged as the text has it: the combining mark
        // after the tab is a character of its own and stays, though without
        // the tab it joins the space before it.
        {" \t\xCC\x81\x1B",
         " \xCC\x81\x1B",
         {"contains control characters", "contains diacritics - consider adding ASCII alias",
          "contains unusual characters"}},
    };
    // Streaming the input into each failure message shows which case failed.
    for (const auto& [text, cleaned, warnings] : cases) {
        const auto result = CustomVocabularyContext::sanitize(text);
        EXPECT_EQ(result.text, cleaned) << text;
        EXPECT_EQ(result.warnings, warnings) << text;
    }
}

// The loader strips a leading byte order mark and skips lines whose first non-blank character is
// '#'. It splits a line at its first colon into a term and comma-separated aliases, then trims
// each piece and drops the empty ones.
TEST_F(CustomVocabularyTest, TextFilesGiveTermsWithAliasesAndWeightTen) {
    const auto context = CustomVocabularyContext::loadFromSimpleFormat(file("v.txt",
                                                                            "\xEF\xBB\xBF"
                                                                            "Dr. Smith: doctor smith, dr smith , ,\r\n"
                                                                            "  # note\n"
                                                                            "a#b\n"
                                                                            ": alias\n"
                                                                            "\x0B\x0C"
                                                                            "Kubernetes\xE2\x80\xA8"
                                                                            "k8s: : x, \t\n"
                                                                            "\xC2\x85"
                                                                            "Only: , ,\n"
                                                                            "\tTabbed\t:\tone\t,two\n"));
    // ": alias" has no term and is dropped. "a#b" stays because '#' starts a comment only at the
    // line's start. U+2028 ends a line, so "Kubernetes" and "k8s" come out apart, and only the
    // first colon splits, leaving ": x" as an alias. "Only" loses every alias and so has none,
    // while the vertical tab, form feed and NEL give no term of their own.
    const std::vector<std::pair<std::string, std::optional<Strings>>> expected = {
        {"Dr. Smith", Strings{"doctor smith", "dr smith"}},
        {"a#b", std::nullopt},
        {"Kubernetes", std::nullopt},
        {"k8s", Strings{": x"}},
        {"Only", std::nullopt},
        {"Tabbed", Strings{"one", "two"}},
    };
    // Asserted rather than expected, so the loop never indexes past the loaded terms.
    ASSERT_EQ(context.terms.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(context.terms[i].text(), expected[i].first);
        EXPECT_EQ(context.terms[i].aliases(), expected[i].second) << expected[i].first;
        // Every term from a text file gets weight 10 and no ids or similarity of its own.
        EXPECT_EQ(context.terms[i].weight(), 10.0f);
        EXPECT_FALSE(context.terms[i].tokenIds());
        EXPECT_FALSE(context.terms[i].ctcTokenIds());
        EXPECT_FALSE(context.terms[i].minSimilarity());
    }
    // These are the context-wide values when the file sets none.
    EXPECT_EQ(context.alpha, 0.5f);
    EXPECT_EQ(context.minCtcScore, -12.0f);
    EXPECT_EQ(context.minSimilarity, 0.52f);
    EXPECT_EQ(context.minCombinedConfidence, 0.54f);
    EXPECT_EQ(context.minTermLength, 3);
    // "Dr. Smith" and "k8s" would draw sanitize warnings, yet a text file logs nothing.
    EXPECT_TRUE(log.messages("CustomVocabulary").empty());

    // One invalid UTF-8 byte on the second line fails the whole load instead of dropping that
    // line.
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(file("bad.txt", "good\nbad\xFF\n")),
                 platform::unicode::UnicodeError);
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(scratch / "missing.txt"), std::system_error);
}

// JSON terms pass through sanitize and each term's warnings are logged. Terms that end up empty
// are skipped, and unknown keys at either level are ignored.
TEST_F(CustomVocabularyTest, JsonFilesCleanTermsAndLogTheirWarnings) {
    const auto context = CustomVocabularyContext::load(file("v.json", R"({
        "terms": [
            {"text": "Zoë"},
            {"text": "\t\n"},
            {"text": " "},
            {"text": "R2D2", "weight": 3.5, "tokenIds": [1, 2], "ctcTokenIds": [9]},
            {"text": "AT&T", "aliases": ["a t and t", "\t", "at\tand\u0000t"]},
            {"text": "O'Neil-Smith", "aliases": [], "minSimilarity": 1.7},
            {"text": "Low", "minSimilarity": -0.2, "extra": true}
        ],
        "minSimilarity": 1.7, "alpha": 0.25, "minTermLength": 5, "unknown": "ignored"})"));
    // Seven terms are given and six kept: "\t\n" cleans to nothing and is skipped. From the third
    // term on, each kept term therefore sits one index below its place in the file.
    ASSERT_EQ(context.terms.size(), 6u);
    EXPECT_EQ(context.terms[0].text(), "Zoë");
    // A lone space is not emptied and survives as a term.
    EXPECT_EQ(context.terms[1].text(), " ");
    // Weight and both id lists are taken from the file as given.
    EXPECT_EQ(context.terms[2].weight(), 3.5f);
    EXPECT_EQ(context.terms[2].tokenIds(), (std::vector<int>{1, 2}));
    EXPECT_EQ(context.terms[2].ctcTokenIds(), (std::vector<int>{9}));
    // With a tab present, the tab goes but the NUL stays, as sanitize treats text, and the "\t"
    // alias cleans to nothing and is dropped. The length 7 makes the string hold the NUL rather
    // than end at it.
    EXPECT_EQ(context.terms[3].aliases(), (Strings{"a t and t", std::string("atand\0t", 7)}));
    // An empty aliases array loads as no aliases.
    EXPECT_EQ(context.terms[4].aliases(), std::nullopt);
    // Term similarities are clamped as in decode: 1.7 to 1 and -0.2 to 0.
    EXPECT_EQ(context.terms[4].minSimilarity(), 1.0f);
    EXPECT_EQ(context.terms[5].minSimilarity(), 0.0f);
    EXPECT_EQ(context.terms[0].weight(), std::nullopt);
    // The context-wide minSimilarity keeps 1.7; only the per-term value is clamped.
    EXPECT_EQ(context.minSimilarity, 1.7f);
    EXPECT_EQ(context.alpha, 0.25f);
    EXPECT_EQ(context.minTermLength, 5);
    // minCtcScore is absent from the file and keeps its default of -12.
    EXPECT_EQ(context.minCtcScore, -12.0f);
    // Each term with warnings logs one line with its warnings joined by ", ", and the skipped term
    // logs one more line. The aliases' warnings are not logged.
    EXPECT_EQ(log.messages("CustomVocabulary"),
              (Strings{"Term 'Zoë': contains diacritics - consider adding ASCII alias",
                       "Term '\t\n': contains control characters", "Term '\t\n' is empty after sanitization, skipping",
                       "Term 'R2D2': contains numbers, contains unusual characters",
                       "Term 'AT&T': contains unusual characters"}));

    // Each document fails decoding: one has no "terms" key, one a term without text, one a number
    // as text, one aliases that are not an array, one is cut short after a comma, and one gives
    // minTermLength as a string.
    for (const char* bad : {R"({"alpha": 1})", R"({"terms": [{"weight": 1}]})", R"({"terms": [{"text": 5}]})",
                            R"({"terms": [{"text": "a", "aliases": "b"}]})", R"({"terms": [{"text": "a"}],)",
                            R"({"terms": [{"text": "a"}], "minTermLength": "3"})"}) {
        EXPECT_THROW(CustomVocabularyContext::load(file("bad.json", bad)), platform::json::DecodingError) << bad;
    }
}

// Leading blanks and a byte order mark are skipped before the check. Any other first character
// sends the bytes to the text loader.
TEST_F(CustomVocabularyTest, DetectionReadsJsonOnlyWhenTheFirstByteIsABrace) {
    // Detection does not skip the no-break space (C2 A0), so "{not json" is read as text, where
    // trimming then removes that space. A file of blanks, or of no bytes, gives no terms on either
    // path.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"\n\n  \r\t{\"terms\": [{\"text\": \"alpha\"}]}", {"alpha"}},
        {"\xEF\xBB\xBF{\"terms\": [{\"text\": \"bom\"}]}", {"bom"}},
        {"\xEF\xBB\xBF\n {\"terms\": []}", {}},
        {"  \n\t ", {}},
        {"", {}},
        {"beta\ngamma", {"beta", "gamma"}},
        {"\xC2\xA0{not json", {"{not json"}},
    };
    for (const auto& [bytes, texts] : cases) {
        const auto context = CustomVocabularyContext::loadVocabularyFile(file("v", bytes));
        std::vector<std::string> found;
        for (const auto& term : context.terms) found.push_back(term.text());
        EXPECT_EQ(found, texts) << bytes;
    }
    // Once the brace picks JSON, a decoding error is thrown instead of falling back to the text
    // format.
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(file("v", " {\"terms\": 1}")),
                 platform::json::DecodingError);
    // As with the other loaders, a missing file throws std::system_error.
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(scratch / "none"), std::system_error);
}

// Both CTC model folders are served from the local models root through the registry. Offline mode
// is switched off, and XDG_DATA_HOME points into the scratch folder while the fixture lives.
class CustomVocabularyCtcTest : public CustomVocabularyTest {
protected:
    CustomVocabularyCtcTest() {
        registry.serveFolder(Repo::parakeetCtc110m,
                             fs::path(KORVANE_CTC_MODELS_ROOT) / folderName(Repo::parakeetCtc110m));
        registry.serveFolder(Repo::parakeetCtc06b,
                             fs::path(KORVANE_CTC_MODELS_ROOT) / folderName(Repo::parakeetCtc06b));
    }

    testing::ServedRegistry registry;
    testing::ScopedOfflineMode online{false};
    // scratch belongs to the base class, so it already exists when this member reads it.
    testing::ScopedEnvironment data{"XDG_DATA_HOME", (scratch / "data").string()};
};

// For each variant, loadWithCtcTokens loads the models and replaces every term's ctcTokenIds with
// the tokenizer's ids for its text. It clears tokenIds and keeps aliases, weight, similarity and
// the context values.
TEST_F(CustomVocabularyCtcTest, EveryTermGetsItsIdsFromTheDownloadedTokenizer) {
    const auto path = file("v.json", R"({"terms": [
        {"text": "cat", "tokenIds": [5, 6], "ctcTokenIds": [100], "aliases": ["kat"], "weight": 2, "minSimilarity": 0.7},
        {"text": "Smith"}, {"text": "O'Neil-Water"}], "alpha": 0.3})");
    for (const auto variant : allCases<CtcModelVariant>()) {
        SCOPED_TRACE(std::string(toString(variant)));
        const auto [vocab, models] = CustomVocabularyContext::loadWithCtcTokens(path, variant);
        EXPECT_EQ(models.variant, variant);
        EXPECT_EQ(models.directory, CtcModels::defaultCacheDirectory(variant));
        ASSERT_EQ(vocab.terms.size(), 3u);
        // The given ctcTokenIds [100] are not kept, and both variants give the same ids for these
        // texts.
        EXPECT_EQ(vocab.terms[0].ctcTokenIds(), (std::vector<int>{33, 34}));
        EXPECT_EQ(vocab.terms[0].tokenIds(), std::nullopt);
        EXPECT_EQ(vocab.terms[0].aliases(), (Strings{"kat"}));
        EXPECT_EQ(vocab.terms[0].weight(), 2.0f);
        EXPECT_EQ(vocab.terms[0].minSimilarity(), 0.7f);
        EXPECT_EQ(vocab.terms[1].ctcTokenIds(), (std::vector<int>{1, 20, 14, 10, 30}));
        EXPECT_EQ(vocab.terms[2].ctcTokenIds(), (std::vector<int>{1, 16, 28, 15, 6, 10, 13, 29, 24, 34, 31}));
        EXPECT_EQ(vocab.alpha, 0.3f);
    }
    // A vocabulary that fails to read fails the call after the models loaded.
    EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens(file("bad.json", "{"), CtcModelVariant::ctc110m),
                 platform::json::DecodingError);
    // Once tokenizer.json is deleted from the cache directory, the next call throws a tokenizer
    // error instead of fetching the file again.
    fs::remove(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m) / "tokenizer.json");
    EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens(path, CtcModelVariant::ctc110m), CtcTokenizer::Error);
}

}  // namespace
}  // namespace sonvex
