#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonvex {

// The ARPA loader's failures; what() is the description.
class ARPAError : public std::runtime_error {
public:
    enum class Kind { cannotOpen, invalidText };

    // "Cannot open ARPA file: " + the path.
    static ARPAError cannotOpen(const std::filesystem::path& path);
    // "Invalid UTF-8 in ARPA file: " + the path + ", line " + the line number
    // (from 1): a damaged file is refused rather than read in part.
    static ARPAError invalidText(const std::filesystem::path& path, std::size_t line);

    Kind kind() const noexcept { return kind_; }

private:
    ARPAError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
    Kind kind_;
};

// A word bigram language model read from the tab-separated form of the ARPA
// back-off format, every probability stored as a natural logarithm. A plain
// value: the tables may be read and replaced directly.
//
//     \data\ (the header: skipped, as are its counts)
//     ngram 1=2
//     \1-grams:
//     -1.0<TAB>the<TAB>-0.5
//     \2-grams:
//     -0.3<TAB>the<TAB>cat
//     \end\ (nothing after it is read)
//
// Lines are trimmed; only tabs separate fields. A data line whose first
// field is not a number is skipped with a warning; lines with too few
// fields, in other sections or before the first section are ignored; the
// reading stops at "\end\" or the end of the file.
struct ARPALanguageModel {
    struct Entry {
        float logProb = 0.0f;
        // 0 when the file gives none.
        float backoff = 0.0f;
        bool operator==(const Entry&) const = default;
    };

    static constexpr float log10ToNat = 2.3025851f;
    // The log-probability of a word the unigrams lack.
    static constexpr float unkLogProb = -23.026f;

    // Word tables, searchable by string_view without a copy.
    struct WordHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view word) const noexcept { return std::hash<std::string_view>{}(word); }
    };
    template <class Value>
    using WordTable = std::unordered_map<std::string, Value, WordHash, std::equal_to<>>;

    WordTable<Entry> unigrams;
    // First word -> second word -> entry.
    WordTable<WordTable<Entry>> bigrams;

    // Throws ARPAError: cannotOpen when the file cannot be opened or read,
    // invalidText at the first line that is not UTF-8.
    static ARPALanguageModel load(const std::filesystem::path& from);

    // The bigram's log-probability when the model has it; otherwise the
    // previous word's back-off plus the word's unigram log-probability (or
    // unkLogProb).
    float score(std::string_view word, std::optional<std::string_view> prev = std::nullopt) const;
};

}  // namespace sonvex
