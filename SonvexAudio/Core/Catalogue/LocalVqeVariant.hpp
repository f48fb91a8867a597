/*
 * Declares the echo canceller's model versions and the chunk lengths its models were built for. It
 * registers both enumerations with platform::EnumCases and gives each value a display name.
 */
#pragma once

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace sonvex {

// The echo canceller's model version.
enum class LocalVqeVariant : std::uint8_t { v13, v12 };

// The chunk length an echo-canceller model was built for.
enum class LocalVqeChunk : std::uint8_t { realtime16ms, batch256ms };

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::LocalVqeVariant> {
    static constexpr std::array values{sonvex::LocalVqeVariant::v13, sonvex::LocalVqeVariant::v12};
};

template <>
struct platform::EnumCases<sonvex::LocalVqeChunk> {
    static constexpr std::array values{sonvex::LocalVqeChunk::realtime16ms, sonvex::LocalVqeChunk::batch256ms};
};

namespace sonvex {

// Any value other than v13, including an out-of-range one, is named v1.2.
constexpr std::string_view toString(LocalVqeVariant variant) noexcept {
    return variant == LocalVqeVariant::v13 ? "v1.3" : "v1.2";
}

// Likewise, any value other than realtime16ms is named 256ms.
constexpr std::string_view toString(LocalVqeChunk chunk) noexcept {
    return chunk == LocalVqeChunk::realtime16ms ? "16ms" : "256ms";
}

}  // namespace sonvex
