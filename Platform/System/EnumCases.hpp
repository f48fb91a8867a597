#pragma once

#include <array>
#include <concepts>
#include <optional>
#include <string_view>

namespace platform {

// Case lists of enumerations with raw values. Each enumeration specialises
// platform::EnumCases with its cases in declaration order and offers
// toString() (its raw text) or rawValue() (an integer raw value) next to it,
// found by argument-dependent lookup; fromRaw() and allCases() are then
// shared.
template <class E>
struct EnumCases;

template <class E>
constexpr const auto& allCases() noexcept {
    return EnumCases<E>::values;
}

// The case whose raw text equals `raw` exactly (case-sensitive), or nothing.
template <class E>
std::optional<E> fromRaw(std::string_view raw) {
    for (E value : EnumCases<E>::values) {
        if (toString(value) == raw) {
            return value;
        }
    }
    return std::nullopt;
}

// The case whose integer raw value equals `raw`, or nothing.
template <class E, std::integral Raw>
std::optional<E> fromRaw(Raw raw) {
    for (E value : EnumCases<E>::values) {
        if (rawValue(value) == raw) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace platform
