// Parses arbitrary bytes; whatever parses must write as one line that parses
// back to the same value, and reading it must fail only with DecodingError.
#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::json value;
    try {
        value = platform::json::parse(text);
    } catch (const platform::json::DecodingError&) {
        return 0;
    }
    std::string line = platform::json::writeLine(value);
    if (line.find('\n') != std::string::npos || platform::json::parse(line) != value) {
        std::abort();
    }
    try {
        platform::json::Reader reader(value);
        if (reader.isObject()) {
            (void)reader.getOptional<std::string>("_tag");
            (void)reader.getOptional<std::uint64_t>("id");
            (void)reader.getOptional<std::vector<std::vector<double>>>("spans");
        }
    } catch (const platform::json::DecodingError&) {}
    return 0;
}
