/*
 * Tests for the LFM3-Audio BPE tokenizer, built from a small tokenizer.json assembled in memory.
 * The vocabulary places each byte's mapped character at the byte's own id and gives merge results
 * ids from 256. Five added tokens sit at 1000 to 1004, and the pre-tokenizer sequence ends with a
 * Split carrying the default pattern. The cases cover added tokens and merges, both merge-list
 * forms, added-token order, decoding with UTF-8 repair, random round trips, ignore_merges, pattern
 * choice, the piece cache limit and refused files.
 */
#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Unicode/RegularExpression.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioTokenizer.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace sonvex {
namespace {

using Json = nlohmann::json;
using Ids = std::vector<std::int32_t>;

// GPT-2's byte mapping, written out here on its own.
std::string byteCharacter(int byte) {
    // Bytes are walked in order: a printable byte keeps its own code point and every other byte
    // takes the next one from 256 upward. The loop must therefore pass every lower byte first;
    // byte 0 gets 256 and byte 32 gets 288.
    int next = 256;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        const int code = printable ? b : next++;
        if (b == byte) return platform::unicode::utf8(std::u32string(1, static_cast<char32_t>(code)));
    }
    // Reached only for values outside 0 to 255.
    return {};
}

std::string mapped(const std::string& text) {
    std::string result;
    // The cast keeps bytes above 127 in 128 to 255 rather than negative, and each byte maps alone,
    // so a multibyte character becomes several mapped characters.
    for (const char c : text) result += byteCharacter(static_cast<unsigned char>(c));
    return result;
}

// Every byte character at the id of its byte, then the merge results from 256.
Json byteVocabulary(const std::vector<std::pair<std::string, std::string>>& merges) {
    Json vocab = Json::object();
    // Byte ids equal byte values, which is why expected ids can be written as character literals
    // such as 'u'.
    for (int byte = 0; byte < 256; ++byte) vocab[byteCharacter(byte)] = byte;
    int next = 256;
    for (const auto& [left, right] : merges) {
        // A merge result already present keeps its first id; with the sample merges, ab gets 256
        // and abc gets 257.
        if (!vocab.contains(left + right)) vocab[left + right] = next++;
    }
    return vocab;
}

// The default merges of tokenizerFile list these same pairs, so vocabulary and merges agree unless
// a test passes its own list.
const std::vector<std::pair<std::string, std::string>> sampleMerges = {
    {"a", "b"}, {"ab", "c"}, {"\xC4\xA0", "t"}, {"h", "e"}, {"\xC4\xA0t", "he"}, {"a", "a"}, {"1", "2"},
};

Json addedToken(const std::string& content, int id, bool special) {
    return {{"content", content}, {"id", id}, {"special", special}};
}

// The vocabulary always comes from sampleMerges, whatever merges is passed, so a test with other
// merges still finds every sample merge result in it.
Json tokenizerFile(
    const Json& merges = Json::array(
        {{"a", "b"}, {"ab", "c"}, {"\xC4\xA0", "t"}, {"h", "e"}, {"\xC4\xA0t", "he"}, {"a", "a"}, {"1", "2"}})) {
    return {
        {"model", {{"type", "BPE"}, {"vocab", byteVocabulary(sampleMerges)}, {"merges", merges}}},
        {"added_tokens",
         {addedToken("<|startoftext|>", 1000, true), addedToken("<|im_start|>", 1001, true),
          addedToken("<|im_end|>", 1002, true), addedToken("<|x|>", 1003, false),
          addedToken("<|\xC3\xA9 \xC3\xBC|>", 1004, false)}},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers",
           {{{"type", "Split"}, {"pattern", {{"Regex", "ignored"}}}},
            {{"type", "Split"}, {"pattern", {{"Regex", LFM3AudioTokenizer::defaultPattern()}}}},
            {{"type", "ByteLevel"}}}}}},
    };
}

LFM3AudioTokenizer make(const Json& file) { return LFM3AudioTokenizer(file.dump(), "tokenizer.json"); }

std::int32_t idOf(const LFM3AudioTokenizer& tokenizer, const std::string& text) {
    // -1 marks text missing from the vocabulary, so a missing merge shows up as a wrong expected
    // id instead of an exception from the optional.
    return tokenizer.id(mapped(text)).value_or(-1);
}

TEST(LFM3AudioTokenizer, EncodesAddedTokensAndMergedPieces) {
    LFM3AudioTokenizer tokenizer = make(tokenizerFile());
    const auto abc = idOf(tokenizer, "abc");
    const auto the = idOf(tokenizer, " the");
    struct Case {
        std::string text;
        Ids ids;
    };
    // Letters that no sample merge joins, as in user, stay at their byte ids.
    const std::vector<Case> cases = {
        {"", {}},
        {"<|im_start|>user", {1001, 'u', 's', 'e', 'r'}},
        {"abc", {abc}},
        {"aaaa", {idOf(tokenizer, "aa"), idOf(tokenizer, "aa")}},  // one pass, left to right
        {"aaa", {idOf(tokenizer, "aa"), 'a'}},
        {"abc the", {abc, the}},
        // Added tokens are found anywhere, also inside words.
        {"ab<|im_end|>cd", {idOf(tokenizer, "ab"), 1002, 'c', 'd'}},
        {"<|startoftext|><|im_start|>system\n", {1000, 1001, 's', 'y', 's', 't', 'e', 'm', idOf(tokenizer, "\n")}},
        {"<|x|><|x|>", {1003, 1003}},
        // Digits in runs of three; "12" merges.
        {"12345", {idOf(tokenizer, "12"), '3', '4', '5'}},
        {"it's", {'i', 't', '\'', 's'}},
    };
    // The text is streamed into the failure message so a failing case names itself.
    for (const auto& [text, ids] : cases) EXPECT_EQ(tokenizer.encode(text), ids) << text;
}

TEST(LFM3AudioTokenizer, MergeRanksInEitherForm) {
    struct Case {
        const char* name;
        Json merges;
        std::vector<std::string> symbols;
    };
    const std::vector<Case> cases = {
        {"pairs, (a b) first", Json::array({{"a", "b"}, {"ab", "c"}}), {"abc"}},
        {"strings, (a b) first", Json::array({"a b", "ab c"}), {"abc"}},
        {"pairs, (b c) first", Json::array({{"b", "c"}, {"a", "b"}}), {"a", "bc"}},
        {"strings, (b c) first", Json::array({"b c", "a b"}), {"a", "bc"}},
        // A three-string element is skipped; a repeated key keeps its later rank.
        {"skipped and repeated", Json::array({{"a", "b"}, {"x", "y", "z"}, {"b", "c"}, {"a", "b"}}), {"a", "bc"}},
        {"no usable merges", Json::array({1, 2}), {"a", "b", "c"}},
        {"mixed forms are no merges", Json::array({{"a", "b"}, "b c"}), {"a", "b", "c"}},
    };
    // Ranks follow list position, lower merging first: in the skipped-and-repeated case the second
    // (a b) comes after (b c), so bc forms first and a stays alone.
    for (const auto& [name, merges, symbols] : cases) {
        Json file = tokenizerFile(merges);
        // abc and bc get ids 2000 and 2001, so whichever merge wins the merged symbol has an id,
        // and ASCII symbols can be looked up unmapped.
        file["model"]["vocab"]["abc"] = 2000;
        file["model"]["vocab"]["bc"] = 2001;
        LFM3AudioTokenizer tokenizer = make(file);
        Ids expected;
        for (const auto& symbol : symbols) expected.push_back(tokenizer.id(symbol).value());
        EXPECT_EQ(tokenizer.encode("abc"), expected) << name;
    }
}

TEST(LFM3AudioTokenizer, AddedTokenPrecedenceAndEmptyContent) {
    Json file = tokenizerFile();
    file["added_tokens"] = {addedToken("<|a|>", 500, false),
                            addedToken("<|a|>x", 501, false),
                            addedToken("<|b|>", 502, false),
                            addedToken("<|b|>", 503, true),
                            addedToken("", 504, true),
                            addedToken("y", 505, false),
                            Json{{"content", "<|c|>"}},
                            Json{{"id", 9}},
                            "junk"};
    LFM3AudioTokenizer tokenizer = make(file);
    // Longest first by characters; equal lengths keep file order; incomplete entries are skipped.
    std::vector<std::string> order;
    // added() lists tokens in matching order: <|a|>x (6 characters), then <|a|> and both <|b|> (5
    // each, in file order), then y and the empty token.
    for (const auto& token : tokenizer.added()) order.push_back(token.content);
    EXPECT_EQ(order, (std::vector<std::string>{"<|a|>x", "<|a|>", "<|b|>", "<|b|>", "y", ""}));
    // At the start the longer <|a|>x wins even though <|a|> also matches there.
    EXPECT_EQ(tokenizer.encode("<|a|>x<|a|>"), (Ids{501, 500}));
    // Of the two <|b|> entries, the first in file order, 502, is the one matched.
    EXPECT_EQ(tokenizer.encode("<|b|>"), (Ids{502}));
    // The empty token never matches, so encoding ends; it decodes to nothing.
    EXPECT_EQ(tokenizer.encode("zyz"), (Ids{'z', 505, 'z'}));
    EXPECT_EQ(tokenizer.decode({504, 505}, false), "y");
}

TEST(LFM3AudioTokenizer, DecodesBytesAndAddedTokens) {
    LFM3AudioTokenizer tokenizer = make(tokenizerFile());
    const auto the = idOf(tokenizer, " the");
    struct Case {
        Ids ids;
        bool skipSpecial;
        std::string text;
    };
    // With skipSpecial the special ids 1001 and 1002 vanish, while the merged id for " the"
    // decodes through the byte mapping back to its leading space.
    const std::vector<Case> cases = {
        {{}, true, ""},
        {{1001, 'h', 'i', the, 1002}, true, "hi the"},
        {{1001, 'h', 'i', 1002}, false, "<|im_start|>hi<|im_end|>"},
        // Non-special added tokens stay as written, not mapped back through the byte table.
        {{1003, 1004}, true, "<|x|><|\xC3\xA9 \xC3\xBC|>"},
        // Unknown ids are skipped; a lone UTF-8 lead byte is repaired.
        {{'a', 77777, -5, 'b'}, true, "ab"},
        {{0xC3}, true, "\xEF\xBF\xBD"},
        {{0xC3, 0xA9}, true, "\xC3\xA9"},
    };
    for (const auto& [ids, skip, text] : cases) EXPECT_EQ(tokenizer.decode(ids, skip), text);
}

TEST(LFM3AudioTokenizer, RoundTripsArbitraryText) {
    LFM3AudioTokenizer tokenizer = make(tokenizerFile());
    // The fixed seed keeps the 300 random texts the same on every run.
    std::mt19937 random(54);
    const std::vector<char32_t> alphabet = {
        U'a',  U'b', U'c',      U'h',      U'e',          U't',      U' ',      U'\n',     U'\r', U'\t', U'1', U'2',
        U'\'', U'.', U'\u00E9', U'\u4E16', U'\U0001F600', U'\u0661', U'\u00A0', U'\u2581', U'<',  U'|',  U'>'};
    for (int round = 0; round < 300; ++round) {
        std::u32string text;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        const std::string utf8 = platform::unicode::utf8(text);
        const Ids ids = tokenizer.encode(utf8);
        // Id 0 is what an unknown symbol gets; the alphabet never produces byte 0x00, so here a 0
        // can only mean a miss.
        for (const auto id : ids) EXPECT_NE(id, 0) << "every merge result is in the vocabulary";
        EXPECT_EQ(tokenizer.decode(ids, false), utf8);
    }
    // Malformed input is read with U+FFFD in place.
    EXPECT_EQ(tokenizer.decode(tokenizer.encode("a\xFF"), false), "a\xEF\xBF\xBD");
}

TEST(LFM3AudioTokenizer, UnknownSymbolsBecomeIdZeroAndIgnoreMergesEmitsWholePieces) {
    Json file = tokenizerFile(Json::array({{"a", "b"}}));
    // The vocabulary is replaced by five entries, so the ab merge result and most byte characters
    // have no id.
    file["model"]["vocab"] = {{"a", 5}, {"b", 6}, {"abc", 7}, {"x", 8}};
    file["model"]["vocab"][mapped(" abc")] = 9;
    LFM3AudioTokenizer tokenizer = make(file);
    EXPECT_FALSE(tokenizer.ignoreMerges());
    EXPECT_EQ(tokenizer.encode("abc"), (Ids{0, 0}));  // "ab" and "c" are not in the vocabulary
    EXPECT_EQ(tokenizer.encode("x"), (Ids{8}));
    file["model"]["ignore_merges"] = true;
    LFM3AudioTokenizer whole = make(file);
    EXPECT_TRUE(whole.ignoreMerges());
    // The pre-tokenizer splits the text into abc and a space-led abc; both are whole vocabulary
    // entries, so 7 and 9 come out without merging.
    EXPECT_EQ(whole.encode("abc abc"), (Ids{7, 9}));
    EXPECT_EQ(whole.encode("abx"), (Ids{0, 8}));  // "abx" is no entry: merged as usual
}

TEST(LFM3AudioTokenizer, PatternFromTheFileOrTheDefault) {
    EXPECT_EQ(LFM3AudioTokenizer::defaultPattern().size(), 115u);
    EXPECT_EQ(LFM3AudioTokenizer::defaultPattern(),
              "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
              "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+");
    Json file = tokenizerFile();
    EXPECT_EQ(make(file).pattern(), LFM3AudioTokenizer::defaultPattern());
    // The pushed Split comes last in the sequence; in every file here the last Regex Split sets
    // the pattern, as the earlier "ignored" Split shows.
    file["pre_tokenizer"]["pretokenizers"].push_back({{"type", "Split"}, {"pattern", {{"Regex", "[a-z]"}}}});
    LFM3AudioTokenizer letters = make(file);
    EXPECT_EQ(letters.pattern(), "[a-z]");
    EXPECT_EQ(letters.encode("ab 1c"), (Ids{'a', 'b', 'c'}));  // uncovered text is dropped

    // None of these has a Regex Split inside a pretokenizers list (null, a lone Split at the top
    // level, a String split), so each falls back to the default.
    for (const Json& pre : {Json(nullptr), Json{{"type", "Split"}, {"pattern", {{"Regex", "a"}}}},
                            Json{{"pretokenizers", {{{"type", "Split"}, {"pattern", {{"String", " "}}}}}}}}) {
        file["pre_tokenizer"] = pre;
        EXPECT_EQ(make(file).pattern(), LFM3AudioTokenizer::defaultPattern()) << pre.dump();
    }
    file.erase("pre_tokenizer");
    EXPECT_EQ(make(file).pattern(), LFM3AudioTokenizer::defaultPattern());
    file["pre_tokenizer"] = {{"pretokenizers", {{{"type", "Split"}, {"pattern", {{"Regex", "("}}}}}}};
    // An unparsable regex fails at construction with the regular-expression error type, not
    // LFM3AudioError.
    EXPECT_THROW(make(file), platform::unicode::RegularExpressionError);
}

TEST(LFM3AudioTokenizer, CachesUpToItsLimit) {
    LFM3AudioTokenizer tokenizer = make(tokenizerFile());
    const Ids first = tokenizer.encode("abc the");
    // abc the splits into the pieces abc and " the", one cache entry each; encoding the same text
    // again adds none.
    EXPECT_EQ(tokenizer.cacheCount(), 2u);
    EXPECT_EQ(tokenizer.encode("abc the"), first);
    EXPECT_EQ(tokenizer.cacheCount(), 2u);

    // Distinct pieces " q<letters>" fill the cache exactly.
    std::string many;
    // Each i from the current count up to cacheLimit adds " q" followed by i's base-26 digits,
    // lowest first: 2 gives " qc", 27 gives " qbb". Distinct numbers give distinct pieces and none
    // repeats an earlier piece, so the cache ends exactly full.
    for (std::size_t i = tokenizer.cacheCount(); i < LFM3AudioTokenizer::cacheLimit; ++i) {
        many += " q";
        for (std::size_t n = i; n > 0; n /= 26) many += static_cast<char>('a' + n % 26);
    }
    tokenizer.encode(many);
    EXPECT_EQ(tokenizer.cacheCount(), LFM3AudioTokenizer::cacheLimit);
    // Past the limit a piece is still encoded, just not kept.
    const Ids late = tokenizer.encode(" zebra");
    EXPECT_EQ(tokenizer.cacheCount(), LFM3AudioTokenizer::cacheLimit);
    // An uncached piece still encodes the same on every call.
    EXPECT_EQ(tokenizer.encode(" zebra"), late);
    EXPECT_EQ(tokenizer.decode(late, true), " zebra");
}

TEST(LFM3AudioTokenizer, RefusesFilesThatAreNoByteLevelDescription) {
    // Each file breaks the BPE shape: no object, no model, a model without vocab, a vocab that is
    // no object, ids that are strings, fractions or outside the signed 32-bit range, or an
    // added-token id outside it.
    const std::vector<Json> cases = {
        Json::array(),
        Json{{"vocab", Json::object()}},
        Json{{"model", {{"merges", Json::array()}}}},
        Json{{"model", {{"vocab", Json::array()}}}},
        Json{{"model", {{"vocab", {{"a", "1"}}}}}},
        Json{{"model", {{"vocab", {{"a", 1.5}}}}}},
        Json{{"model", {{"vocab", {{"a", 2147483648LL}}}}}},
        Json{{"model", {{"vocab", {{"a", -2147483649LL}}}}}},
        Json{{"model", {{"vocab", {{"a", 1}}}}}, {"added_tokens", {{{"content", "b"}, {"id", 4294967296LL}}}}},
    };
    for (const auto& file : cases) {
        try {
            make(file);
            ADD_FAILURE() << "accepted " << file.dump();
        } catch (const LFM3AudioError& error) {
            EXPECT_STREQ(error.what(), "Invalid LFM3-Audio model: tokenizer.json is not a BPE tokenizer.json");
        }
    }
    // Truncated JSON fails in parsing, before the shape check, with the JSON decoder's error type.
    EXPECT_THROW(LFM3AudioTokenizer("{\"model\":", "tokenizer.json"), platform::json::DecodingError);

    platform::ml::testing::ScratchFolder scratch;
    std::ofstream(scratch / "tokenizer.json") << tokenizerFile().dump();
    LFM3AudioTokenizer fromFile(scratch / "tokenizer.json");
    // The path constructor reads the file into the same tokenizer the text constructor builds.
    EXPECT_EQ(fromFile.encode("abc"), make(tokenizerFile()).encode("abc"));
    // Only the added tokens marked special are listed.
    EXPECT_EQ(fromFile.specialIds(), (std::set<std::int32_t>{1000, 1001, 1002}));
    // A missing file throws std::system_error, not LFM3AudioError.
    EXPECT_THROW(LFM3AudioTokenizer(scratch / "absent.json"), std::system_error);
}

}  // namespace
}  // namespace sonvex
