/*
 * Writes a parsed JSON value as one line of compact, deterministic text. writeLine starts a
 * recursive writeValue that appends everything to a single string and carries a depth counter.
 * Object members are gathered as pointers and sorted with keyLess before they are written. Strings
 * go through writeString, which escapes control characters and passes well-formed UTF-8 through
 * unchanged. Doubles go through writeDouble, which drops a trailing ".0". float32 builds a double
 * that prints as a float's own shortest decimal.
 */
#include "Platform/Json/JsonWriter.hpp"

#include "Platform/System/TextIO.hpp"

#include "Platform/Json/FloatFormat.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace platform::json {

namespace {

// Deep enough for every message of the programs and the SDK; a guard against
// runaway recursion on values built from outside input.
constexpr int maximumWriteDepth = 512;

// Only the ASCII letters A to Z fold, so bytes of 0x80 and above, which are parts of UTF-8
// sequences, compare by their plain byte values.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void writeString(std::string& out, const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // A lead byte of 0x80 or above starts a multi-byte sequence; a length of 0 from
        // utf8SequenceLength is treated as not a valid sequence at this position.
        if (c >= 0x80) {
            std::size_t length = platform::utf8SequenceLength(s, i);
            if (length == 0) {
                // The three bytes of U+FFFD replace only the one offending byte; the scan then
                // looks at the next byte afresh, so a broken sequence can give several replacement
                // characters.
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s, i, length);
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

void writeDouble(std::string& out, double value) {
    // JSON has no text for NaN or the infinities, so they are refused; the message shows the value
    // as formatDouble prints it.
    if (!std::isfinite(value)) {
        throw EncodingError("Unable to encode " + platform::formatDouble(value) + " directly in JSON.");
    }
    std::string text = platform::formatDouble(value);
    // Only a whole value loses its fraction: "2.0" becomes "2", while "2.5" and "1e-05" stay as
    // they are; the size check makes sure a digit remains before the ".0".
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) {
        text.resize(text.size() - 2);
    }
    out += text;
}

template <class Integer>
void writeInteger(std::string& out, Integer value) {
    // 24 bytes holds the longest 64-bit value: 20 digits for the unsigned maximum, or a minus sign
    // and 19 digits for the signed minimum.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void writeValue(std::string& out, const nlohmann::json& value, int depth) {
    // The top value has depth 0 and each array or object level adds one, so a value 513 levels
    // down is the first to throw.
    if (depth > maximumWriteDepth) {
        throw EncodingError("JSON value nested deeper than " + std::to_string(maximumWriteDepth) + " levels.");
    }
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            out += "null";
            return;
        case nlohmann::json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::number_integer:
            writeInteger(out, value.get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            writeInteger(out, value.get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            writeDouble(out, value.get<double>());
            return;
        case nlohmann::json::value_t::string:
            writeString(out, value.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                writeValue(out, element, depth + 1);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::object: {
            // Pointers let the members be sorted without copying their values; they are written in
            // keyLess order, whatever order the object stores them in.
            std::vector<const std::pair<const std::string, nlohmann::json>*> members;
            members.reserve(value.size());
            for (const auto& member : value.get_ref<const nlohmann::json::object_t&>()) {
                members.push_back(&member);
            }
            // Example: "_tag" sorts before "Alpha" because 'A' folds to 'a' (0x61), which is above
            // '_' (0x5F); compared as raw bytes, 'A' (0x41) would come first.
            std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return keyLess(a->first, b->first); });
            out.push_back('{');
            bool first = true;
            for (const auto* member : members) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                writeString(out, member->first);
                out.push_back(':');
                writeValue(out, member->second, depth + 1);
            }
            out.push_back('}');
            return;
        }
        // Binary and discarded values have no JSON text, so they throw instead of printing
        // anything.
        case nlohmann::json::value_t::binary:
            throw EncodingError("Binary values cannot be written as JSON.");
        case nlohmann::json::value_t::discarded:
            throw EncodingError("A discarded value cannot be written as JSON.");
    }
    // Reached only for a type value outside the enumerators handled above.
    throw EncodingError("Unknown JSON value type.");
}

}  // namespace

// Compares keys byte by byte after ASCII folding, as unsigned bytes; at a shared prefix the
// shorter key sorts first; keys that fold to the same text fall back to byte order, so two
// distinct keys never tie.
bool keyLess(const std::string& a, const std::string& b) {
    auto n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        char x = asciiLower(a[i]);
        char y = asciiLower(b[i]);
        if (x != y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        }
    }
    // Example: "ab" sorts before "abc".
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    // Example: "Key" sorts before "key" because 'K' (0x4B) is below 'k' (0x6B).
    return a < b;
}

// The result has no line terminator; a failure anywhere below throws, so nothing partial is
// returned.
std::string writeLine(const nlohmann::json& value) {
    std::string out;
    writeValue(out, value, 0);
    return out;
}

// A NaN or an infinity is widened as it is, and writeLine later throws on it.
nlohmann::json float32(float value) {
    if (!std::isfinite(value)) {
        return static_cast<double>(value);
    }
    // The double nearest to the float's shortest decimal prints as that same
    // decimal, and converts back to the same float.
    char buffer[32];
    // The scientific form gives the float's shortest round-trip digits (0.9166667f gives
    // "9.166667e-01"); parsing them as a double gives the double nearest that decimal, and if
    // parsing fails, nearest keeps the plain widened value.
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    double nearest = value;
    std::from_chars(buffer, written.ptr, nearest);
    return nearest;
}

}  // namespace platform::json
