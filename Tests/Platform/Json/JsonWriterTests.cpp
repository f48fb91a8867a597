/*
 * Checks writeLine, which renders an nlohmann::json value as one compact line. In every object
 * "_tag" comes first, and the other keys follow in case-insensitive order with byte order breaking
 * ties; arrays keep their order. Numbers take their shortest form with no ".0", and values wrapped
 * by float32 are written from the float's shortest decimal. Slashes stay unescaped, control
 * characters are escaped, and bytes that are not UTF-8 become U+FFFD. NaN, infinity and binary
 * values anywhere in the tree throw EncodingError. A random test compares float32 text with
 * formatFloat and reads it back bit for bit.
 */
#include "Platform/Json/JsonWriter.hpp"

#include "Platform/Json/FloatFormat.hpp"
#include "Platform/Json/JsonDecoding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

using nlohmann::json;
using platform::json::EncodingError;
using platform::json::float32;
using platform::json::writeLine;

TEST(JsonWriter, WritesTheHouseForm) {
    struct Case {
        const char* name;
        json value;
        const char* text;
    };
    const Case cases[] = {
        {"tag first, then case-insensitive order", json{{"result", 1}, {"_tag", "Reply"}, {"id", 7}},
         R"({"_tag":"Reply","id":7,"result":1})"},
        {"case-insensitive, not byte order",
         json{{"system-audio", "granted"}, {"Microphone", "denied"}, {"accessibility", "unknown"}},
         R"({"accessibility":"unknown","Microphone":"denied","system-audio":"granted"})"},
        {"camel-case keys",
         json{{"sessionId", "s"}, {"inputDevice", nullptr}, {"gapSamples", 0}, {"_tag", "DeviceChanged"}},
         R"({"_tag":"DeviceChanged","gapSamples":0,"inputDevice":null,"sessionId":"s"})"},
        {"keys equal but for case tie on byte order", json{{"a", 1}, {"A", 2}, {"B", 3}}, R"({"A":2,"a":1,"B":3})"},
        {"a prefix sorts first", json{{"ab", 1}, {"a", 2}}, R"({"a":2,"ab":1})"},
        {"slashes are not escaped", json{{"directory", "/Users/me/Sessions/s1"}},
         R"({"directory":"/Users/me/Sessions/s1"})"},
        {"full unsigned 64-bit", json{{"samples", std::numeric_limits<std::uint64_t>::max()}},
         R"({"samples":18446744073709551615})"},
        {"signed extremes", json::array({std::numeric_limits<std::int64_t>::min(), -1, 0}),
         R"([-9223372036854775808,-1,0])"},
        {"nested objects sort at every level",
         json{{"inputs", {{"systemDefault", nullptr}, {"inUse", nullptr}, {"devices", json::array()}}},
              {"_tag", "Inputs"}},
         R"({"_tag":"Inputs","inputs":{"devices":[],"inUse":null,"systemDefault":null}})"},
        {"arrays keep their order",
         json{{"lanes",
               json::array({json{{"status", "ok"}, {"lane", "mic"}}, json{{"status", "silent"}, {"lane", "system"}}})}},
         R"({"lanes":[{"lane":"mic","status":"ok"},{"lane":"system","status":"silent"}]})"},
        {"float32 values in shortest form",
         json::array({float32(11.0f / 12.0f), float32(1e-05f), float32(0.1f), float32(-12.25f), float32(3.0f)}),
         R"([0.9166667,1e-05,0.1,-12.25,3])"},
        {"doubles in shortest form", json::array({1.0, 2.5, 0.1, 1e-05, 1e16, -0.0}),
         R"([1,2.5,0.1,1e-05,10000000000000000,-0])"},
        {"nested arrays with null entries",
         json{{"embeddings", json::array({json::array({float32(0.5f), float32(-1.0f)}), nullptr, json::array()})}},
         R"({"embeddings":[[0.5,-1],null,[]]})"},
        {"flags and null", json::array({true, false, nullptr}), "[true,false,null]"},
        {"escapes only where required", json("quote\" back\\ line\n tab\t bell\x01 del\x7f"),
         R"("quote\" back\\ line\n tab\t bell\u0001 del)"
         "\x7f"
         R"(")"},
        {"UTF-8 passes through", json("Caf\xC3\xA9 \xF0\x9F\x8E\xA4"), "\"Caf\xC3\xA9 \xF0\x9F\x8E\xA4\""},
        {"bytes that are not UTF-8 become U+FFFD",
         json(std::string("a\xFF"
                          "b\xC3")),
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
        {"empty object", json::object(), "{}"},
    };
    for (const auto& c : cases) {
        // The case name labels a failure.
        EXPECT_EQ(writeLine(c.value), c.text) << c.name;
    }
}

// Each case hides the refused value at a different depth; binary data is refused just like a
// non-finite number.
TEST(JsonWriter, RefusesNonFiniteNumbersAnywhere) {
    const json cases[] = {
        json(std::nan("")),
        json{{"a", json::array({1, std::numeric_limits<double>::infinity()})}},
        json::array({json::array({float32(-std::numeric_limits<float>::infinity())})}),
        json::binary({1, 2}),
    };
    for (const auto& value : cases) {
        EXPECT_THROW(writeLine(value), EncodingError);
    }
}

// The two texts may differ in notation, as "3" against "3.0", so they are parsed and compared as
// values rather than as strings. The written text must also read back through parse and
// Reader::float32 to the original bits.
TEST(JsonWriter, Float32TextReadsBackToTheSameFloat) {
    std::mt19937 random(11);
    std::uniform_int_distribution<std::uint32_t> bits;
    for (int i = 0; i < 20000; ++i) {
        float value = std::bit_cast<float>(bits(random));
        if (!std::isfinite(value)) {
            continue;
        }
        // The written number is the float's shortest decimal, whatever its
        // notation: both texts name the same decimal value.
        std::string text = writeLine(float32(value));
        std::string shortest = platform::formatFloat(value);
        double written = 0;
        double decimal = 0;
        // Parsing as double rather than float keeps any difference in the decimal digits visible,
        // instead of rounding both texts to the same float.
        std::from_chars(text.data(), text.data() + text.size(), written);
        std::from_chars(shortest.data(), shortest.data() + shortest.size(), decimal);
        ASSERT_EQ(written, decimal) << text << " vs " << shortest;
        float back = platform::json::Reader(platform::json::parse(text)).float32();
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(value)) << text;
    }
}
