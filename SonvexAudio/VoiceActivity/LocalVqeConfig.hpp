#pragma once

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/VoiceActivity/LocalVqeVariant.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace sonvex {

// Samples per model call: 256 for the 16 ms models, 4096 for the 256 ms ones.
constexpr std::size_t samplesPerCall(LocalVqeChunk chunk) noexcept {
    return chunk == LocalVqeChunk::realtime16ms ? 256 : 4096;
}
// 256-sample hops per model call.
constexpr std::size_t framesPerCall(LocalVqeChunk chunk) noexcept { return samplesPerCall(chunk) / 256; }

std::optional<LocalVqeVariant> localVqeVariantFromRaw(std::string_view raw) noexcept;
std::optional<LocalVqeChunk> localVqeChunkFromRaw(std::string_view raw) noexcept;

// Which echo-canceller model to run, and where.
struct LocalVqeConfig {
    LocalVqeVariant variant = LocalVqeVariant::v13;
    LocalVqeChunk chunk = LocalVqeChunk::batch256ms;
    platform::ml::MLComputeUnits computeUnits = platform::ml::MLComputeUnits::cpuOnly;

    // v1.3, 256 ms chunks, CPU only.
    static LocalVqeConfig defaultConfig() { return {}; }
    bool operator==(const LocalVqeConfig&) const = default;
};

}  // namespace sonvex
