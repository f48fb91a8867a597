#pragma once

#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"
#include "SonvexAudio/Vocabulary/CtcModels.hpp"
#include "SonvexAudio/Vocabulary/CustomVocabularyTerm.hpp"

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

struct CustomVocabularyWithModels;

// A user's custom vocabulary with the thresholds that go with it, as read
// from a vocabulary file: a JSON document ({"terms": [...], "alpha": ...})
// or a text file with one term per line ("Canonical: alias, alias").
// Every term text and alias is cleaned (control white space removed) and
// terms that clean to nothing are dropped. A leading UTF-8 byte-order mark
// is skipped in both formats.
//
// Loaders throw the file system's error (std::system_error), the JSON
// decoder's (platform::json::DecodingError) or the text decoder's
// (platform::unicode::UnicodeError) unchanged, and return nothing partly
// read.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
    // The session never goes below it.
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
    // Terms with fewer characters are not spotted.
    int minTermLength = 3;

    // A JSON vocabulary; sanitising warnings of term texts are logged under
    // "CustomVocabulary".
    static CustomVocabularyContext load(const std::filesystem::path& from);
    // A text vocabulary; every term gets weight 10; nothing is logged.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& from);
    // Either, by the first byte that is not a blank or line break ("{" is
    // JSON).
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& at);
    // The default CTC models of the variant (downloaded when missing), the
    // vocabulary file, and every term's CTC token ids from the models'
    // tokenizer (replacing ids the file gave and dropping "tokenIds").
    static CustomVocabularyWithModels loadWithCtcTokens(const std::filesystem::path& from,
                                                        CtcModelVariant ctcVariant = CtcModelVariant::ctc110m,
                                                        std::stop_token stopToken = {});

    // The loaders on bytes already read.
    static CustomVocabularyContext parseJson(std::string_view bytes);
    static CustomVocabularyContext parseSimpleFormat(std::string_view bytes);
    static bool looksLikeJson(std::string_view bytes);

    struct Sanitized {
        std::string text;
        std::vector<std::string> warnings;
    };
    // A term text or alias cleaned for matching: with a control character
    // (Cc or Cf) present, every white-space character but the plain space is
    // removed. Warnings in order: "contains control characters", "contains
    // diacritics - consider adding ASCII alias", "contains numbers",
    // "contains unusual characters".
    static Sanitized sanitize(std::string_view text);
};

struct CustomVocabularyWithModels {
    CustomVocabularyContext vocab;
    CtcModels models;
};

}  // namespace sonvex
