#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace sonvex {

// The Tamsel option classifier's errors. what() is the description; two
// errors are equal when case and payload are.
class TamselError : public std::runtime_error {
public:
    struct InvalidOptionCount {
        std::int64_t received;
        bool operator==(const InvalidOptionCount&) const = default;
    };
    struct EmptyOption {
        std::int64_t index;
        bool operator==(const EmptyOption&) const = default;
    };
    struct InvalidModel {
        std::string text;
        bool operator==(const InvalidModel&) const = default;
    };
    struct InvalidOutput {
        std::string text;
        bool operator==(const InvalidOutput&) const = default;
    };
    struct EmptyContext {
        bool operator==(const EmptyContext&) const = default;
    };
    using Case = std::variant<InvalidOptionCount, EmptyOption, InvalidModel, InvalidOutput, EmptyContext>;

    // "TAMSEL requires 2–32 options; received <count>."
    static TamselError invalidOptionCount(std::int64_t received) { return TamselError(InvalidOptionCount{received}); }
    // "TAMSEL option <index> is empty."
    static TamselError emptyOption(std::int64_t index) { return TamselError(EmptyOption{index}); }
    // "Invalid TAMSEL model: <text>"
    static TamselError invalidModel(std::string text) { return TamselError(InvalidModel{std::move(text)}); }
    // "Invalid TAMSEL output: <text>"
    static TamselError invalidOutput(std::string text) { return TamselError(InvalidOutput{std::move(text)}); }
    // "TAMSEL requires a nonempty context."
    static TamselError emptyContext() { return TamselError(EmptyContext{}); }

    explicit TamselError(Case value);

    const Case& value() const noexcept { return value_; }
    bool operator==(const TamselError& other) const { return value_ == other.value_; }

    static std::string description(const Case& value);

private:
    Case value_;
};

}  // namespace sonvex
