/*
 * Splits recogniser token timings into words and builds the rescorer and its lookup tables of
 * normalised term forms. `create` loads the CTC tokenizer before the constructor runs, so a failed
 * load leaves no rescorer behind. The constructor builds the shared per-term form lists and
 * flattens them into one set of normalised texts. `makeWordTimings` walks the tokens once, keeping
 * an open word and closing it at each word-boundary piece. `normalizedForms` reads the precomputed
 * lists and builds forms directly only for a term that has no entry.
 */
#include "SonvexAudio/Vocabulary/VocabularyRescorer.hpp"

#include "Platform/Unicode/UnicodeScalars.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Vocabulary/VocabularyText.hpp"

#include <cmath>
#include <limits>

namespace sonvex {

namespace {

// Malformed bytes are skipped one at a time, so a bad byte neither throws nor ends the scan; the
// result is true at the first letter, mark or digit.
bool holdsAlphanumeric(std::string_view text) {
    std::size_t offset = 0;
    while (true) {
        const auto step = platform::unicode::nextScalar(text, offset);
        if (step.kind == platform::unicode::ScalarStep::Kind::end) return false;
        if (step.kind == platform::unicode::ScalarStep::Kind::malformed) {
            ++offset;
            continue;
        }
        if (vocabularytext::isAlphanumeric(step.scalar)) return true;
    }
}

}  // namespace

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    const std::filesystem::path folder =
        ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::defaultTokenizerDirectory();
    // A CtcTokenizer::Error thrown here propagates before any rescorer exists.
    CtcTokenizer tokenizer = CtcTokenizer::load(folder);
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config);
}

// The member order matters: vocabulary_ is set before normalizedTermForms_, which is built from
// the moved vocabulary_, not from the moved-from parameter.
VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::optional<CtcTokenizer> ctcTokenizer, Config config)
    : logger_("VocabularyRescorer"),
      spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      normalizedTermForms_(buildNormalizedTermForms(vocabulary_.terms)),
      config_(config) {
    // Each shared list once.
    std::unordered_set<const std::vector<NormalizedForm>*> seen;
    // Several keys can point at one list through the shared_ptr; deduplicating by pointer walks
    // each list once.
    for (const auto& [key, forms] : normalizedTermForms_)
        if (seen.insert(forms.get()).second)
            for (const auto& form : *forms) vocabularyNormalizedSet_.insert(form.normalized);
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::makeWordTimings(std::span<const TokenTiming> tokens) {
    // Infinity means no alphanumeric token has been seen, and close() leaves minConfidence unset
    // in that case.
    constexpr float noConfidence = std::numeric_limits<float>::infinity();
    std::vector<WordTiming> words;
    std::string text;
    std::size_t firstToken = 0;
    std::size_t lastKept = 0;
    double startTime = 0;
    double endTime = 0;
    bool rangeValid = true;
    float minConfidence = noConfidence;
    bool skippedSinceKept = false;

    const auto close = [&] {
        std::string trimmed = platform::unicode::trimmingBlanks(text);
        if (trimmed.empty()) return;
        WordTiming word{std::move(trimmed), startTime, endTime, std::nullopt, std::nullopt};
        // The range is half-open and ends after the last kept token, so trailing skipped tokens
        // are excluded; for "▁he", "<blank>", "llo" the word is "hello" but rangeValid is false,
        // so it has no range.
        if (rangeValid) word.tokenRange = IndexRange{static_cast<int>(firstToken), static_cast<int>(lastKept + 1)};
        if (std::isfinite(minConfidence)) word.minConfidence = minConfidence;
        words.push_back(std::move(word));
    };

    for (std::size_t index = 0; index < tokens.size(); ++index) {
        const TokenTiming& token = tokens[index];
        if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") {
            skippedSinceKept = true;
            continue;
        }
        // With no open text, a non-boundary piece starts a word of its own; for example, a lone
        // "▁" strips to empty, so the next piece opens a fresh word.
        if (!isWordBoundary(token.token) && !text.empty()) {
            text += token.token;
            if (skippedSinceKept) rangeValid = false;
        } else {
            close();
            text = stripWordBoundaryPrefix(token.token);
            firstToken = index;
            startTime = token.startTime;
            rangeValid = true;
            minConfidence = noConfidence;
        }
        // Only pieces holding a letter, mark or digit count, so a low-confidence punctuation piece
        // does not lower the word's minimum.
        if (holdsAlphanumeric(token.token)) minConfidence = std::min(minConfidence, token.confidence);
        endTime = token.endTime;
        lastKept = index;
        skippedSinceKept = false;
    }
    // Flushes the last open word, which no later boundary would close.
    close();
    return words;
}

std::vector<NormalizedForm> VocabularyRescorer::normalizedForms(const CustomVocabularyTerm& term) const {
    if (!normalizedTermForms_.empty()) {
        const auto found =
            normalizedTermForms_.find(TermFormKey{term.text(), term.aliases().value_or(std::vector<std::string>{})});
        if (found != normalizedTermForms_.end()) return *found->second;
    }
    // A term outside the map gathers the aliases of every vocabulary term with the same
    // lower-cased text, then its own; buildNormalizedForms drops repeated normalised texts.
    std::vector<std::string> aliases;
    for (const auto& other : vocabulary_.terms)
        if (other.textLowercased() == term.textLowercased() && other.aliases())
            aliases.insert(aliases.end(), other.aliases()->begin(), other.aliases()->end());
    if (term.aliases()) aliases.insert(aliases.end(), term.aliases()->begin(), term.aliases()->end());
    return buildNormalizedForms(term.text(), aliases);
}

}  // namespace sonvex
