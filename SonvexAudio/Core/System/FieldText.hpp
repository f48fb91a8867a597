#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Json/FloatFormat.hpp"

namespace sonvex {

// Builds the one-line text of a settings record for logs,
// "Name(field: value, field: value)": numbers in their shortest form, absent
// values as "nil", lists in brackets, nested records as their own text.
class FieldText {
public:
    explicit FieldText(std::string_view type) : text_(type) { text_ += '('; }

    template <class T>
    FieldText& field(std::string_view name, const T& value) {
        if (fields_++ > 0) text_ += ", ";
        text_ += name;
        text_ += ": ";
        text_ += valueText(value);
        return *this;
    }

    std::string str() const { return text_ + ")"; }

    static std::string valueText(std::string_view value) { return std::string(value); }
    static std::string valueText(const char* value) { return value; }
    static std::string valueText(const std::string& value) { return value; }
    static std::string valueText(bool value) { return value ? "true" : "false"; }
    template <std::integral T>
    requires(!std::same_as<T, bool>) static std::string valueText(T value) { return std::to_string(value); }
    static std::string valueText(double value) { return platform::formatDouble(value); }
    static std::string valueText(float value) { return platform::formatFloat(value); }
    template <class T>
    static std::string valueText(const std::optional<T>& value) {
        return value ? valueText(*value) : "nil";
    }
    template <class T>
    static std::string valueText(const std::vector<T>& values) {
        std::string text = "[";
        for (std::size_t i = 0; i < values.size(); ++i) text += (i > 0 ? ", " : "") + valueText(values[i]);
        return text + "]";
    }

private:
    std::string text_;
    int fields_ = 0;
};

}  // namespace sonvex
