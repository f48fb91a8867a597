// The rescorer's text forms: the matching normaliser, the similarity, the
// leading capital of replacements and the normalised forms of terms.
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/System/StringUtils.hpp"
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"

#include <algorithm>
#include <unordered_set>

namespace sonvex {

namespace unicode = platform::unicode;

// Lowercases, then keeps letters, marks, numbers, apostrophes and hyphens, and drops every other
// character without splitting there. For example, "  Rock&Roll,\tNow! " gives "rockroll now".
std::string VocabularyRescorer::normalize(std::string_view text) {
    std::string normalized;
    normalized.reserve(text.size());
    bool lastWasSeparator = true;
    for (const char32_t scalar : unicode::scalars(unicode::lowercased(text))) {
        if (vocabularytext::isAlphanumeric(scalar) || scalar == U'\'' || scalar == U'-') {
            unicode::appendUtf8(normalized, scalar);
            lastWasSeparator = false;
        } else if (scalar == U'\t' || scalar == U'\n' || scalar == U' ') {
            // Starting with lastWasSeparator true and checking for an empty result means no
            // leading space is ever written, and a run of separators gives one space. A trailing
            // space can remain, and the trim below removes it.
            if (!lastWasSeparator && !normalized.empty()) normalized += ' ';
            lastWasSeparator = true;
        }
    }
    return unicode::trimmingWhitespaceAndNewlines(normalized);
}

// Equals 1 minus the edit distance over the longer length in characters. For example, "Cat" and
// "cut" have distance 1 over length 3, giving about 0.667. Two empty strings give 1.
float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    const std::string lowerA = unicode::lowercased(a);
    const std::string lowerB = unicode::lowercased(b);
    const std::size_t longer = std::max(vocabularytext::characterCount(lowerA), vocabularytext::characterCount(lowerB));
    if (longer == 0) return 1.0f;
    const int distance = StringUtils::levenshteinDistance(lowerA, lowerB);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

// Changes only the first character, and only when the source starts uppercase and the replacement
// starts lowercase. For example, source "Kuber" and replacement "cuba" give "Cuba". An empty
// source or replacement returns the replacement unchanged.
std::string VocabularyRescorer::matchLeadingCapitalization(std::string_view source, std::string_view replacement) {
    const auto firstOf = [](std::string_view text) -> std::string_view {
        const auto spans = vocabularytext::characterSpans(text);
        return spans.empty() ? std::string_view() : text.substr(0, spans.front().end);
    };
    const std::string_view sourceFirst = firstOf(source);
    const std::string_view replacementFirst = firstOf(replacement);
    if (sourceFirst.empty() || replacementFirst.empty()) return std::string(replacement);
    const char32_t sourceScalar = unicode::scalars(sourceFirst).front();
    const char32_t replacementScalar = unicode::scalars(replacementFirst).front();
    if (!unicode::isUppercase(sourceScalar) || !unicode::isLowercase(replacementScalar))
        return std::string(replacement);
    return unicode::uppercased(replacementFirst) + std::string(replacement.substr(replacementFirst.size()));
}

// Yields the canonical form first, with no alias, then each alias in order. A spelling whose
// normalized text is empty, or already added, is skipped, so an alias normalizing like the
// canonical text adds nothing.
std::vector<NormalizedForm> VocabularyRescorer::buildNormalizedForms(std::string_view canonical,
                                                                     const std::vector<std::string>& aliases) {
    std::vector<NormalizedForm> forms;
    std::unordered_set<std::string> seen;
    const auto add = [&](std::string_view source, std::optional<std::string> matchedAlias) {
        std::string normalized = normalize(source);
        if (normalized.empty() || !seen.insert(normalized).second) return;
        const int wordCount = static_cast<int>(vocabularytext::splitting(normalized, ' ').size());
        forms.push_back({std::move(normalized), wordCount, std::move(matchedAlias)});
    };
    add(canonical, std::nullopt);
    for (const auto& alias : aliases) add(alias, alias);
    return forms;
}

VocabularyRescorer::TermForms VocabularyRescorer::buildNormalizedTermForms(
    const std::vector<CustomVocabularyTerm>& terms) {
    std::unordered_map<std::string, std::vector<std::string>> aliasesByText;
    for (const auto& term : terms) {
        // operator[] creates an entry even for a term without aliases, so the lookup when building
        // forms always finds its group.
        auto& shared = aliasesByText[term.textLowercased()];
        if (term.aliases()) shared.insert(shared.end(), term.aliases()->begin(), term.aliases()->end());
    }
    // A term's own aliases are part of its group's, and a form already seen
    // is not added again: the forms depend on the term's text alone, so
    // each text's are built once however many terms share it.
    std::unordered_map<std::string, std::shared_ptr<const std::vector<NormalizedForm>>> formsByText;
    TermForms forms;
    for (const auto& term : terms) {
        // The cache is keyed by the exact text, but the aliases come from the lowercased group.
        // "Foo" and "foo" are therefore built separately, from the same pooled aliases.
        auto built = formsByText.find(term.text());
        if (built == formsByText.end()) {
            built = formsByText
                        .emplace(term.text(), std::make_shared<const std::vector<NormalizedForm>>(buildNormalizedForms(
                                                  term.text(), aliasesByText[term.textLowercased()])))
                        .first;
        }
        // Keys that share a text point to the same shared vector. insert_or_assign on a repeated
        // key stores the pointer for that same text again.
        forms.insert_or_assign(TermFormKey{term.text(), term.aliases().value_or(std::vector<std::string>{})},
                               built->second);
    }
    return forms;
}

// Without the fold, normalize drops U+2019 as punctuation. "don’t" would become "dont" while
// "don't" stays "don't". Folding first makes both spellings "don't".
std::string VocabularyRescorer::normalizeFolded(std::string_view text) {
    return normalize(vocabularytext::unifyingApostrophes(text));
}

}  // namespace sonvex
