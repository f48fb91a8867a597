// Vocabulary files come from users and hosts: both loaders and the format
// detection must refuse any input with the JSON decoder's or the text
// decoder's error and nothing else, and every term they return must be
// clean (non-empty, and unchanged by a second clean-up).

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Vocabulary/CustomVocabularyContext.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void checkTerms(const sonvex::CustomVocabularyContext& context) {
    using sonvex::CustomVocabularyContext;
    for (const auto& term : context.terms) {
        if (term.text().empty()) std::abort();
        if (CustomVocabularyContext::sanitize(term.text()).text != term.text()) std::abort();
        if (term.aliases()) {
            if (term.aliases()->empty()) std::abort();
            for (const auto& alias : *term.aliases())
                if (alias.empty() || CustomVocabularyContext::sanitize(alias).text != alias) std::abort();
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
