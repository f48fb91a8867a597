// The host side of the Tamsel contract: the byte encoding of a call, the
// checks of a model's description and outputs, and the host's decision.
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "SonvexAudio/OtherRecognition/TamselManager.hpp"
#include "Tests/SonvexAudio/OtherRecognition/TamselTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureDescription;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLModelDescription;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::makeArray;
using platform::ml::testing::makePaddedArray;
using testing::hostSoftmax;
using testing::tamselErrorOf;

// Joined between the two count bounds in the expected invalidOptionCount messages, so the
// descriptions compare byte for byte.
const std::string enDash = "\xE2\x80\x93";

// Builds `count` copies of one text, for cases where only the number or the length of the options
// matters.
std::vector<std::string> options(std::size_t count, const std::string& text = "option") {
    return std::vector<std::string>(count, text);
}

TEST(TamselErrorTest, DescriptionsAndEquality) {
    // Each factory must render exactly this message. The checks below pin down equality: same kind
    // and value are equal, while different counts or kinds differ, and invalidModel and
    // invalidOutput differ even with the same text.
    const std::pair<TamselError, std::string> cases[] = {
        {TamselError::invalidOptionCount(1), "TAMSEL requires 2" + enDash + "32 options; received 1."},
        {TamselError::invalidOptionCount(33), "TAMSEL requires 2" + enDash + "32 options; received 33."},
        {TamselError::emptyOption(1), "TAMSEL option 1 is empty."},
        {TamselError::invalidModel("Unexpected input names"), "Invalid TAMSEL model: Unexpected input names"},
        {TamselError::invalidOutput("Unexpected output size"), "Invalid TAMSEL output: Unexpected output size"},
        {TamselError::emptyContext(), "TAMSEL requires a nonempty context."},
    };
    for (const auto& [error, description] : cases) EXPECT_EQ(error.what(), description);
    EXPECT_EQ(TamselError::invalidOptionCount(1), TamselError::invalidOptionCount(1));
    EXPECT_NE(TamselError::invalidOptionCount(1), TamselError::invalidOptionCount(33));
    EXPECT_NE(TamselError::invalidOptionCount(1), TamselError::emptyOption(1));
    EXPECT_NE(TamselError::invalidModel("x"), TamselError::invalidOutput("x"));
}

TEST(TamselEncodingTest, RefusalsComeInTheirOrder) {
    struct Case {
        std::string name;
        std::string context;
        std::vector<std::string> options;
        TamselError expected;
    };
    // Pins down the order of the checks: an empty context is reported before any count problem,
    // the count (2 to 32 options) before empty options, and among empty options the lowest index.
    // So a single empty option reports a count of 1, not an empty option.
    const Case cases[] = {
        {"empty context before the count", "", options(40), TamselError::emptyContext()},
        {"empty context with no options", "", {}, TamselError::emptyContext()},
        {"no options", "context", {}, TamselError::invalidOptionCount(0)},
        {"one option", "context", options(1), TamselError::invalidOptionCount(1)},
        {"33 options", "context", options(33), TamselError::invalidOptionCount(33)},
        {"an empty option", "context", {"A", "", "B"}, TamselError::emptyOption(1)},
        {"the first empty option", "context", {"", "B", ""}, TamselError::emptyOption(0)},
        {"count before an empty option", "context", {""}, TamselError::invalidOptionCount(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the thrown error matters here; the encoded result is discarded.
        const auto error = tamselErrorOf([&] { (void)TamselManager::encodeInputs(c.context, c.options); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, c.expected);
        // Comparing what() as well checks the rendered message, not just the equality operator.
        EXPECT_STREQ(error->what(), c.expected.what());
    }
}

// The ids a text should leave in a row of `limit` positions.
std::vector<std::int32_t> expectedIds(const std::string& text, std::size_t limit) {
    // Each byte becomes its unsigned value plus one, so 0x00 becomes 1 and 0xFF becomes 256,
    // leaving 0 for unused positions. Text longer than limit is cut, and shorter text is
    // zero-padded. Example: "ab" with limit 4 gives {98, 99, 0, 0}.
    std::vector<std::int32_t> ids(limit, 0);
    for (std::size_t index = 0; index < std::min(text.size(), limit); ++index)
        ids[index] = static_cast<unsigned char>(text[index]) + 1;
    return ids;
}

TEST(TamselEncodingTest, BytesLimitsAndSlots) {
    const std::string twoByte = "\xC3\xA9";  // "é"
    std::string cutInsideCharacter = "a";
    // One ASCII byte plus 112 two-byte characters makes 225 bytes, one over the 224-byte context
    // limit, so the cut at 224 falls after the first byte of the last character.
    for (int index = 0; index < 112; ++index) cutInsideCharacter += twoByte;  // 225 bytes
    struct Case {
        std::string name;
        std::string context;
        std::vector<std::string> options;
        bool contextWasTruncated;
        std::vector<std::int64_t> truncatedOptionIndices;
    };
    // The limits are 224 context bytes and 96 bytes per option. 224 context bytes are kept whole,
    // while 225 set contextWasTruncated, and a 97-byte option is listed by its index. Truncation
    // is byte-based, even inside a character, is reported through these fields and never raises an
    // error.
    const Case cases[] = {
        {"two options", "ctx", {"a", "b"}, false, {}},
        {"32 options", "ctx", options(32, "xy"), false, {}},
        {"224 context bytes", std::string(224, 'a'), {"a", "b"}, false, {}},
        {"225 context bytes", std::string(224, 'a') + "b", {"a", "b"}, true, {}},
        {"96 and 97 option bytes", "ctx", {std::string(96, 'o'), std::string(97, 'o'), "p"}, false, {1}},
        {"every option cut", "ctx", {std::string(200, 'o'), std::string(97, 'p')}, false, {0, 1}},
        {"a cut inside a character", cutInsideCharacter, {twoByte, "b"}, true, {}},
        {"bytes 0xFF and 0x00", std::string("\xFF\x00z", 3), {std::string(1, '\0'), "\xFF"}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TamselEncodedInput encoded = TamselManager::encodeInputs(c.context, c.options);
        EXPECT_EQ(encoded.contextWasTruncated, c.contextWasTruncated);
        EXPECT_EQ(encoded.truncatedOptionIndices, c.truncatedOptionIndices);
        EXPECT_EQ(std::vector<std::int32_t>(encoded.contextIds.begin(), encoded.contextIds.end()),
                  expectedIds(c.context, 224));
        // Checks all 32 slots: used slots hold their option's ids with mask 1, and unused slots
        // stay all zero with mask 0.
        for (std::size_t slot = 0; slot < 32; ++slot) {
            const bool used = slot < c.options.size();
            // optionIds is one flat row of 32 slots of 96 ids each, so slot s starts at s * 96.
            const auto begin = encoded.optionIds.begin() + static_cast<std::ptrdiff_t>(slot * 96);
            EXPECT_EQ(std::vector<std::int32_t>(begin, begin + 96), expectedIds(used ? c.options[slot] : "", 96))
                << "slot " << slot;
            EXPECT_EQ(encoded.optionMask[slot], used ? 1 : 0) << "slot " << slot;
        }
    }
    // The byte values at the edges of the id range, spelled out.
    const auto edges = TamselManager::encodeInputs(std::string("\xFF\x00z", 3), {std::string(1, '\0'), "\xFF"});
    // The context's 0xFF becomes 256 and its embedded NUL becomes 1, and position 3, past the
    // three bytes, is padding 0. The NUL option starts slot 0 with 1, and the 0xFF option starts
    // slot 1, at offset 96, with 256.
    EXPECT_EQ(edges.contextIds[0], 256);
    EXPECT_EQ(edges.contextIds[1], 1);
    EXPECT_EQ(edges.contextIds[3], 0);
    EXPECT_EQ(edges.optionIds[0], 1);
    EXPECT_EQ(edges.optionIds[96], 256);
    // The kept bytes end with the first byte of the last "é".
    EXPECT_EQ(TamselManager::encodeInputs(cutInsideCharacter, {"a", "b"}).contextIds[223], 0xC3 + 1);
}

// Pads the live values out to the 32 output slots, with zeros by default, so each case names only
// its live options.
std::vector<float> slots(std::vector<float> live, float padding = 0.0f) {
    live.resize(32, padding);
    return live;
}

TEST(TamselDecisionTest, OutputChecksAndTheChoice) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        std::string name;
        std::vector<float> logits;
        std::vector<float> probabilities;
        std::int64_t count;
        std::optional<std::string> error;  // none: accepted
        std::int64_t selected = 0;
    };
    // Valid probabilities for five live options, with a small value on padded slot 31 that decide
    // must refuse.
    auto padded = slots(hostSoftmax({1.0f, 0.5f, 0.2f, 0.1f, 0.0f}));
    padded[31] = 0.001f;
    auto negativeZero = slots({0.5f, 0.5f});
    // Negative zero compares equal to zero, so it counts as no mass on a padded slot and is
    // accepted.
    negativeZero[20] = -0.0f;
    auto nanAndAboveOne = slots({0.5f, 1.5f});
    auto nanLogits = slots({1.0f, nan});
    // The accepted cases show the choice is the largest live logit, with a tie going to the lower
    // index, and that logits of plus and minus 1e30 pass. The refusals cover a live count outside
    // 2 to 32, outputs not exactly 32 long, nonfinite values in either output (padded slots
    // included), probabilities outside [0, 1] and mass on padded slots. The case holding both NaN
    // and 1.5 shows nonfinite values are reported first.
    const Case cases[] = {
        {"a tie keeps the first", slots({2.0f, 2.0f, 1.0f}), slots(hostSoftmax({2.0f, 2.0f, 1.0f})), 3, {}, 0},
        {"the largest logit wins", slots({-1.0f, 3.0f, 2.5f}), slots({0.1f, 0.1f, 0.8f}), 3, {}, 1},
        {"a probability of exactly one", slots({0.0f, 9.0f}), slots({0.0f, 1.0f}), 2, {}, 1},
        {"negative zero on a padded slot", slots({1.0f, 0.0f}), negativeZero, 2, {}, 0},
        {"logits far apart", slots({-1e30f, 1e30f}), slots({0.0f, 1.0f}), 2, {}, 1},
        {"32 live slots", slots({}, 1.0f), slots({}, 1.0f / 32), 32, {}, 0},
        {"one option", slots({1.0f}), slots({1.0f}), 1, "Unexpected output size"},
        {"33 options", slots({1.0f}), slots({1.0f}), 33, "Unexpected output size"},
        {"31 logits", std::vector<float>(31, 0.0f), slots({0.5f, 0.5f}), 2, "Unexpected output size"},
        {"33 probabilities", slots({1.0f, 0.0f}), std::vector<float>(33, 0.0f), 2, "Unexpected output size"},
        {"a NaN logit", nanLogits, slots({0.5f, 0.5f}), 2, "Model outputs contain a nonfinite value"},
        {"an infinite padded logit", slots({1.0f, 0.0f}, infinity), slots({0.5f, 0.5f}), 2,
         "Model outputs contain a nonfinite value"},
        {"a NaN probability", slots({1.0f, 0.0f}), slots({nan, 0.5f}), 2, "Model outputs contain a nonfinite value"},
        {"nonfinite before out of range", nanLogits, nanAndAboveOne, 2, "Model outputs contain a nonfinite value"},
        {"just above one", slots({1.0f, 0.0f}), slots({1.0000001f, 0.0f}), 2,
         "Probabilities must be between zero and one"},
        {"below zero", slots({1.0f, 0.0f}), slots({-0.001f, 0.5f}), 2, "Probabilities must be between zero and one"},
        {"mass on a padded slot", slots({1.0f, 0.5f, 0.2f, 0.1f, 0.0f}), padded, 5,
         "Padded options received probability mass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            // A refused output always surfaces as invalidOutput carrying the case's text.
            const auto error = tamselErrorOf([&] { (void)TamselManager::decide(c.logits, c.probabilities, c.count); });
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, TamselError::invalidOutput(*c.error));
            continue;
        }
        // decide keeps the first count entries as live. The choice follows the logits even when
        // the model's probabilities favour another option: in the second case index 2 holds 0.8,
        // yet index 1 is selected.
        const TamselDecision decision = TamselManager::decide(c.logits, c.probabilities, c.count);
        const auto live = static_cast<std::ptrdiff_t>(c.count);
        const std::vector<float> liveLogits(c.logits.begin(), c.logits.begin() + live);
        EXPECT_EQ(decision.selectedIndex, c.selected);
        EXPECT_EQ(decision.liveLogits, liveLogits);
        // The choice and the probabilities are the host's; the model's own
        // probabilities are only passed on.
        EXPECT_EQ(decision.probabilities, hostSoftmax(liveLogits));
        EXPECT_EQ(decision.liveRawProbabilities,
                  std::vector<float>(c.probabilities.begin(), c.probabilities.begin() + live));
    }
}

// --- The model's description ----------------------------------------------

MLModelDescription contractDescription() { return MLModel::load(testing::tamselBundle())->modelDescription(); }

// Replaces or adds a multi-array feature of the given type and shape; operator[] creates the entry
// when the name is absent.
void setArray(MLModelDescription::ByName& features, const std::string& name, MLMultiArrayDataType type,
              std::vector<std::int64_t> shape) {
    auto& feature = features[name];
    feature.name = name;
    feature.type = platform::ml::MLFeatureType::multiArray;
    feature.multiArrayConstraint = platform::ml::MLMultiArrayConstraint{std::move(shape), type, {}};
}

TEST(TamselModelCheckTest, DescriptionsAgainstTheContract) {
    using Edit = std::function<void(MLModelDescription&)>;
    const auto f32 = MLMultiArrayDataType::float32;
    const auto f16 = MLMultiArrayDataType::float16;
    const auto i32 = MLMultiArrayDataType::int32;
    // Each case edits the shipped bundle's description. Further outputs are tolerated, but adding,
    // dropping or renaming any of the three inputs gives the one names message, even when shapes
    // are also wrong. Then each input and output must have its exact type and shape: int32 inputs,
    // with option_ids keeping its batch dimension, and float32 [1, 32] outputs. Logits are checked
    // before probabilities.
    const std::pair<std::string, std::pair<Edit, std::optional<std::string>>> cases[] = {
        {"the contract", {[](auto&) {}, std::nullopt}},
        {"a further output", {[&](auto& d) { setArray(d.outputDescriptionsByName, "x", f16, {7}); }, std::nullopt}},
        {"a fourth input",
         {[&](auto& d) { setArray(d.inputDescriptionsByName, "extra", i32, {1}); }, "Unexpected input names"}},
        {"a missing input",
         {[](auto& d) { d.inputDescriptionsByName.erase("option_mask"); }, "Unexpected input names"}},
        {"a renamed input",
         {[&](auto& d) {
              d.inputDescriptionsByName.erase("context_ids");
              setArray(d.inputDescriptionsByName, "context", i32, {1, 224});
          },
          "Unexpected input names"}},
        {"a float context",
         {[&](auto& d) {
              setArray(d.inputDescriptionsByName, "context_ids", f32, {1, 224});
          },
          "Unexpected shape or type for context_ids"}},
        {"a short mask",
         {[&](auto& d) {
              setArray(d.inputDescriptionsByName, "option_mask", i32, {1, 16});
          },
          "Unexpected shape or type for option_mask"}},
        {"options without their batch",
         {[&](auto& d) {
              setArray(d.inputDescriptionsByName, "option_ids", i32, {32, 96});
          },
          "Unexpected shape or type for option_ids"}},
        {"an input that is not an array",
         {[](auto& d) {
              auto& mask = d.inputDescriptionsByName["option_mask"];
              mask.type = platform::ml::MLFeatureType::int64;
              mask.multiArrayConstraint.reset();
          },
          "Unexpected shape or type for option_mask"}},
        {"half-precision logits",
         {[&](auto& d) {
              setArray(d.outputDescriptionsByName, "logits", f16, {1, 32});
          },
          "Unexpected shape or type for logits"}},
        {"logits checked before probabilities",
         {[&](auto& d) {
              d.outputDescriptionsByName.erase("logits");
              d.outputDescriptionsByName.erase("probabilities");
          },
          "Unexpected shape or type for logits"}},
        {"no probabilities",
         {[](auto& d) { d.outputDescriptionsByName.erase("probabilities"); },
          "Unexpected shape or type for probabilities"}},
        {"flat probabilities",
         {[&](auto& d) { setArray(d.outputDescriptionsByName, "probabilities", f32, {32}); },
          "Unexpected shape or type for probabilities"}},
    };
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        // A fresh description per case keeps one case's edits out of the next.
        MLModelDescription description = contractDescription();
        c.first(description);
        const auto error = tamselErrorOf([&] { TamselManager::validateModelDescription(description); });
        if (!c.second) {
            // The streamed message is evaluated only when the expectation fails, that is, when an
            // error exists.
            EXPECT_FALSE(error.has_value()) << error->what();
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, TamselError::invalidModel(*c.second));
        }
    }
}

TEST(TamselModelCheckTest, BuiltVariantsAreRefusedAtLoad) {
    // Compiled variant bundles show that loadFrom applies the description check. Variants with a
    // correct description but bad computed outputs load without error, leaving those faults to the
    // output checks.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"FourthInput.mlmodelc", "Unexpected input names"},
        {"MisnamedInput.mlmodelc", "Unexpected input names"},
        {"ShortMask.mlmodelc", "Unexpected shape or type for option_mask"},
        {"Float16Outputs.mlmodelc", "Unexpected shape or type for logits"},
        // Right in shape, wrong only in what they compute.
        {"NonfiniteLogits.mlmodelc", std::nullopt},
        {"ProbabilityAboveOne.mlmodelc", std::nullopt},
        {"PaddedMass.mlmodelc", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const fs::path bundle = testing::tamselVariant(name);
        const auto error = tamselErrorOf([&] { (void)TamselManager::loadFrom(bundle.string()); });
        if (!expected) {
            EXPECT_FALSE(error.has_value()) << error->what();
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(*error, TamselError::invalidModel(*expected));
        }
    }
    // A manager built from a null model throws invalidModel with "No model".
    EXPECT_EQ(tamselErrorOf([] { TamselManager manager(nullptr); }), TamselError::invalidModel("No model"));
}

// --- Reading the outputs --------------------------------------------------

TEST(TamselOutputTest, ReadsFloat32SlotVectorsThroughTheirStrides) {
    std::vector<float> values(32);
    // Distinct values from -3 to 12.5 in steps of 0.5, so a misread element or stride shows as a
    // mismatch.
    for (std::size_t index = 0; index < values.size(); ++index) values[index] = 0.5f * static_cast<float>(index) - 3;
    const TamselSlotValues expected = [&] {
        TamselSlotValues array{};
        std::copy(values.begin(), values.end(), array.begin());
        return array;
    }();
    const MLDictionaryFeatureProvider contiguous({{"logits", makeArray({1, 32}, values)}});
    EXPECT_EQ(TamselTensors::readOutputVector("logits", contiguous), expected);
    // The same values stored with padding (40) must read identically, so the reader goes through
    // the array's strides rather than its raw storage.
    const MLDictionaryFeatureProvider strided({{"logits", makePaddedArray({1, 32}, values, 40)}});
    EXPECT_EQ(TamselTensors::readOutputVector("logits", strided), expected);

    // A missing name, a float16 or int32 element type, a shape other than [1, 32] and a non-array
    // value all yield the one message naming the required float32 [1, 32].
    const std::pair<std::string, MLDictionaryFeatureProvider::Dictionary> refused[] = {
        {"missing", {{"probabilities", makeArray({1, 32}, values)}}},
        {"float16", {{"logits", makeArray({1, 32}, values, MLMultiArrayDataType::float16)}}},
        {"int32", {{"logits", makeArray({1, 32}, values, MLMultiArrayDataType::int32)}}},
        {"[1, 31]", {{"logits", makeArray({1, 31}, std::vector<float>(values.begin(), values.end() - 1))}}},
        {"[32]", {{"logits", makeArray({32}, values)}}},
        {"[1, 32, 1]", {{"logits", makeArray({1, 32, 1}, values)}}},
        {"a number", {{"logits", MLFeatureValue::withDouble(1.0)}}},
    };
    for (const auto& [name, dictionary] : refused) {
        SCOPED_TRACE(name);
        const MLDictionaryFeatureProvider provider(dictionary);
        const auto error = tamselErrorOf([&] { (void)TamselTensors::readOutputVector("logits", provider); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, TamselError::invalidOutput("logits must be float32 [1, 32]"));
    }
}

TEST(TamselOutputTest, Int32ArraysHoldTheirValuesRowMajor) {
    const std::vector<std::int32_t> values = {1, 2, 3, 4, 5, 6};
    const auto array = TamselTensors::makeInt32Array(values, {1, 2, 3});
    EXPECT_EQ(array->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(array->shape(), (std::vector<std::int64_t>{1, 2, 3}));
    // In shape [1, 2, 3], index {0, 1, 0} is row-major offset 1 * 3 = 3, the fourth value, 4.
    EXPECT_EQ(array->value(std::vector<std::int64_t>{0, 1, 0}), 4.0);
    EXPECT_EQ(platform::ml::testing::elements(*array), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Six values cannot fill shape [1, 5], and the mismatch throws MLModelError rather than a
    // TamselError.
    EXPECT_THROW((void)TamselTensors::makeInt32Array(values, {1, 5}), platform::ml::MLModelError);
}

}  // namespace
}  // namespace sonvex
