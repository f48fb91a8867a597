// Decoded model text is any bytes: the scan never fails, every token it
// reports is "<|" name "|>" in order without overlap, removal keeps exactly the
// bytes between them, and on short inputs it agrees with the pattern as a
// regular expression.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "SonvexAudio/OtherRecognition/SpecialTokens.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto tokens = sonvex::findSpecialTokens(text);
    std::string kept;
    std::size_t from = 0;
    for (const auto& token : tokens) {
        if (token.offset < from || token.length != token.name.size() + 4 || token.offset + token.length > size)
            std::abort();
        if (text.substr(token.offset, token.length) != "<|" + token.name + "|>") std::abort();
        if (token.name.find('|') != std::string::npos) std::abort();
        kept.append(text.substr(from, token.offset - from));
        from = token.offset + token.length;
    }
    kept.append(text.substr(from));
    if (sonvex::removingSpecialTokens(text) != kept) std::abort();

    // The library's matcher recurses per byte; keep it to short inputs.
    if (size <= 256) {
        static const std::regex pattern("<\\|([^|]*)\\|>");
        std::size_t index = 0;
        for (auto it = std::cregex_iterator(text.data(), text.data() + size, pattern); it != std::cregex_iterator();
             ++it, ++index) {
            if (index >= tokens.size()) std::abort();
            if (static_cast<std::size_t>(it->position()) != tokens[index].offset) std::abort();
            if ((*it)[1].str() != tokens[index].name) std::abort();
        }
        if (index != tokens.size()) std::abort();
    }
    return 0;
}
