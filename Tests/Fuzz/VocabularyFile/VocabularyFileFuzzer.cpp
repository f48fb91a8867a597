// Vocabulary files come from users and hosts: both loaders and the format
// detection must refuse any input with the JSON decoder's or the text
// decoder's error and nothing else, and every term they return must be
// clean: non-empty, and either unchanged by a second clean-up or, where the
// clean-up rebuilt it around control characters, holding no white space but
// plain spaces. (A rebuild judges the text's own characters: once a tab
// between a space and a combining mark is gone, the two make one character
// that a second rebuild would judge again.)

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Vocabulary/CustomVocabularyContext.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool clean(const std::string& text) {
    namespace unicode = platform::unicode;
    if (text.empty()) return false;
    if (sonvex::CustomVocabularyContext::sanitize(text).text == text) return true;
    const std::u32string scalars = unicode::scalars(text);
    return std::any_of(scalars.begin(), scalars.end(), [](char32_t c) { return unicode::isControlOrFormat(c); }) &&
           std::none_of(scalars.begin(), scalars.end(),
                        [](char32_t c) { return c != U' ' && unicode::isWhiteSpace(c); });
}

void checkTerms(const sonvex::CustomVocabularyContext& context) {
    using sonvex::CustomVocabularyContext;
    for (const auto& term : context.terms) {
        if (!clean(term.text())) std::abort();
        if (term.aliases()) {
            if (term.aliases()->empty()) std::abort();
            for (const auto& alias : *term.aliases())
                if (!clean(alias)) std::abort();
        }
        if (term.minSimilarity() && !(*term.minSimilarity() >= 0.0f && *term.minSimilarity() <= 1.0f)) std::abort();
    }
}

template <class Load>
void run(Load&& load) {
    try {
        checkTerms(load());
    } catch (const platform::json::DecodingError&) {
    } catch (const platform::unicode::UnicodeError&) {
    } catch (...) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        sonvex::AppLogger::setMinimumLevel(sonvex::AppLogger::Level::fault);
        return true;
    }();
    (void)quiet;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    using sonvex::CustomVocabularyContext;
    run([&] { return CustomVocabularyContext::parseJson(bytes); });
    run([&] { return CustomVocabularyContext::parseSimpleFormat(bytes); });
    run([&] {
        return CustomVocabularyContext::looksLikeJson(bytes) ? CustomVocabularyContext::parseJson(bytes)
                                                             : CustomVocabularyContext::parseSimpleFormat(bytes);
    });
    return 0;
}
