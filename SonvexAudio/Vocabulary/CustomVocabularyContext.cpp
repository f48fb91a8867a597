/*
 * Reads custom vocabulary files in either of two formats and cleans every term and alias before it
 * reaches a context. Both parsers skip a leading byte-order mark, run each text through sanitize
 * and drop terms that clean to nothing. The JSON path also reads the thresholds and logs warnings.
 * The text path gives each term the fixed weight 10. loadVocabularyFile picks a parser from the
 * first byte that is not a blank. loadWithCtcTokens adds the CTC models and tokenizer to fill in
 * each term's CTC token ids.
 */
#include "SonvexAudio/Vocabulary/CustomVocabularyContext.hpp"

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/System/FileContents.hpp"
#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"

#include <nlohmann/json.hpp>

namespace sonvex {

namespace fs = std::filesystem;
namespace unicode = platform::unicode;

namespace {

// The weight given to every term of the text format, which has no way to state one.
constexpr float textFileWeight = 10.0f;

// Made on first use and shared by every call in this file.
AppLogger& logger() {
    static AppLogger instance("CustomVocabulary");
    return instance;
}

// The bytes after a UTF-8 byte-order mark, if one leads.
std::string_view withoutByteOrderMark(std::string_view bytes) {
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    if (bytes.substr(0, mark.size()) == mark) bytes.remove_prefix(mark.size());
    return bytes;
}

// LF, VT, FF and CR, NEL, and the Unicode line and paragraph separators. A CR LF pair counts as
// two breaks with nothing between them.
bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Lines split at every line break (CR LF counts once), empty lines dropped.
std::vector<std::u32string> lines(const std::u32string& text) {
    std::vector<std::u32string> result;
    std::u32string current;
    for (const char32_t c : text) {
        if (isLineBreak(c)) {
            // A run of breaks leaves current empty, so no empty line is pushed; for "a\r\n\r\nb"
            // the result is {"a", "b"}.
            if (!current.empty()) result.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last line needs no closing break to be kept.
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

// Aliases that clean to nothing are dropped, and their sanitising warnings are thrown away.
std::vector<std::string> sanitizedAliases(const std::vector<std::string>& aliases) {
    std::vector<std::string> kept;
    for (const auto& alias : aliases) {
        auto cleaned = CustomVocabularyContext::sanitize(alias).text;
        if (!cleaned.empty()) kept.push_back(std::move(cleaned));
    }
    return kept;
}

// An alias list that ends up empty becomes absent, so terms built by these parsers never hold an
// empty alias vector.
std::optional<std::vector<std::string>> presentOrNone(std::vector<std::string> aliases) {
    if (aliases.empty()) return std::nullopt;
    return aliases;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

}  // namespace

CustomVocabularyContext::Sanitized CustomVocabularyContext::sanitize(std::string_view text) {
    Sanitized result;
    const std::u32string scalars = unicode::scalars(text);
    bool hasControl = false;
    // A single control or format scalar anywhere turns on the white-space stripping below.
    for (const char32_t c : scalars) hasControl = hasControl || unicode::isControlOrFormat(c);
    if (hasControl) {
        result.warnings.emplace_back("contains control characters");
        // Works on grapheme clusters and tests only each cluster's first scalar. A cluster is kept
        // if it is a plain space or does not start with white space; e.g. "A\tB" becomes "AB",
        // while "A B" keeps its space.
        for (auto& character : unicode::graphemeClusters(text)) {
            const char32_t first = unicode::scalars(character).front();
            if (character == " " || !unicode::isWhiteSpace(first)) result.text += character;
        }
    } else {
        result.text = std::string(text);
    }
    // A text that is not canonically equal to its diacritic-folded form holds a diacritic; e.g.
    // "café" folds to "cafe" and gets the warning.
    if (!unicode::canonicallyEqual(unicode::foldingDiacritics(result.text), result.text)) {
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    }
    bool digits = false;
    bool unusual = false;
    // The checks run on the cleaned text, not the input. A digit is neither a letter, mark, blank,
    // hyphen nor apostrophe, so "R2D2" gets both the numbers and the unusual-characters warning.
    for (const char32_t c : unicode::scalars(result.text)) {
        digits = digits || unicode::isDecimalDigit(c);
        unusual = unusual || !(unicode::isLetterOrMark(c) || unicode::isBlank(c) || c == U'-' || c == U'\'');
    }
    if (digits) result.warnings.emplace_back("contains numbers");
    if (unusual) result.warnings.emplace_back("contains unusual characters");
    return result;
}

CustomVocabularyContext CustomVocabularyContext::parseJson(std::string_view bytes) {
    // A document that does not parse throws here, before any term is decoded.
    const nlohmann::json document = platform::json::parse(withoutByteOrderMark(bytes));
    const platform::json::Reader config(document);
    // Every value is decoded before anything is built, as one document.
    std::vector<CustomVocabularyTerm> decoded;
    for (const auto& term : config.member("terms").elements()) decoded.push_back(CustomVocabularyTerm::decode(term));
    CustomVocabularyContext context;
    // Each threshold missing from the document falls back to its default; the default of 3 for
    // minTermLength equals the field's own initialiser.
    context.alpha = config.getOptional<float>("alpha").value_or(ContextBiasingConstants::defaultAlpha);
    context.minCtcScore =
        config.getOptional<float>("minCtcScore").value_or(ContextBiasingConstants::defaultMinVocabCtcScore);
    context.minSimilarity =
        config.getOptional<float>("minSimilarity").value_or(ContextBiasingConstants::defaultMinSimilarity);
    context.minCombinedConfidence = config.getOptional<float>("minCombinedConfidence")
                                        .value_or(ContextBiasingConstants::defaultMinCombinedConfidence);
    context.minTermLength = config.getOptional<int>("minTermLength").value_or(3);

    for (const auto& term : decoded) {
        const Sanitized cleaned = sanitize(term.text());
        // Warnings are logged under the term's original text, even when the term is kept.
        if (!cleaned.warnings.empty()) {
            logger().warning("Term '" + term.text() + "': " + joined(cleaned.warnings, ", "));
        }
        if (cleaned.text.empty()) {
            logger().warning("Term '" + term.text() + "' is empty after sanitization, skipping");
            continue;
        }
        // A term without aliases keeps none, and one whose aliases all clean away also ends with
        // none. Weight, both token-id lists and minSimilarity pass through as decoded.
        auto aliases = term.aliases() ? presentOrNone(sanitizedAliases(*term.aliases())) : std::nullopt;
        context.terms.emplace_back(cleaned.text, term.weight(), std::move(aliases), term.tokenIds(), term.ctcTokenIds(),
                                   term.minSimilarity());
    }
    return context;
}

CustomVocabularyContext CustomVocabularyContext::parseSimpleFormat(std::string_view bytes) {
    // The whole file is decoded to scalars first, so bytes that are not valid UTF-8 throw before
    // any term is read.
    const std::u32string text = unicode::scalars(withoutByteOrderMark(bytes));
    CustomVocabularyContext context;
    for (const auto& rawLine : lines(text)) {
        const std::string line = unicode::trimmingWhitespaceAndNewlines(unicode::utf8(rawLine));
        // Blank lines and lines that start with "#" after trimming are skipped as comments.
        if (line.empty() || line.front() == '#') continue;
        std::string canonical = line;
        std::vector<std::string> aliases;
        // Only the first colon splits the line; e.g. "Kubernetes: k8s, kube" gives the canonical
        // "Kubernetes" and the aliases "k8s" and "kube". A line with no colon is a term without
        // aliases.
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            canonical = unicode::trimmingBlanks(std::string_view(line).substr(0, colon));
            const std::string rest = line.substr(colon + 1);
            std::size_t start = 0;
            // After a trailing comma, start equals rest.size() and yields an empty piece, which is
            // skipped. The loop ends at the first piece with no comma after it.
            while (start <= rest.size()) {
                const auto comma = rest.find(',', start);
                const auto end = comma == std::string::npos ? rest.size() : comma;
                auto alias = unicode::trimmingBlanks(std::string_view(rest).substr(start, end - start));
                if (!alias.empty()) aliases.push_back(std::move(alias));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
        // Sanitising warnings are not used here. A canonical that cleans to nothing, such as the
        // one in ": alias", drops the whole line, aliases included.
        std::string cleaned = sanitize(canonical).text;
        if (cleaned.empty()) continue;
        context.terms.emplace_back(std::move(cleaned), textFileWeight, presentOrNone(sanitizedAliases(aliases)));
    }
    return context;
}

bool CustomVocabularyContext::looksLikeJson(std::string_view bytes) {
    // Only space, tab, LF and CR are skipped, and the first other byte decides. A file starting
    // with "[", or an empty file, is read as the text format.
    for (const char c : withoutByteOrderMark(bytes)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        return c == '{';
    }
    return false;
}

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& from) {
    return parseJson(platform::readFileContents(from));
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& from) {
    return parseSimpleFormat(platform::readFileContents(from));
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const fs::path& at) {
    // The chosen loader reads the file again by its path.
    return looksLikeJson(platform::readFileContents(at)) ? load(at) : loadFromSimpleFormat(at);
}

CustomVocabularyWithModels CustomVocabularyContext::loadWithCtcTokens(const fs::path& from, CtcModelVariant ctcVariant,
                                                                      std::stop_token stopToken) {
    // The models are loaded first, so a download failure or cancellation throws before the
    // vocabulary file is read.
    CtcModels models = CtcModels::downloadAndLoad(std::nullopt, ctcVariant, {}, std::move(stopToken));
    CustomVocabularyContext context = loadVocabularyFile(from);
    // The tokenizer is read from the variant's default folder, the same folder downloadAndLoad
    // uses when given no target.
    const CtcTokenizer tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
    std::vector<CustomVocabularyTerm> terms;
    terms.reserve(context.terms.size());
    for (const auto& term : context.terms) {
        // Terms never change once made, so each one is rebuilt. tokenIds is dropped, and
        // ctcTokenIds is the with-marker encoding of the canonical text only; aliases are not
        // encoded.
        terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, tokenizer.encode(term.text()),
                           term.minSimilarity());
    }
    context.terms = std::move(terms);
    return {std::move(context), std::move(models)};
}

}  // namespace sonvex
