// The multilingual recogniser's configuration file with its language
// prompts, and its tokenizer with language tags.
#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "Platform/Json/JsonDecoding.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualStreamingConfig.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualTokenizer.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace sonvex {
namespace {

using Config = NemotronMultilingualStreamingConfig;
using platform::ml::testing::ScratchFolder;

TEST(NemotronMultilingualStreamingConfig, MissingAndMistypedKeysTakeDefaultsThatFollowTheFile) {
    // An empty object equals the default config, whose chunk is 17920 samples.
    EXPECT_EQ(Config::parse("{}"), Config());
    EXPECT_EQ(Config().chunkSamples(), 17920);

    // With 56 frames at 10 ms each, the chunk is 560 ms, or 8960 samples at 16 kHz; the total is
    // the chunk plus nine carried frames.
    const auto small = Config::parse(R"({"chunk_mel_frames": 56})");
    EXPECT_EQ(small.chunkMs, 560);
    EXPECT_EQ(small.totalMelFrames, 65);
    EXPECT_EQ(small.chunkSamples(), 8960);
    // The carried frames do not move the input length's default.
    EXPECT_EQ(Config::parse(R"({"chunk_mel_frames": 56, "pre_encode_cache": 4, "chunk_ms": 600.0})").totalMelFrames,
              65);
    // A fractional chunk_ms is not taken; the value follows the frames, 56 × 10 = 560.
    EXPECT_EQ(Config::parse(R"({"chunk_mel_frames": 56, "chunk_ms": 600.5})").chunkMs, 560);

    struct BlankCase {
        const char* text;
        int blankIdx;
    };
    // The blank index defaults to vocab_size. A string vocab_size is ignored, which leaves the
    // default blank of 13087. A string blank_idx falls back to vocab_size.
    for (const BlankCase& item :
         {BlankCase{R"({"vocab_size": 1025})", 1025}, BlankCase{R"({"vocab_size": 1025, "blank_idx": 0})", 0},
          BlankCase{R"({"vocab_size": "1025"})", 13087}, BlankCase{R"({"vocab_size": 1025, "blank_idx": "7"})", 1025}})
        EXPECT_EQ(Config::parse(item.text).blankIdx, item.blankIdx) << item.text;

    // A string sample_rate still leaves 16000.
    EXPECT_EQ(Config::parse(R"({"sample_rate": "16000"})").sampleRate, 16000);
    const std::map<std::string, int> autoOnly{{"auto", 101}};
    // A dictionary that is missing, not an object, or holds one non-integer value leaves only
    // {"auto": 101}; default_prompt_id still applies.
    for (const char* text : {R"({"default_prompt_id": 7})", R"({"default_prompt_id": 7, "prompt_dictionary": []})",
                             R"({"default_prompt_id": 7, "prompt_dictionary": {"en": 1, "de": "2"}})"}) {
        const auto config = Config::parse(text);
        EXPECT_EQ(config.promptDictionary, autoOnly) << text;
        EXPECT_EQ(config.defaultPromptId, 7) << text;
    }
    // Ids go into a set, so repeats collapse; a single string element empties the whole list.
    EXPECT_EQ(Config::parse(R"({"lang_tag_token_ids": [5, 5, 9]})").langTagTokenIds, (std::set<std::int64_t>{5, 9}));
    EXPECT_TRUE(Config::parse(R"({"lang_tag_token_ids": [5, "9"]})").langTagTokenIds.empty());
    // A non-integer element sends the whole shape back to its default, {1, 24, 1024, 8}.
    EXPECT_EQ(Config::parse(R"({"cache_time_shape": [1, 2.5, 64, 8]})").cacheTimeShape,
              (std::vector<std::int64_t>{1, 24, 1024, 8}));
}

TEST(NemotronMultilingualStreamingConfig, AModelFolderFileGivesEveryField) {
    ScratchFolder folder;
    // The fields left unset on expected keep their defaults, so the equality also checks that the
    // file's other keys match them.
    std::ofstream(folder / "metadata.json") << R"({
        "sample_rate": 16000, "mel_features": 128, "chunk_mel_frames": 224, "chunk_ms": 2240,
        "pre_encode_cache": 9, "total_mel_frames": 233, "vocab_size": 40, "blank_idx": 40,
        "encoder_dim": 64, "decoder_hidden": 640, "decoder_layers": 2,
        "cache_channel_shape": [1, 4, 8, 64], "cache_time_shape": [1, 4, 64, 8],
        "num_prompts": 4, "default_prompt_id": 0,
        "prompt_dictionary": {"auto": 0, "en": 1, "de": 2, "ja": 3},
        "lang_tag_token_ids": [37, 38, 39], "model_name": "tone"})";
    Config expected;
    expected.chunkMelFrames = 224;
    expected.chunkMs = 2240;
    expected.totalMelFrames = 233;
    expected.vocabSize = 40;
    expected.blankIdx = 40;
    expected.encoderDim = 64;
    expected.cacheChannelShape = {1, 4, 8, 64};
    expected.cacheTimeShape = {1, 4, 64, 8};
    expected.numPrompts = 4;
    expected.defaultPromptId = 0;
    expected.promptDictionary = {{"auto", 0}, {"en", 1}, {"de", 2}, {"ja", 3}};
    expected.langTagTokenIds = {37, 38, 39};
    EXPECT_EQ(Config::from(folder / "metadata.json"), expected);
    // A missing file comes out as std::system_error, not as ASRError.
    EXPECT_THROW(Config::from(folder / "missing.json"), std::system_error);
}

// A file may list an empty code; it is never picked, since no code means the default.
TEST(NemotronMultilingualStreamingConfig, PromptIdsFallBackFromRegionToLanguageToTheDefault) {
    Config config;
    config.defaultPromptId = 101;
    // Traced outcomes: an exact key wins (Fr_x). Otherwise case and separator may differ, so en_us
    // finds en-US, yet fr_x misses Fr_x. An unmatched region falls back to its language, so en-GB
    // gives en and pt-BR gives pt. "-en" still finds en, while "-", the empty code and no code
    // reach 101.
    config.promptDictionary = {{"en-US", 1}, {"en", 2}, {"zh-HANT-TW", 3}, {"pt", 4}, {"Fr_x", 5}, {"", 6}};
    struct Case {
        std::optional<std::string> code;
        int promptId;
    };
    for (const Case& item :
         {Case{"en-US", 1}, Case{"en_US", 1}, Case{"en_us", 1}, Case{"EN", 2}, Case{"en-GB", 2}, Case{"zh-Hant-TW", 3},
          Case{"zh_hant_tw", 3}, Case{"pt-BR", 4}, Case{"PT", 4}, Case{"Fr_x", 5}, Case{"fr_x", 101}, Case{"fr", 101},
          Case{"-en", 2}, Case{"-", 101}, Case{"", 101}, Case{std::nullopt, 101}})
        EXPECT_EQ(config.promptId(item.code), item.promptId) << item.code.value_or("(none)");
    // An empty dictionary sends every code to the default.
    config.promptDictionary.clear();
    EXPECT_EQ(config.promptId("en-US"), 101);
}

TEST(NemotronMultilingualStreamingConfig, AFileTheRecogniserCannotUseFailsNamingTheKey) {
    // Returns the ASRError message, or "no error"; other exception types propagate and fail the
    // test.
    const auto message = [](const std::string& text) -> std::string {
        try {
            Config::parse(text);
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            return error.what();
        }
        return "no error";
    };
    // An array is a format error, but scalars and broken JSON fail earlier in the decoder with
    // DecodingError.
    EXPECT_EQ(message("[1, 2]"), "ASR processing failed: Invalid multilingual metadata.json format");
    EXPECT_THROW(Config::parse("12"), platform::json::DecodingError);
    EXPECT_THROW(Config::parse(R"("metadata")"), platform::json::DecodingError);
    EXPECT_THROW(Config::parse("{"), platform::json::DecodingError);
    struct Case {
        const char* text;
        const char* key;
    };
    for (const Case& item : {
             // Each must fail naming its key alone. The cases cover zero or negative counts, ids
             // past the 32-bit int range, an id at the 64-bit maximum, and a zero cache dimension.
             Case{R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
             Case{R"({"sample_rate": -16000})", "sample_rate"},
             Case{R"({"vocab_size": 0})", "vocab_size"},
             Case{R"({"num_prompts": 0})", "num_prompts"},
             Case{R"({"decoder_layers": -1})", "decoder_layers"},
             Case{R"({"blank_idx": -1})", "blank_idx"},
             Case{R"({"blank_idx": 2147483648})", "blank_idx"},
             Case{R"({"default_prompt_id": 4294967296})", "default_prompt_id"},
             Case{R"({"prompt_dictionary": {"en": 2147483648}})", "prompt_dictionary"},
             Case{R"({"lang_tag_token_ids": [1, 9223372036854775807]})", "lang_tag_token_ids"},
             // The derived chunk length and input length must fit as well.
             Case{R"({"chunk_mel_frames": 214748365})", "chunk_mel_frames"},
             Case{R"({"chunk_mel_frames": 2147483647, "chunk_ms": 1})", "chunk_mel_frames"},
             Case{R"({"pre_encode_cache": 122})", "pre_encode_cache"},
             Case{R"({"cache_time_shape": [1, 0, 4, 8]})", "cache_time_shape"},
             Case{R"({"cache_channel_shape": [1099511627776, 1048576]})", "cache_channel_shape"},
             // More bands than the front end's FFT has bins, before its
             // filter bank is made.
             Case{R"({"mel_features": 2147483647, "total_mel_frames": 2147483647})", "mel_features"},
             Case{R"({"mel_features": 258})", "mel_features"},
             // The chunk must fit in the input after the carried frames.
             Case{R"({"chunk_mel_frames": 113, "total_mel_frames": 121})", "chunk_mel_frames"},
             Case{R"({"chunk_mel_frames": 224, "total_mel_frames": 121})", "chunk_mel_frames"},
             Case{R"({"chunk_mel_frames": 112, "pre_encode_cache": 10})", "chunk_mel_frames"},
             Case{R"({"pre_encode_cache": 121})", "pre_encode_cache"},
         })
        EXPECT_EQ(message(item.text),
                  "ASR processing failed: Invalid multilingual metadata.json format: " + std::string(item.key))
            << item.text;
    // Each at its bound.
    EXPECT_EQ(Config::parse(R"({"mel_features": 257})").melFeatures, 257);
    // 112 + 9 carried frames = 121 fits, where 113 did not; 1 + 120 fits 121 as well.
    EXPECT_EQ(Config::parse(R"({"chunk_mel_frames": 112, "total_mel_frames": 121})").chunkMelFrames, 112);
    EXPECT_EQ(
        Config::parse(R"({"chunk_mel_frames": 1, "pre_encode_cache": 120, "total_mel_frames": 121})").preEncodeCache,
        120);
}

class NemotronMultilingualTokenizerTest : public ::testing::Test {
protected:
    // Ids 0 to 8 mix bracketed tags in both cases, an empty tag "<>", a bare "ja", and the word
    // marker alone.
    void SetUp() override {
        std::ofstream(folder / "tokenizer.json") << R"({"0": "▁hello", "1": "▁world", "2": "<en>", "3": "<de>",
            "4": "ja", "5": "▁", "6": "<>", "7": "<EN>", "8": "s"})";
    }
    NemotronMultilingualTokenizer make(std::set<std::int64_t> tags) const {
        return NemotronMultilingualTokenizer(folder / "tokenizer.json", std::move(tags));
    }

    ScratchFolder folder;
};

TEST_F(NemotronMultilingualTokenizerTest, DecodingDropsTagsReportsTheFirstAndCollapsesBlanks) {
    // 99 is a tag id the vocabulary lacks; 50 is neither a tag nor known.
    const auto tokenizer = make({2, 3, 4, 6, 7, 99});
    struct Case {
        std::vector<std::int64_t> ids;
        NemotronMultilingualDecoded decoded;
    };
    // Tags leave the text and the first is reported without brackets. A bare tag piece is reported
    // as it is. The unknown tag 99 is skipped, so the next tag counts. "<>" reports an empty
    // language. The unknown 50 is dropped. Runs of lone markers leave single spaces and no leading
    // one.
    for (const Case& item : {
             Case{{}, {"", std::nullopt}},
             Case{{2, 3}, {"", "en"}},
             Case{{3, 0, 2, 1, 8}, {"hello worlds", "de"}},
             Case{{4, 0}, {"hello", "ja"}},
             Case{{99, 3, 0}, {"hello", "de"}},
             Case{{6, 0}, {"hello", ""}},
             Case{{0, 50, 1}, {"hello world", std::nullopt}},
             Case{{5, 5, 0, 5, 5, 3, 5, 5, 1, 5}, {"hello world", "de"}},
         }) {
        EXPECT_EQ(tokenizer.decode(item.ids), item.decoded) << ::testing::PrintToString(item.ids);
    }
    const auto plain = make({});
    // With no tag ids, tag pieces stay verbatim, two markers collapse to one space, and no
    // language is reported.
    EXPECT_EQ(plain.decode({2, 5, 5, 0, 3}), (NemotronMultilingualDecoded{"<en> hello<de>", std::nullopt}));
    EXPECT_EQ(plain.langTagTokenId("en"), std::nullopt);
}

TEST_F(NemotronMultilingualTokenizerTest, TagsAreFoundByTheirExactPieceAndRawPiecesKeepTheirMarks) {
    const auto tokenizer = make({2, 3, 4, 7, 99});
    struct Case {
        const char* language;
        std::optional<std::int64_t> id;
    };
    // Lookup needs the exact bracketed piece: EN finds 7 ("<EN>") but De finds nothing, and ja has
    // no bracketed piece.
    for (const Case& item : {Case{"en", 2}, Case{"de", 3}, Case{"EN", 7}, Case{"De", std::nullopt},
                             Case{"ja", std::nullopt}, Case{"fr", std::nullopt}, Case{"", std::nullopt}})
        EXPECT_EQ(tokenizer.langTagTokenId(item.language), item.id) << item.language;
    EXPECT_EQ(tokenizer.rawToken(0), "▁hello");
    EXPECT_EQ(tokenizer.rawToken(2), "<en>");
    // Raw pieces keep their word marker; an id with no piece gives nullopt.
    EXPECT_EQ(tokenizer.rawToken(50), std::nullopt);

    // A non-string piece fails with TokenizerError; a missing file fails with system_error.
    std::ofstream(folder / "bad.json") << R"({"0": 1})";
    EXPECT_THROW(NemotronMultilingualTokenizer(folder / "bad.json", {}), TokenizerError);
    EXPECT_THROW(NemotronMultilingualTokenizer(folder / "missing.json", {}), std::system_error);
}

// The blank index must be the vocabulary's "<blank>", or an id it has no
// piece for while it has no "<blank>" at all.
TEST(NemotronMultilingualTokenizer, ABlankIndexTheVocabularyContradictsIsRefused) {
    const auto tokenizer = [](std::map<std::string, std::string> pieces) {
        return NemotronMultilingualTokenizer(Tokenizer(pieces), {});
    };
    const auto withBlank = tokenizer({{"0", "\u2581the"}, {"1", "a"}, {"2", "<blank>"}});
    const auto without = tokenizer({{"0", "\u2581the"}, {"1", "a"}});
    // Accepted: the id of "<blank>" itself, or any id without a piece when no "<blank>" exists,
    // such as 2 or 1024.
    EXPECT_NO_THROW(withBlank.requireBlank(2));
    EXPECT_NO_THROW(without.requireBlank(2));
    EXPECT_NO_THROW(without.requireBlank(1024));
    struct Case {
        const NemotronMultilingualTokenizer* vocabulary;
        std::int64_t blankIdx;
    };
    // Refused: any other id while "<blank>" exists (1, 3), an id that has a piece (0), and a
    // negative id.
    for (const Case& item : {Case{&withBlank, 1}, Case{&withBlank, 3}, Case{&without, 0}, Case{&withBlank, -1}}) {
        try {
            item.vocabulary->requireBlank(item.blankIdx);
            ADD_FAILURE() << item.blankIdx << " accepted";
        } catch (const ASRError& error) {
            EXPECT_STREQ(error.what(), "ASR processing failed: Invalid multilingual metadata.json format: blank_idx");
        }
    }
}

TEST(NemotronMultilingualTokenizer, StripsOnlyEnclosingAngleBrackets) {
    struct Case {
        const char* text;
        const char* stripped;
    };
    // One bracket pair is removed, and only when both ends hold one: "<<x>>" gives "<x>" and "<>"
    // gives "", while a lone bracket stays.
    for (const Case& item : {Case{"<en>", "en"}, Case{"<>", ""}, Case{"<", "<"}, Case{">", ">"}, Case{"en", "en"},
                             Case{"<en", "<en"}, Case{"en>", "en>"}, Case{"", ""}, Case{"<<x>>", "<x>"}})
        EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets(item.text), item.stripped) << item.text;
}

}  // namespace
}  // namespace sonvex
