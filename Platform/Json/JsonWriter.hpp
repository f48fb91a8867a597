#pragma once

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>

namespace platform::json {

// Raised when a value cannot be written as JSON (a non-finite number, a
// binary value, or nesting deeper than the writer allows).
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes `value` as one line of compact JSON, without a line terminator:
// - the members of every object in ascending key order, keys compared without
//   regard to ASCII case and ties broken by byte order, so "_tag" comes first;
// - strings with only the escapes JSON requires ("/" is never escaped); bytes
//   that are not UTF-8 become U+FFFD;
// - integers in full (the whole unsigned 64-bit range), other numbers in the
//   shortest form that reads back to the same double, a whole value without
//   a fraction ("1", "2.5", "1e-05").
// Throws EncodingError for a NaN or an infinity.
std::string writeLine(const nlohmann::json& value);

// A number value that writeLine prints as the shortest text that reads back
// to the same 32-bit float ("0.9166667" rather than "0.9166666865348816").
nlohmann::json float32(float value);

// Orders object keys as writeLine does; true when `a` sorts before `b`.
bool keyLess(const std::string& a, const std::string& b);

}  // namespace platform::json
