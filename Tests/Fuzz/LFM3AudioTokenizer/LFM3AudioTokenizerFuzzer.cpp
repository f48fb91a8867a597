// "assets/tokenizer.json" is downloaded with the LFM3-Audio models: creating
// the tokenizer must refuse any file with the JSON parser's error, the
// recogniser's own or the pattern's, and a tokenizer it makes must encode
// and decode any text without failing or looping: every id comes from the
// file (or is 0 for an unknown symbol), and the decoded text is valid UTF-8.
//
// Input: the file, then optionally a NUL byte and a text to encode.

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Unicode/RegularExpression.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"
#include "SonvexAudio/AudioLanguageModel/LFM3AudioTokenizer.hpp"
#include "Tests/Fuzz/FuzzInput.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [file, text] = korvane::fuzz::splitAtNul(data, size, "<|startoftext|>Hello world, it's 2024!\n");
    std::optional<sonvex::LFM3AudioTokenizer> tokenizer;
    try {
        tokenizer.emplace(file, "tokenizer.json");
    } catch (const sonvex::LFM3AudioError& error) {
        if (error.kind() != sonvex::LFM3AudioError::Kind::invalidModel) std::abort();
        return 0;
    } catch (const platform::json::DecodingError&) {
        return 0;
    } catch (const platform::unicode::RegularExpressionError&) {
        return 0;
    } catch (...) {
        std::abort();
    }
    try {
        const auto ids = tokenizer->encode(text);
        if (ids != tokenizer->encode(text)) std::abort();  // the cache answers as the first pass did
        for (const bool skipSpecial : {true, false}) {
            if (!platform::unicode::isValidUtf8(tokenizer->decode(ids, skipSpecial))) std::abort();
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}
