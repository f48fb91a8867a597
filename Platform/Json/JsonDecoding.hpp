#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::json {

// One step from the top value to a nested one: an object member or an array
// element.
struct PathComponent {
    std::string key;
    std::optional<std::size_t> index;

    // The member name, or the element's index in decimal.
    std::string text() const;
    bool operator==(const PathComponent&) const = default;
};

// Why a JSON value could not be read, and where.
class DecodingError : public std::exception {
public:
    enum class Kind {
        keyNotFound,    // a required member is not in the object
        typeMismatch,   // another JSON type than the one required, or a number out of range
        valueNotFound,  // null where a value is required
        dataCorrupted,  // the right type but not acceptable, or text that is not JSON
    };

    DecodingError(Kind kind, std::vector<PathComponent> codingPath, std::string description);

    Kind kind() const noexcept { return kind_; }
    // From the top value to the failing one; for keyNotFound the last
    // component is the missing member.
    const std::vector<PathComponent>& codingPath() const noexcept { return codingPath_; }
    // The path as text: members joined by ".", elements as "[n]"
    // ("spans[2][0]", "body.inputs"); empty at the top value.
    std::string path() const;
    // The failure's own text, without the path.
    const std::string& description() const noexcept { return description_; }
    // The description followed by the path, when there is one.
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::vector<PathComponent> codingPath_;
    std::string description_;
    std::string message_;
};

const char* toString(DecodingError::Kind kind);

// Parses one JSON text (RFC 8259; any value at the top). Text that is not
// JSON, a number too large for a double, or nesting deeper than 512 levels
// throws DecodingError with kind dataCorrupted.
nlohmann::json parse(std::string_view text);

// Reads a parsed value, keeping the path for failures. A Reader refers to the
// value it was made from, which must outlive it.
//
//     Reader request(document);
//     auto file = request.get<std::string>("file");
//     for (const Reader& span : request.member("spans").elements()) {
//         auto pair = span.as<std::vector<double>>();
//     }
//     auto input = command.getNullable<std::string>("input");  // present, may be null
class Reader {
public:
    explicit Reader(const nlohmann::json& value);
    Reader(const nlohmann::json& value, std::vector<PathComponent> codingPath);

    const nlohmann::json& value() const { return *value_; }
    const std::vector<PathComponent>& codingPath() const { return codingPath_; }

    bool isNull() const;
    bool isObject() const;
    bool isArray() const;

    // Object members. The value here must be an object (typeMismatch, or
    // valueNotFound for null).
    bool contains(std::string_view key) const;
    Reader member(std::string_view key) const;                         // keyNotFound when missing
    std::optional<Reader> optionalMember(std::string_view key) const;  // absent when missing or null

    // Array elements. The value here must be an array.
    std::vector<Reader> elements() const;
    std::size_t count() const;

    // The value here, as one type.
    std::string string() const;
    bool boolean() const;
    std::int64_t int64() const;  // integers, and whole numbers written with a fraction
    std::uint64_t uint64() const;
    double float64() const;  // any number
    float float32() const;   // any number within the float range

    // The value here as T: std::string, bool, an integer type, double, float,
    // Reader, std::vector<U> or std::optional<U> (null gives nothing).
    template <class T>
    T as() const;

    // A required member as T.
    template <class T>
    T get(std::string_view key) const {
        return member(key).template as<T>();
    }

    // A member that may be missing or null.
    template <class T>
    std::optional<T> getOptional(std::string_view key) const {
        auto found = optionalMember(key);
        if (!found) {
            return std::nullopt;
        }
        return found->template as<T>();
    }

    // A member that must be present but may be null.
    template <class T>
    std::optional<T> getNullable(std::string_view key) const {
        Reader found = member(key);
        if (found.isNull()) {
            return std::nullopt;
        }
        return found.template as<T>();
    }

    // A failure at this value's path.
    DecodingError error(DecodingError::Kind kind, std::string description) const;
    [[noreturn]] void fail(DecodingError::Kind kind, std::string description) const;
    // dataCorrupted at this path.
    [[noreturn]] void corrupted(std::string description) const {
        fail(DecodingError::Kind::dataCorrupted, std::move(description));
    }

private:
    template <class T>
    struct IsVector : std::false_type {};
    template <class U, class A>
    struct IsVector<std::vector<U, A>> : std::true_type {};
    template <class T>
    struct IsOptional : std::false_type {};
    template <class U>
    struct IsOptional<std::optional<U>> : std::true_type {};

    [[noreturn]] void outOfRange(const char* typeName) const;

    const nlohmann::json* value_;
    std::vector<PathComponent> codingPath_;
};

template <class T>
T Reader::as() const {
    if constexpr (IsOptional<T>::value) {
        if (isNull()) {
            return std::nullopt;
        }
        return as<typename T::value_type>();
    } else if constexpr (IsVector<T>::value) {
        T result;
        auto items = elements();
        result.reserve(items.size());
        for (const Reader& item : items) {
            result.push_back(item.template as<typename T::value_type>());
        }
        return result;
    } else if constexpr (std::is_same_v<T, Reader>) {
        return *this;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return string();
    } else if constexpr (std::is_same_v<T, bool>) {
        return boolean();
    } else if constexpr (std::is_same_v<T, double>) {
        return float64();
    } else if constexpr (std::is_same_v<T, float>) {
        return float32();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        std::int64_t wide = int64();
        if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) {
            outOfRange(sizeof(T) == 4 ? "Int32" : sizeof(T) == 2 ? "Int16" : "Int8");
        }
        return static_cast<T>(wide);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        std::uint64_t wide = uint64();
        if (wide > std::numeric_limits<T>::max()) {
            outOfRange(sizeof(T) == 4 ? "UInt32" : sizeof(T) == 2 ? "UInt16" : "UInt8");
        }
        return static_cast<T>(wide);
    } else {
        static_assert(sizeof(T) == 0, "Reader::as: unsupported type");
    }
}

}  // namespace platform::json
