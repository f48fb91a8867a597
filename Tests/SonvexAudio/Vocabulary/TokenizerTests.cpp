// The BPE tokenizer's file reading and encoding, and the CTC tokenizer that
// wraps it, on small hand-made files and on the built CTC set's tokenizer.
#include "Platform/Json/JsonDecoding.hpp"
#include "SonvexAudio/Vocabulary/BpeTokenizer.hpp"
#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using testing::writeFile;

// The built CTC set's folder, under the models root given by KORVANE_CTC_MODELS_ROOT; the CTC
// tests read its tokenizer.json, and one copies it into the default folder.
const fs::path builtCtcFolder = fs::path(KORVANE_CTC_MODELS_ROOT) / "parakeet-ctc-110m-coreml";

// Pieces: ▁ 1, h 2, e 3, l 4, o 5, w 6, r 7, d 8, he 9, ll 10, llo 11, ▁h 12,
// x 13, xx 14, é 15 (precomposed), "<unk>" 99 as an added token.
std::string fixture(const std::string& merges = R"(["h e", "l l", "ll o", "▁ h", "x x"])",
                    const std::string& added = R"([{"content": "<unk>", "id": 99}])") {
    // Builds tokenizer.json text around a fixed vocab that has no "<unk>" entry, so by default
    // unknown pieces get 99 only through the added token. Each merge's position in the list is its
    // rank.
    return R"({"added_tokens": )" + added +
           R"(, "model": {"type": "BPE", "vocab": {"▁": 1, "h": 2, "e": 3, "l": 4, "o": 5, "w": 6, "r": 7,
           "d": 8, "he": 9, "ll": 10, "llo": 11, "▁h": 12, "x": 13, "xx": 14, "é": 15}, "merges": )" +
           merges + "}}";
}

// A missing folder is reported with the tokenizer.json path inside it. Each malformed file gives a
// fixed kind and an exact message.
TEST(BpeTokenizerTest, FileErrorsAndTheirDescriptions) {
    platform::ml::testing::ScratchFolder scratch;
    try {
        BpeTokenizer::load(scratch / "none");
        ADD_FAILURE();
    } catch (const BpeTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), BpeTokenizer::Error::Kind::fileNotFound);
        EXPECT_EQ(std::string(error.what()),
                  "tokenizer.json not found at " + (scratch / "none" / "tokenizer.json").string());
    }
    using Kind = BpeTokenizer::Error::Kind;
    // The type must be exactly "BPE", so "bpe" is rejected. Vocab values that are strings,
    // fractions or negative count as a missing vocab. Merges given as arrays of pairs count as
    // missing merges.
    const std::tuple<const char*, Kind, const char*> cases[] = {
        {"[1, 2]", Kind::invalidJSON, "Invalid JSON: Root is not a dictionary"},
        {R"({"version": 1})", Kind::missingField, "Missing required field: model"},
        {R"({"model": []})", Kind::missingField, "Missing required field: model"},
        {R"({"model": {"vocab": {}}})", Kind::missingField, "Missing required field: model.type"},
        {R"({"model": {"type": "bpe", "vocab": {}, "merges": []}})", Kind::unsupportedTokenizerType,
         "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {R"({"model": {"type": "WordPiece"}})", Kind::unsupportedTokenizerType,
         "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE", "merges": []}})", Kind::missingField, "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})", Kind::missingField,
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1.5}, "merges": []}})", Kind::missingField,
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": -1}, "merges": []}})", Kind::missingField,
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}}})", Kind::missingField,
         "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})", Kind::missingField,
         "Missing required field: model.merges"},
    };
    // Every case rewrites the same file, so each load sees only that case's text.
    for (const auto& [text, kind, description] : cases) {
        writeFile(scratch / "t" / "tokenizer.json", text);
        try {
            BpeTokenizer::load(scratch / "t");
            ADD_FAILURE() << text;
        } catch (const BpeTokenizer::Error& error) {
            EXPECT_EQ(error.kind(), kind) << text;
            EXPECT_STREQ(error.what(), description) << text;
        }
    }
    // Truncated JSON surfaces as the JSON decoder's own error, not as BpeTokenizer::Error.
    EXPECT_THROW(BpeTokenizer::parse("{\"model\": "), platform::json::DecodingError);
}

// Merge strings are split at their first space and trimmed. " a b" still gives (a, b), and "a b c"
// gives (a, "b c"). Strings with no two parts are dropped: "ab", "a ", "   " and "".
TEST(BpeTokenizerTest, MergeStringsAndAddedTokens) {
    const auto tokenizer = BpeTokenizer::parse(
        fixture(R"(["a b", " a b", "a b c", "ab", "a ", "   ", "", "▁ h"])",
                R"([{"content": "<unk>", "id": 7}, {"content": "<unk>", "id": 99}, {"content": 1, "id": 2},
                    {"content": "<s>", "id": "3"}, "loose", {"content": "<pad>", "id": 5},
                    {"content": "<any>", "id": -1}])"));
    using Pair = std::pair<std::string, std::string>;
    // Duplicate merges are kept, so ("a", "b") appears twice.
    EXPECT_EQ(tokenizer.merges(), (std::vector<Pair>{{"a", "b"}, {"a", "b"}, {"a", "b c"}, {"\u2581", "h"}}));
    // For a repeated content the later id wins: <unk> maps to 99, not 7. Entries with non-string
    // content, a non-integer or negative id, or no object shape are dropped.
    EXPECT_EQ(tokenizer.addedTokens(), (std::map<std::string, int>{{"<unk>", 99}, {"<pad>", 5}}));
    EXPECT_EQ(tokenizer.vocab().at("llo"), 11);
    // added_tokens of another shape give none.
    EXPECT_TRUE(BpeTokenizer::parse(fixture("[]", R"({"a": 1})")).addedTokens().empty());
}

TEST(BpeTokenizerTest, EncodesByRankedMerges) {
    const auto tokenizer = BpeTokenizer::parse(fixture());
    // No merges and no added tokens, so this tokenizer has no "<unk>" at all.
    const auto plain = BpeTokenizer::parse(fixture("[]", "[]"));
    struct Case {
        const char* label;
        const BpeTokenizer* tokenizer;
        std::string text;
        bool marker;
        std::vector<int> ids;
    };
    // "xxx" merges its leftmost pair first, giving xx then x (14, 13). NFKC composes e plus the
    // combining acute into é (15) and turns the no-break space into a plain space, hence ▁. A tab
    // and a malformed byte each become one unknown.
    const Case cases[] = {
        {"empty", &tokenizer, "", false, {}},
        {"empty with marker", &tokenizer, "", true, {1}},
        // ▁hello▁world: (h e) first, then (l l), (ll o); ▁h never meets h.
        {"Hello World with marker", &tokenizer, "Hello World", true, {1, 9, 11, 1, 6, 5, 7, 4, 8}},
        {"Hello World without", &tokenizer, "Hello World", false, {9, 11, 1, 6, 5, 7, 4, 8}},
        {"no merges", &plain, "hello", true, {1, 2, 3, 4, 4, 5}},
        {"three equal pieces", &tokenizer, "xxx", false, {14, 13}},
        {"unknown to the added <unk>", &tokenizer, "hz", false, {2, 99}},
        {"unknown without <unk>", &plain, "z", false, {0}},
        {"decomposed meets precomposed", &tokenizer, "e\xCC\x81", false, {15}},
        {"upper case folds", &tokenizer, "\xC3\x89", false, {15}},
        {"NFKC", &tokenizer, "\xEF\xAC\x80", false, {99, 99}},  // "ﬀ" -> "ff", no f
        {"tab stays", &tokenizer, "h\to", false, {2, 99, 5}},
        {"no-break space becomes the marker", &tokenizer, "h\xC2\xA0o", false, {2, 1, 5}},
        {"malformed bytes", &tokenizer, "h\xFFo", false, {2, 99, 5}},
    };
    // Each case must give the same ids through encode with its second flag off and on, and through
    // encodeScanningMerges.
    for (const auto& c : cases) {
        EXPECT_EQ(c.tokenizer->encode(c.text, false, c.marker), c.ids) << c.label;
        EXPECT_EQ(c.tokenizer->encode(c.text, true, c.marker), c.ids) << c.label;
        EXPECT_EQ(c.tokenizer->encodeScanningMerges(c.text, c.marker), c.ids) << c.label;
    }
    // "<unk>" only in vocab.
    const auto vocabUnknown =
        BpeTokenizer::parse(R"({"model": {"type": "BPE", "vocab": {"a": 1, "<unk>": 42}, "merges": []}})");
    // "b" is unknown, and with no added "<unk>" it falls back to the vocab's "<unk>" id, 42.
    EXPECT_EQ(vocabUnknown.encode("ab", false, false), (std::vector<int>{1, 42}));
    // An added token is matched only as a whole piece.
    const auto added = BpeTokenizer::parse(fixture(R"(["h e"])", R"([{"content": "he", "id": 77}])"));
    // "hehe" merges into two "he" pieces. Each piece takes the added id 77 over the vocab's 9.
    EXPECT_EQ(added.encode("hehe", false, false), (std::vector<int>{77, 77}));
}

// Gives each CTC test its own fresh scratch folder.
class CtcTokenizerTest : public ::testing::Test {
protected:
    platform::ml::testing::ScratchFolder scratch;
};

// Unlike BpeTokenizer, the not-found message names the folder, not the file inside it.
TEST_F(CtcTokenizerTest, LoadingFailuresNameTheFolderOrWrapTheCause) {
    try {
        CtcTokenizer::load(scratch / "empty");
        ADD_FAILURE();
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
        EXPECT_EQ(std::string(error.what()), "tokenizer.json not found at " + (scratch / "empty").string());
    }
    writeFile(scratch / "other" / "tokenizer.json", R"({"model": {"type": "Unigram"}})");
    try {
        CtcTokenizer::load(scratch / "other");
        ADD_FAILURE();
    } catch (const CtcTokenizer::Error& error) {
        // An unsupported type is wrapped as initializationFailed, with BpeTokenizer's message
        // after a fixed prefix.
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::initializationFailed);
        EXPECT_STREQ(error.what(),
                     "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: Unigram. Only 'BPE' is "
                     "supported.");
    }
    writeFile(scratch / "bad" / "tokenizer.json", "{");
    // Invalid JSON also comes out as CtcTokenizer::Error here, while BpeTokenizer::parse lets the
    // decoder's error through.
    EXPECT_THROW(CtcTokenizer::load(scratch / "bad"), CtcTokenizer::Error);
    EXPECT_STREQ(CtcTokenizer::Error::missingFile("vocab.json", "/m").what(),
                 "Missing required file 'vocab.json' at /m");
    EXPECT_STREQ(CtcTokenizer::Error::applicationSupportNotFound().what(), "Application Support directory not found");
}

TEST_F(CtcTokenizerTest, TheDefaultFolderIsThe110mRepository) {
    // The default folder follows XDG_DATA_HOME. load() fails until the built set's tokenizer.json
    // has been copied there.
    testing::ScopedEnvironment data("XDG_DATA_HOME", (scratch / "data").string());
    EXPECT_EQ(CtcTokenizer::defaultTokenizerDirectory(),
              scratch / "data" / "SonvexAudio" / "Models" / "parakeet-ctc-110m-coreml");
    EXPECT_THROW(CtcTokenizer::load(), CtcTokenizer::Error);
    fs::create_directories(CtcTokenizer::defaultTokenizerDirectory());
    fs::copy_file(builtCtcFolder / "tokenizer.json", CtcTokenizer::defaultTokenizerDirectory() / "tokenizer.json");
    // "cat" becomes ▁c (33) then at (34), as with the built folder.
    EXPECT_EQ(CtcTokenizer::load().encode("cat"), (std::vector<int>{33, 34}));
}

TEST_F(CtcTokenizerTest, EncodesTheBuiltSetsTermsWithAndWithoutTheMarker) {
    const auto tokenizer = CtcTokenizer::load(builtCtcFolder);
    // ▁ 1, a..z 2..27, ' 28, - 29, th 30, er 31, on 32, ▁c 33, at 34.
    EXPECT_EQ(tokenizer.encode("cat"), (std::vector<int>{33, 34}));
    // Without the marker, "c" stays alone: letters run a=2, b=3, c=4, so this gives 4, then at
    // (34).
    EXPECT_EQ(tokenizer.encodeWithoutBoundary("cat"), (std::vector<int>{4, 34}));
    // "▁s" is no merge, so the marker stays as 1. Then s=20, m=14, i=10, and th=30.
    EXPECT_EQ(tokenizer.encode("Smith"), (std::vector<int>{1, 20, 14, 10, 30}));
    // The text is lower-cased first. "at" and "er" do not overlap in "water", so both merges
    // apply: w=24, at=34, er=31.
    EXPECT_EQ(tokenizer.encode("O'Neil-Water"), (std::vector<int>{1, 16, 28, 15, 6, 10, 13, 29, 24, 34, 31}));
    // encodeVariants lists the encoding with the marker, then without. For empty text that is a
    // lone marker, then nothing.
    EXPECT_EQ(tokenizer.encodeVariants(""), (std::vector<std::vector<int>>{{1}, {}}));
    EXPECT_EQ(tokenizer.encodeVariants("cat"), (std::vector<std::vector<int>>{{33, 34}, {4, 34}}));
    // A leading space is a marker of its own.
    EXPECT_EQ(tokenizer.encodeVariants(" on"), (std::vector<std::vector<int>>{{1, 1, 32}, {1, 32}}));
    EXPECT_NE(tokenizer.bpeTokenizer(), nullptr);
}

TEST(CtcTokenizerStandInTest, EncodesWithTheGivenFunction) {
    // withEncoding wraps the given function and no BPE tokenizer. encode passes withBoundary true,
    // encodeWithoutBoundary passes false, and encodeVariants returns both in that order.
    const auto tokenizer = CtcTokenizer::withEncoding([](std::string_view text, bool withBoundary) {
        std::vector<int> ids;
        if (withBoundary && !text.empty()) ids.push_back(1);
        for (const char c : text) ids.push_back(c);
        return ids;
    });
    EXPECT_EQ(tokenizer.bpeTokenizer(), nullptr);
    EXPECT_EQ(tokenizer.encode("ab"), (std::vector<int>{1, 'a', 'b'}));
    EXPECT_EQ(tokenizer.encodeWithoutBoundary("ab"), (std::vector<int>{'a', 'b'}));
    // Here the function itself decides that empty text gets no marker, unlike the built
    // tokenizer's {1}.
    EXPECT_TRUE(tokenizer.encode("").empty());
    EXPECT_EQ(tokenizer.encodeVariants("a"), (std::vector<std::vector<int>>{{1, 'a'}, {'a'}}));
}

}  // namespace
}  // namespace sonvex
