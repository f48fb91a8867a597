// "tokenizer.json" is downloaded with the CTC models: loading must refuse
// any file with the tokenizer's own error or the JSON parser's, and a loaded
// tokenizer must encode any text without failing, the rank table giving the
// same ids as the plain scan of the merge list.
//
// Input: the file, then optionally a NUL byte and a text to encode.

#include "Platform/Json/JsonDecoding.hpp"
#include "SonvexAudio/Vocabulary/BpeTokenizer.hpp"
#include "Tests/Fuzz/FuzzInput.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [file, text] = korvane::fuzz::splitAtNul(data, size, "Hello World");
    std::optional<sonvex::BpeTokenizer> tokenizer;
    try {
        tokenizer.emplace(sonvex::BpeTokenizer::parse(file));
    } catch (const sonvex::BpeTokenizer::Error&) {
        return 0;
    } catch (const platform::json::DecodingError&) {
        return 0;
    } catch (...) {
        std::abort();
    }
    for (const bool marker : {true, false}) {
        try {
            const auto ids = tokenizer->encode(text, false, marker);
            if (ids != tokenizer->encodeScanningMerges(text, marker)) std::abort();
            if (ids != tokenizer->encode(text, true, marker)) std::abort();
            if (marker && ids.empty()) std::abort();
        } catch (...) {
            std::abort();
        }
    }
    return 0;
}
