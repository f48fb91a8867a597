/*
 * Exercises the decoded form of the pack's config.json: decoding JSON text into a record, encoding
 * it back, loading it from a file, deriving per-function plans from the last stage, and stripping
 * package extensions. validPack builds a two-stage config the decoder accepts, and each test edits
 * one field of a fresh copy. invalidMessage folds any outcome into a string, so refusals compare
 * by their text. Faults in the JSON's structure or types surface as platform::json::DecodingError,
 * while values out of range or package names that leave the folder surface as LFM3AudioError of
 * kind invalidModel.
 */
#include "Platform/Json/JsonDecoding.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioPackConfig.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

namespace sonvex {
namespace {

using Json = nlohmann::json;
using Plan = LFM3AudioPackConfig::FunctionPlan;

// A minimal function entry with no span or calls, so the decoder's defaults apply.
Json function(const std::string& name, std::int64_t q, const std::string& role) {
    return {{"name", name}, {"q", q}, {"role", role}};
}

// A two-stage pack as the loader expects it.
Json validPack() {
    // Stage A's package carries .mlpackage and stage B's has no extension, so both forms are
    // accepted; cache_len 4160 is the span a plan takes when its function gives none.
    return {
        {"hidden_size", 2048},
        {"vocab_size", 65536},
        {"head_dim", 64},
        {"cache_len", 4160},
        {"fifo_len", 64},
        {"sliding_window", 512},
        {"rope", {{"full", {{"theta", 1000000.0}, {"pairs", 32}}}, {"sliding", {{"theta", 10000.0}, {"pairs", 16}}}}},
        {"embedding", {{"file", "embed_tokens.f16.bin"}, {"shape", {65536, 2048}}}},
        {"stages",
         {{{"package", "LFM3-A-C4160-int8b32.mlpackage"}, {"functions", {function("decode", 1, "decode")}}},
          {{"package", "LFM3-B-C4160-int8b32"}, {"functions", {function("decode", 1, "decode")}}}}},
        {"prefill", {{"buckets", {64, 16, 13}}, {"pad_first", true}}},
        {"head", {{"package", "LFM3-Head-int8b32.mlmodelc"}}},
    };
}

// LFM3AudioError is caught before std::exception, so a refusal yields its own text after its kind
// is checked as invalidModel; any other exception gets an other: prefix so it can never equal an
// expected refusal.
std::string invalidMessage(const std::string& json) {
    try {
        LFM3AudioPackConfig::decode(json);
    } catch (const LFM3AudioError& error) {
        EXPECT_EQ(error.kind(), LFM3AudioError::Kind::invalidModel);
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "accepted";
}

TEST(LFM3AudioPackConfig, DecodesTheFileAndEncodesItBack) {
    Json pack = validPack();
    // An unknown key is ignored on decode and dropped on encode.
    pack["unknown_key"] = "ignored";
    // Adds to stage B a prefill function with both span and calls, while the first function has
    // neither.
    pack["stages"][1]["functions"].push_back(
        {{"name", "prefill"}, {"q", 64}, {"role", "prefill"}, {"span", 512}, {"calls", {"pf", "prefill"}}});
    const LFM3AudioPackConfig config = LFM3AudioPackConfig::decode(pack.dump());
    EXPECT_EQ(config.hiddenSize, 2048);
    EXPECT_EQ(config.rope.at("full").theta, 1000000.0);
    EXPECT_EQ(config.rope.at("sliding").pairs, 16);
    EXPECT_EQ(config.embedding.shape, (std::vector<std::int64_t>{65536, 2048}));
    ASSERT_EQ(config.stages.size(), 2u);
    EXPECT_EQ(config.stages[1].functions[1].span, 512);
    // A function with no span key decodes to an empty optional, not zero.
    EXPECT_FALSE(config.stages[0].functions[0].span);
    EXPECT_EQ(config.prefill.buckets, (std::vector<std::int64_t>{64, 16, 13}));
    EXPECT_TRUE(config.prefill.padFirst);
    EXPECT_FALSE(config.topk);
    EXPECT_EQ(config.head.package, "LFM3-Head-int8b32.mlmodelc");

    // Encoding leaves absent values out and reads back to the same record.
    const Json encoded = Json::parse(config.encoded());
    EXPECT_FALSE(encoded.contains("topk"));
    EXPECT_FALSE(encoded["stages"][0]["functions"][0].contains("span"));
    EXPECT_FALSE(encoded["stages"][0]["functions"][0].contains("calls"));
    EXPECT_FALSE(encoded.contains("unknown_key"));
    // Decoding the encoded text gives back an equal record, so nothing compared is lost on the way
    // out.
    EXPECT_EQ(LFM3AudioPackConfig::decode(config.encoded()), config);

    // A topk block decodes into the optional and is written back under its snake-case key.
    pack["topk"] = {{"k", 8}, {"chunks", 16}, {"chunk_size", 4096}};
    const LFM3AudioPackConfig withTopK = LFM3AudioPackConfig::decode(pack.dump());
    ASSERT_TRUE(withTopK.topk);
    EXPECT_EQ(withTopK.topk->chunkSize, 4096);
    EXPECT_EQ(Json::parse(withTopK.encoded())["topk"]["chunk_size"], 4096);
    // An explicit null topk reads the same as an absent one.
    pack["topk"] = nullptr;
    EXPECT_FALSE(LFM3AudioPackConfig::decode(pack.dump()).topk);
}

// Values the backbone cannot run, and package names that are not a bare name in the model folder,
// are refused with one message and no detail.
TEST(LFM3AudioPackConfig, RefusesFilesItCannotRun) {
    const auto edited = [](auto edit) {
        Json pack = validPack();
        edit(pack);
        return pack.dump();
    };
    const std::string refused = "Invalid LFM3-Audio model: unexpected backbone pack config";
    const std::vector<std::string> cases = {
        edited([](Json& p) { p["hidden_size"] = 4096; }),
        edited([](Json& p) { p["rope"].erase("sliding"); }),
        edited([](Json& p) { p["rope"].erase("full"); }),
        edited([](Json& p) { p["stages"] = Json::array(); }),
        // Package names that would leave the model folder.
        edited([](Json& p) { p["stages"][0]["package"] = "../../x.mlpackage"; }),
        edited([](Json& p) { p["stages"][1]["package"] = "sub/dir"; }),
        edited([](Json& p) { p["stages"][1]["package"] = ".."; }),
        edited([](Json& p) { p["stages"][1]["package"] = "..mlmodelc"; }),
        edited([](Json& p) { p["stages"][1]["package"] = ""; }),
        edited([](Json& p) { p["head"]["package"] = "/etc/head.mlmodelc"; }),
        // Sizes the chunk plan counts down with.
        edited([](Json& p) {
            // Every bucket is checked, not only the first: 64 passes and the 0 after it is
            // refused.
            p["prefill"]["buckets"] = {64, 0};
        }),
        edited([](Json& p) { p["prefill"]["buckets"] = {-16}; }),
        edited([](Json& p) { p["stages"][1]["functions"][0]["q"] = 0; }),
        edited([](Json& p) { p["fifo_len"] = -1; }),
    };
    // The message must match exactly, so these refusals carry no field detail, unlike the bound
    // checks below.
    for (const auto& json : cases) EXPECT_EQ(invalidMessage(json), refused) << json;
    // The unedited pack is accepted, so each refusal above comes from its own edit.
    EXPECT_EQ(invalidMessage(validPack().dump()), "accepted");
}

// Sizes the backbone allocates or multiplies by are bounded before anything
// is read or allocated: each one at its bound decodes, one past is refused
// naming the field.
TEST(LFM3AudioPackConfig, SizesAreBoundedNamingTheField) {
    // 2^24 = 16,777,216, the upper bound of every position count in the cases.
    constexpr std::int64_t positions = std::int64_t{1} << 24;
    struct Case {
        const char* pointer;
        std::int64_t bound;
        std::int64_t past;
        std::string expected;
    };
    const std::string prefix = "Invalid LFM3-Audio model: unexpected backbone pack config: ";
    // Bounds are inclusive at both ends: head_dim 2 and 2048 decode while 1 and 2049 are refused,
    // and fifo_len alone may be 0.
    const Case cases[] = {
        {"/head_dim", 2048, 2049, "head_dim 2049 is outside 2 ... 2048"},
        {"/head_dim", 2, 1, "head_dim 1 is outside 2 ... 2048"},
        {"/sliding_window", 1, 0, "sliding_window 0 is outside 1 ... 16777216"},
        {"/sliding_window", positions, positions + 1, "sliding_window 16777217 is outside 1 ... 16777216"},
        {"/vocab_size", std::int64_t{1} << 24, (std::int64_t{1} << 24) + 1,
         "vocab_size 16777217 is outside 1 ... 16777216"},
        {"/vocab_size", 1, 0, "vocab_size 0 is outside 1 ... 16777216"},
        {"/cache_len", positions, positions + 1, "cache_len 16777217 is outside 1 ... 16777216"},
        {"/fifo_len", positions, positions + 1, "fifo_len 16777217 is outside 0 ... 16777216"},
        {"/topk/chunk_size", 65536, 65537, "topk.chunk_size 65537 is outside 1 ... 65536"},
        {"/topk/chunk_size", 1, 0, "topk.chunk_size 0 is outside 1 ... 65536"},
        {"/stages/1/functions/0/q", positions, positions + 1,
         "q of function decode 16777217 is outside 1 ... 16777216"},
        {"/stages/0/functions/0/span", positions, positions + 1,
         "span of function decode 16777217 is outside 1 ... 16777216"},
    };
    for (const auto& c : cases) {
        // Each case tries the bound, one step past it and 2^40; for the far value only the prefix
        // is checked.
        for (const std::int64_t value : {c.bound, c.past, std::int64_t{1} << 40}) {
            Json pack = validPack();
            // validPack has no topk, so the topk cases first add one with k and chunks for the
            // pointer to write chunk_size into.
            if (std::string_view(c.pointer).starts_with("/topk")) pack["topk"] = {{"k", 8}, {"chunks", 2}};
            // Assigning through the JSON pointer replaces only that field, for example q of stage
            // B's first function.
            pack[Json::json_pointer(c.pointer)] = value;
            const auto message = invalidMessage(pack.dump());
            if (value == c.bound) {
                EXPECT_EQ(message, "accepted") << c.pointer;
            } else if (value == c.past) {
                EXPECT_EQ(message, prefix + c.expected) << c.pointer;
            } else {
                EXPECT_EQ(message.rfind(prefix, 0), 0u) << c.pointer << ": " << message;
            }
        }
    }
}

// The rotary tables turn a head in pairs of columns: a head of no pair, or
// of an odd width, would leave positions unrotated and read back as noise.
TEST(LFM3AudioPackConfig, HeadWidthIsAWholeNumberOfRotaryPairs) {
    // head_dim 0 and 1 report the range while 3 and 2047 report evenness, so the range is checked
    // first; 2 and 8 pass both.
    const std::string prefix = "Invalid LFM3-Audio model: unexpected backbone pack config: ";
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, prefix + "head_dim 0 is outside 2 ... 2048"},
        {1, prefix + "head_dim 1 is outside 2 ... 2048"},
        {3, prefix + "head_dim 3 is not even"},
        {2047, prefix + "head_dim 2047 is not even"},
        {2, "accepted"},
        {8, "accepted"},
    };
    for (const auto& [headDim, expected] : cases) {
        Json pack = validPack();
        pack["head_dim"] = headDim;
        EXPECT_EQ(invalidMessage(pack.dump()), expected) << headDim;
    }
}

// Faults in the JSON itself pass on as DecodingError, not LFM3AudioError: a missing pad_first, a
// renamed key, a fractional or quoted number, a string theta, a rope array, truncated text and a
// top-level array.
TEST(LFM3AudioPackConfig, DecodingErrorsPassOn) {
    const auto edited = [](auto edit) {
        Json pack = validPack();
        edit(pack);
        return pack.dump();
    };
    const std::vector<std::string> cases = {
        edited([](Json& p) { p["prefill"].erase("pad_first"); }),
        edited([](Json& p) {
            // The value moves to a camelCase name, leaving hidden_size missing; the camelCase key
            // is not read in its place.
            p["hiddenSize"] = p["hidden_size"];
            p.erase("hidden_size");
        }),
        edited([](Json& p) { p["vocab_size"] = 1.5; }),
        edited([](Json& p) { p["cache_len"] = "4160"; }),
        edited([](Json& p) { p["rope"]["full"]["theta"] = "big"; }),
        edited([](Json& p) { p["rope"] = Json::array(); }),
        "{\"hidden_size\": 2048",
        "[]",
    };
    for (const auto& json : cases) {
        EXPECT_THROW(LFM3AudioPackConfig::decode(json), platform::json::DecodingError) << json;
    }
}

// A missing file is reported as not found with only the file name; once written, the same path
// loads and keeps cache_len.
TEST(LFM3AudioPackConfig, LoadsFromItsFile) {
    platform::ml::testing::ScratchFolder scratch;
    try {
        LFM3AudioPackConfig::load(scratch / "config.json");
        FAIL();
    } catch (const LFM3AudioError& error) {
        EXPECT_STREQ(error.what(), "LFM3-Audio model not found: config.json");
    }
    std::ofstream(scratch / "config.json") << validPack().dump();
    EXPECT_EQ(LFM3AudioPackConfig::load(scratch / "config.json").cacheLen, 4160);
}

// Plans come only from the last stage's functions whose role is exactly decode or prefill, in file
// order; each is q, span and a pair of calls, span defaulting to cache_len 4160 and calls to the
// function's name twice, and a function whose calls equal an earlier one's is dropped.
TEST(LFM3AudioPackConfig, FunctionPlansComeFromTheLastStage) {
    struct Case {
        const char* name;
        Json lastStage;
        std::vector<Plan> plans;
    };
    // In the equal-call-lists case the first entry wins whole, keeping q 16 and the default span
    // 4160 and losing b's q 64 and span 9; Prefill with a capital P is ignored, so roles match
    // case-sensitively.
    const std::vector<Case> cases = {
        {"decode without calls or span",
         Json::array({function("decode", 1, "decode")}),
         {{1, 4160, {"decode", "decode"}}}},
        {"explicit span",
         Json::array({{{"name", "p"}, {"q", 64}, {"role", "prefill"}, {"span", 512}}}),
         {{64, 512, {"p", "p"}}}},
        {"equal call lists give one entry, the first",
         {{{"name", "a"}, {"q", 16}, {"role", "prefill"}, {"calls", {"x", "y"}}},
          {{"name", "b"}, {"q", 64}, {"role", "decode"}, {"calls", {"x", "y"}}, {"span", 9}}},
         {{16, 4160, {"x", "y"}}}},
        {"other roles are ignored",
         {function("embed", 8, "embed"), function("decode", 1, "decode"), function("p", 13, "Prefill")},
         {{1, 4160, {"decode", "decode"}}}},
        {"file order kept",
         {function("p64", 64, "prefill"), function("decode", 1, "decode"), function("p16", 16, "prefill")},
         {{64, 4160, {"p64", "p64"}}, {1, 4160, {"decode", "decode"}}, {16, 4160, {"p16", "p16"}}}},
        {"a null span and null calls are absent",
         Json::array({{{"name", "d"}, {"q", 1}, {"role", "decode"}, {"span", nullptr}, {"calls", nullptr}}}),
         {{1, 4160, {"d", "d"}}}},
    };
    for (const auto& [name, lastStage, plans] : cases) {
        Json pack = validPack();
        // Functions of earlier stages never reach the plan.
        pack["stages"][0]["functions"] = Json::array({function("only_first", 2, "prefill")});
        // The case's functions become stage B, the last of the two stages.
        pack["stages"][1]["functions"] = lastStage;
        EXPECT_EQ(LFM3AudioPackConfig::decode(pack.dump()).functionPlans(), plans) << name;
    }
}

// Only the final extension goes: a.b.c keeps a.b, a name with no dot stays whole and .. is
// returned unchanged.
TEST(LFM3AudioPackConfig, PackageNamesLoseTheirExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"LFM3-A.mlpackage", "LFM3-A"},
        {"LFM3-Head-int8b32.mlmodelc", "LFM3-Head-int8b32"},
        {"plain", "plain"},
        {"a.b.c", "a.b"},
        {"..", ".."},
    };
    for (const auto& [package, name] : cases) EXPECT_EQ(LFM3AudioPackConfig::packageBaseName(package), name);
}

}  // namespace
}  // namespace sonvex
