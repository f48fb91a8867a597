/*
 * Builds CtcTokenizer values and encodes text with either a shared BPE tokenizer or a caller-given
 * encoding function, and makes the Error values that carry a Kind and a message. load checks for
 * tokenizer.json before building the BPE tokenizer, so a missing file is tokenizerNotFound, while
 * any exception from BpeTokenizer::load becomes initializationFailed. Each encode call uses the
 * encoding function when one is set and the BPE tokenizer otherwise; encodeVariants is built from
 * the two single encodings.
 */
#include "SonvexAudio/Vocabulary/CtcTokenizer.hpp"

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/Core/ML/MLModelConfigurationUtils.hpp"

#include <system_error>

namespace sonvex {

namespace fs = std::filesystem;

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const fs::path& folder) {
    return Error(Kind::tokenizerNotFound, "tokenizer.json not found at " + folder.string());
}

CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name, const fs::path& folder) {
    return Error(Kind::missingFile, "Missing required file '" + name + "' at " + folder.string());
}

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(const std::exception& cause) {
    return Error(Kind::initializationFailed,
                 std::string("Failed to initialize HuggingFace tokenizer: ") + cause.what());
}

CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return Error(Kind::applicationSupportNotFound, "Application Support directory not found");
}

CtcTokenizer CtcTokenizer::load() { return load(defaultTokenizerDirectory()); }

CtcTokenizer CtcTokenizer::load(const fs::path& from) {
    std::error_code ignored;
    // The error code silences file system failures, so a folder that cannot be inspected reads as
    // missing and gives tokenizerNotFound, not a std::filesystem error.
    if (!fs::exists(from / "tokenizer.json", ignored)) throw Error::tokenizerNotFound(from);
    try {
        // Any std::exception from the BPE load is rethrown as initializationFailed with the
        // cause's text. The tokenizer is held through a shared pointer, so copies of the
        // CtcTokenizer share it.
        return CtcTokenizer(std::make_shared<const BpeTokenizer>(BpeTokenizer::load(from)));
    } catch (const std::exception& error) {
        throw Error::initializationFailed(error);
    }
}

CtcTokenizer CtcTokenizer::withEncoding(Encoding encoding) { return CtcTokenizer(std::move(encoding)); }

fs::path CtcTokenizer::defaultTokenizerDirectory() {
    const fs::path models = MLModelConfigurationUtils::defaultModelsDirectory();
    // An empty or relative result means no usable models directory was found; it is reported
    // instead of returning a path relative to the working directory.
    if (models.empty() || !models.is_absolute()) throw Error::applicationSupportNotFound();
    return models / folderName(Repo::parakeetCtc110m);
}

std::vector<int> CtcTokenizer::encode(std::string_view text) const {
    // A set encoding_ always wins. The two encode methods pass the BPE tokenizer the same first
    // two arguments and differ only in the last one.
    return encoding_ ? encoding_(text, true) : bpeTokenizer_->encode(text, false, true);
}

std::vector<int> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return encoding_ ? encoding_(text, false) : bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<int>> CtcTokenizer::encodeVariants(std::string_view text) const {
    std::vector<std::vector<int>> variants{encode(text)};
    auto without = encodeWithoutBoundary(text);
    // Equal encodings give a single entry, so the result holds one or two vectors, and the
    // with-marker one is always first.
    if (without != variants.front()) variants.push_back(std::move(without));
    return variants;
}

}  // namespace sonvex
