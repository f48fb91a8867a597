/*
 * Parses JSON text into an nlohmann::json tree and reads typed values out of it, reporting
 * failures as DecodingError values that carry a kind, the coding path to the failing node and a
 * message. parse rejects overly deep nesting before nlohmann sees the text and rewraps nlohmann's
 * exceptions as dataCorrupted. A Reader points at one node plus its path. member, optionalMember
 * and elements create child readers whose path extends the parent's by a key or an index. The
 * typed getters check the node's type and range before converting it.
 */
#include "Platform/Json/JsonDecoding.hpp"

#include "Platform/Json/FloatFormat.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace platform::json {

namespace {

using Kind = DecodingError::Kind;

// Limit used by nestsTooDeep: the 513th unclosed bracket rejects the text.
constexpr std::size_t maximumReadDepth = 512;

// "a string", "a number", ... as the failure texts name what was found.
std::string describeFound(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "bool";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return "number";
        case nlohmann::json::value_t::string:
            return "a string";
        case nlohmann::json::value_t::array:
            return "an array";
        case nlohmann::json::value_t::object:
            return "a dictionary";
        default:
            return "an unknown value";
    }
}

std::string numberText(const nlohmann::json& value) {
    if (value.is_number_float()) {
        // Float nodes print through formatDouble (for example "3.5"), and integer nodes print via
        // dump exactly as parsed.
        return platform::formatDouble(value.get<double>());
    }
    return value.dump();
}

// Nesting depth of the text's arrays and objects, counted outside strings,
// so that runaway nesting is refused before the parser recurses into it.
bool nestsTooDeep(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        // Inside a string, brackets are not counted, and an escaped quote such as \" does not end
        // the string.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maximumReadDepth) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string withoutExceptionId(const char* message) {
    std::string_view text(message);
    if (!text.empty() && text.front() == '[') {
        // Only a leading bracketed id followed by "] " is removed, and any other message is kept
        // whole.
        auto close = text.find("] ");
        if (close != std::string_view::npos) {
            text.remove_prefix(close + 2);
        }
    }
    return std::string(text);
}

}  // namespace

// Index components carry an empty key, so the index decides which text is shown.
std::string PathComponent::text() const { return index ? std::to_string(*index) : key; }

DecodingError::DecodingError(Kind kind, std::vector<PathComponent> codingPath, std::string description)
    : kind_(kind), codingPath_(std::move(codingPath)), description_(std::move(description)) {
    std::string where = path();
    // A path such as items[2].name is appended as " (at items[2].name)", and an empty path leaves
    // just the description.
    message_ = where.empty() ? description_ : description_ + " (at " + where + ")";
}

std::string DecodingError::path() const {
    std::string text;
    for (const auto& component : codingPath_) {
        if (component.index) {
            // Indexes attach directly, and keys get a dot only after earlier text, so a root array
            // element reads "[0].name".
            text += '[' + std::to_string(*component.index) + ']';
        } else {
            if (!text.empty()) {
                text += '.';
            }
            text += component.key;
        }
    }
    return text;
}

const char* toString(DecodingError::Kind kind) {
    switch (kind) {
        case Kind::keyNotFound:
            return "keyNotFound";
        case Kind::typeMismatch:
            return "typeMismatch";
        case Kind::valueNotFound:
            return "valueNotFound";
        case Kind::dataCorrupted:
            return "dataCorrupted";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

nlohmann::json parse(std::string_view text) {
    // The pre-scan runs first so that deeply nested text fails with a DecodingError before
    // nlohmann recurses into it.
    if (nestsTooDeep(text)) {
        throw DecodingError(Kind::dataCorrupted, {},
                            "The given data was not valid JSON: too many nested arrays or dictionaries.");
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& failure) {
        // Parse failures have an empty coding path, since no node exists yet.
        throw DecodingError(Kind::dataCorrupted, {},
                            "The given data was not valid JSON: " + withoutExceptionId(failure.what()));
    }
}

// Only the node's address is stored, so the tree must outlive this reader and every child made
// from it.
Reader::Reader(const nlohmann::json& value) : value_(&value) {}

Reader::Reader(const nlohmann::json& value, std::vector<PathComponent> codingPath)
    : value_(&value), codingPath_(std::move(codingPath)) {}

bool Reader::isNull() const { return value_->is_null(); }

bool Reader::isObject() const { return value_->is_object(); }

bool Reader::isArray() const { return value_->is_array(); }

DecodingError Reader::error(Kind kind, std::string description) const {
    return DecodingError(kind, codingPath_, std::move(description));
}

void Reader::fail(Kind kind, std::string description) const { throw error(kind, std::move(description)); }

void Reader::outOfRange(const char* typeName) const {
    // For example: "Parsed JSON number <3.5> does not fit in Int."
    fail(Kind::typeMismatch, "Parsed JSON number <" + numberText(*value_) + "> does not fit in " + typeName + ".");
}

namespace {

// Both branches throw through fail, which is what lets this helper be [[noreturn]]. A null node
// reports valueNotFound, and any other wrong type reports typeMismatch.
[[noreturn]] void mismatch(const Reader& reader, const char* expected) {
    if (reader.isNull()) {
        reader.fail(Kind::valueNotFound, std::string("Expected ") + expected + " value but found null instead.");
    }
    reader.fail(Kind::typeMismatch, std::string("Expected to decode ") + expected + " but found " +
                                        describeFound(reader.value()) + " instead.");
}

}  // namespace

bool Reader::contains(std::string_view key) const {
    if (!value_->is_object()) {
        mismatch(*this, "Dictionary");
    }
    return value_->find(key) != value_->end();
}

Reader Reader::member(std::string_view key) const {
    if (!value_->is_object()) {
        mismatch(*this, "Dictionary");
    }
    auto found = value_->find(key);
    // The path is copied so sibling readers do not share one vector. The key is appended before
    // the lookup, so a keyNotFound error names the missing key in its path.
    auto path = codingPath_;
    path.push_back(PathComponent{std::string(key), std::nullopt});
    if (found == value_->end()) {
        throw DecodingError(Kind::keyNotFound, std::move(path),
                            "No value associated with key \"" + std::string(key) + "\".");
    }
    return Reader(*found, std::move(path));
}

std::optional<Reader> Reader::optionalMember(std::string_view key) const {
    if (!value_->is_object()) {
        mismatch(*this, "Dictionary");
    }
    auto found = value_->find(key);
    // An explicit null counts the same as an absent key here, whereas member returns a reader on
    // the null.
    if (found == value_->end() || found->is_null()) {
        return std::nullopt;
    }
    auto path = codingPath_;
    path.push_back(PathComponent{std::string(key), std::nullopt});
    return Reader(*found, std::move(path));
}

std::vector<Reader> Reader::elements() const {
    if (!value_->is_array()) {
        mismatch(*this, "Array");
    }
    std::vector<Reader> items;
    items.reserve(value_->size());
    std::size_t index = 0;
    for (const auto& element : *value_) {
        auto path = codingPath_;
        // Each child gets its own copy of the parent's path plus its position, so element 2
        // reports as "[2]".
        path.push_back(PathComponent{"", index++});
        items.emplace_back(element, std::move(path));
    }
    return items;
}

std::size_t Reader::count() const {
    if (!value_->is_array()) {
        mismatch(*this, "Array");
    }
    return value_->size();
}

std::string Reader::string() const {
    if (!value_->is_string()) {
        mismatch(*this, "String");
    }
    return value_->get<std::string>();
}

bool Reader::boolean() const {
    if (!value_->is_boolean()) {
        mismatch(*this, "Bool");
    }
    return value_->get<bool>();
}

std::int64_t Reader::int64() const {
    switch (value_->type()) {
        case nlohmann::json::value_t::number_integer:
            return value_->get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: {
            auto value = value_->get<std::uint64_t>();
            // An unsigned value such as 9223372036854775808 exceeds the int64 maximum and fails
            // rather than wrapping.
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                outOfRange("Int");
            }
            return static_cast<std::int64_t>(value);
        }
        case nlohmann::json::value_t::number_float: {
            // 3.0 or 3e2 name a whole number; anything else is no integer.
            double value = value_->get<double>();
            // -2^63 is representable exactly and allowed; 2^63 itself is not, so the upper bound
            // is exclusive. 3e2 yields 300, and 3.5 fails.
            if (std::trunc(value) != value || value < -0x1.0p63 || value >= 0x1.0p63) {
                outOfRange("Int");
            }
            return static_cast<std::int64_t>(value);
        }
        default:
            mismatch(*this, "Int");
    }
}

std::uint64_t Reader::uint64() const {
    switch (value_->type()) {
        case nlohmann::json::value_t::number_unsigned:
            return value_->get<std::uint64_t>();
        case nlohmann::json::value_t::number_integer: {
            auto value = value_->get<std::int64_t>();
            // Negative integers such as -1 fail instead of wrapping to a large unsigned value.
            if (value < 0) {
                outOfRange("UInt64");
            }
            return static_cast<std::uint64_t>(value);
        }
        case nlohmann::json::value_t::number_float: {
            double value = value_->get<double>();
            // 2^64 is one past the largest uint64, so it is excluded, and -0.0 passes as 0.
            if (std::trunc(value) != value || value < 0 || value >= 0x1.0p64) {
                outOfRange("UInt64");
            }
            return static_cast<std::uint64_t>(value);
        }
        default:
            mismatch(*this, "UInt64");
    }
}

double Reader::float64() const {
    if (!value_->is_number()) {
        mismatch(*this, "Double");
    }
    // Integer nodes are accepted too and converted to double.
    return value_->get<double>();
}

float Reader::float32() const {
    if (!value_->is_number()) {
        mismatch(*this, "Float");
    }
    double value = value_->get<double>();
    // Only finite values beyond the float maximum need this check, since smaller ones convert
    // without overflow.
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        // Values that round to the largest float are kept; only those that
        // would become infinite are refused.
        float rounded = static_cast<float>(value);
        if (std::isinf(rounded)) {
            outOfRange("Float");
        }
        return rounded;
    }
    return static_cast<float>(value);
}

}  // namespace platform::json
