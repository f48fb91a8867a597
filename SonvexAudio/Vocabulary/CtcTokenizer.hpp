#pragma once

#include "SonvexAudio/Vocabulary/BpeTokenizer.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

// Turns vocabulary terms, aliases and transcript words into token ids of
// the auxiliary CTC model, through the BPE tokenizer of the model folder's
// "tokenizer.json". Immutable once loaded; copies share the tokenizer.
class CtcTokenizer {
public:
    class Error : public std::runtime_error {
    public:
        enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

        // "tokenizer.json not found at " + the folder searched.
        static Error tokenizerNotFound(const std::filesystem::path& folder);
        static Error missingFile(const std::string& name, const std::filesystem::path& folder);
        // "Failed to initialize HuggingFace tokenizer: " + the cause's text.
        static Error initializationFailed(const std::exception& cause);
        static Error applicationSupportNotFound();

        Kind kind() const noexcept { return kind_; }

    private:
        Error(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    // From the default folder (that of the 110M variant).
    static CtcTokenizer load();
    // From `from`/"tokenizer.json"; the BPE tokenizer's failures come wrapped
    // in initializationFailed.
    static CtcTokenizer load(const std::filesystem::path& from);
    // A tokenizer that encodes with `encoding` (the text, and whether a
    // word-boundary marker leads) instead of a BPE vocabulary: for callers
    // that bring their own token ids, and for tests.
    using Encoding = std::function<std::vector<int>(std::string_view text, bool withBoundary)>;
    static CtcTokenizer withEncoding(Encoding encoding);
    // Application Support, "SonvexAudio", "Models",
    // "parakeet-ctc-110m-coreml"; does not touch the disk.
    static std::filesystem::path defaultTokenizerDirectory();

    // With a leading word-boundary marker.
    std::vector<int> encode(std::string_view text) const;
    std::vector<int> encodeWithoutBoundary(std::string_view text) const;
    // The with-marker encoding, then the one without it when it differs.
    std::vector<std::vector<int>> encodeVariants(std::string_view text) const;

    // The loaded BPE tokenizer; none for one made withEncoding.
    const BpeTokenizer* bpeTokenizer() const noexcept { return bpeTokenizer_.get(); }

private:
    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> tokenizer) : bpeTokenizer_(std::move(tokenizer)) {}
    explicit CtcTokenizer(Encoding encoding) : encoding_(std::move(encoding)) {}
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
    Encoding encoding_;
};

}  // namespace sonvex
