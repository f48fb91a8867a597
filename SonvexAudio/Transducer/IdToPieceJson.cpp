/*
 * Turns a vocabulary file's bytes into an id-to-piece map by streaming parse events into a reader
 * that tracks nesting depth. Once parsing has ended, parse checks the reader's flags in a fixed
 * order. Key parsing is split in two: the 64-bit rule checks the text, and the int rule narrows
 * its result. Object keys outside the int range are therefore skipped rather than rejected.
 */
#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <limits>

namespace sonvex::IdToPieceJson {

std::optional<std::int64_t> parseWideTokenId(std::string_view key) noexcept {
    bool negative = false;
    if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
        negative = key.front() == '-';
        key.remove_prefix(1);
    }
    if (key.empty()) return std::nullopt;
    // Only ASCII digits may remain after the one optional sign, so "+-7", "7.0", " 7" and "7a" all
    // give nothing here.
    for (const char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    // A magnitude above 2^64 - 1 makes from_chars report result_out_of_range, which also gives
    // nothing.
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), magnitude);
    if (error != std::errc{} || end != key.data() + key.size()) return std::nullopt;
    // Leading zeros are fine; anything beyond the range is not a token id.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1u : 0u);
    if (magnitude > limit) return std::nullopt;
    // The unsigned subtraction wraps and the conversion brings it back: for "-5", 0 - 5 becomes
    // 2^64 - 5, which converts to -5, and "-9223372036854775808" reaches the int64 minimum.
    if (negative) return static_cast<std::int64_t>(0 - magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::optional<int> parseTokenId(std::string_view key) noexcept {
    const auto id = parseWideTokenId(key);
    // A key that is valid over 64 bits but lies outside int, such as "3000000000", gives nothing,
    // so the reader drops that entry.
    if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*id);
}

namespace {

// Reads the vocabulary while the JSON is parsed, without building a document
// first: a vocabulary has thousands of entries and the document would cost
// several allocations for each. The whole input is still parsed before a
// shape error counts, so text that is no JSON at all is always invalidJson.
class VocabularyReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // These results are read only after the whole input is parsed, so a later syntax error still
    // takes precedence over a shape error.
    TokenVocabulary vocabulary;
    std::optional<std::string> parseError;
    bool scalarTopLevel = false;
    bool otherThanStrings = false;
    bool tooManyEntries = false;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    // Only strings at depth 1 become entries. An array element takes the next index, and an object
    // value takes the id parsed from its key. Strings deeper down belong to a container already
    // flagged by open.
    bool string(string_t& value) override {
        if (depth_ == 0) {
            scalarTopLevel = true;
        } else if (depth_ == 1 && inArray_) {
            // An index past the int range flags the input but keeps counting, so later elements
            // are flagged too.
            if (nextIndex_ > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
                tooManyEntries = true;
            } else {
                vocabulary.insert_or_assign(static_cast<int>(nextIndex_), std::move(value));
            }
            ++nextIndex_;
        } else if (depth_ == 1 && pendingId_) {
            // A repeated key: the later value wins, as in the document.
            vocabulary.insert_or_assign(*pendingId_, std::move(value));
        }
        return true;
    }

    bool key(string_t& key) override {
        // A key that is not an id leaves pendingId_ empty, so its string value is skipped without
        // error.
        if (depth_ == 1) pendingId_ = parseTokenId(key);
        return true;
    }

    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Returning false stops the parse without an exception, so the message is kept here for parse
    // to throw.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        parseError = error.what();
        return false;
    }

private:
    // A scalar at depth 0 is a top-level scalar, and at depth 1 it is a non-string entry. Deeper
    // scalars sit inside an entry already flagged.
    bool scalar() {
        if (depth_ == 0) scalarTopLevel = true;
        if (depth_ == 1) otherThanStrings = true;
        return true;
    }

    // Only the outermost container decides between array and object, and any container at depth 1
    // is itself a non-string entry.
    bool open(bool array) {
        if (depth_ == 0) inArray_ = array;
        if (depth_ == 1) otherThanStrings = true;
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool inArray_ = false;
    std::size_t nextIndex_ = 0;
    std::optional<int> pendingId_;
};

}  // namespace

// The flags are checked in order: a syntax error, then a top-level scalar, both invalidJson, then
// the unexpectedFormat cases. An empty array or object gives an empty vocabulary.
TokenVocabulary parse(std::string_view bytes) {
    VocabularyReader reader;
    try {
        nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
    } catch (const nlohmann::json::exception& error) {
        throw Error(Error::Kind::invalidJson, error.what());
    }
    if (reader.parseError) throw Error(Error::Kind::invalidJson, *reader.parseError);
    if (reader.scalarTopLevel) throw Error(Error::Kind::invalidJson, "the top level is neither an array nor an object");
    if (reader.otherThanStrings) throw Error(Error::Kind::unexpectedFormat, "an entry is not a string");
    if (reader.tooManyEntries) throw Error(Error::Kind::unexpectedFormat, "too many entries");
    return std::move(reader.vocabulary);
}

}  // namespace sonvex::IdToPieceJson
