#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronStreamingConfig.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingChunkSize.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedConfig.hpp"

namespace sonvex {

class StreamingAsrManager;

// The live recognisers a caller can pick by name: three end-of-utterance
// window sizes, three English Nemotron chunk lengths, four unified streaming
// latencies and the unified offline batch. The order is part of the
// contract (it is the order of allCases).
enum class StreamingModelVariant : std::uint8_t {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron2240ms,
    nemotron1120ms,
    nemotron560ms,
    parakeetUnified2080ms,
    parakeetUnified1120ms,
    parakeetUnified320ms,
    parakeetUnified640ms,
    parakeetUnifiedOffline15s,
};

// The raw value, e.g. "parakeet-eou-160ms".
std::string_view toString(StreamingModelVariant variant) noexcept;

namespace StreamingModelVariants {

// The recogniser family a variant runs.
enum class EngineFamily : std::uint8_t { parakeetEou, nemotron, parakeetUnified };

// "parakeet-eou", "nemotron" or "parakeet-unified".
std::string_view toString(EngineFamily family) noexcept;

// e.g. "Parakeet EOU 120M (160ms)".
std::string_view displayName(StreamingModelVariant variant) noexcept;
Repo repo(StreamingModelVariant variant) noexcept;
EngineFamily engineFamily(StreamingModelVariant variant) noexcept;
// Present for the end-of-utterance variants only.
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) noexcept;
// Present for the Nemotron variants only.
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) noexcept;
// Present for the four unified streaming variants only: the English family
// with 70 left frames and the variant's chunk and right frames.
std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant);

// A new recogniser of the variant, not loaded: the caller calls
// loadModels() next. Without a configuration, a default one (every compute
// unit) is used.
std::unique_ptr<StreamingAsrManager> createManager(
    StreamingModelVariant variant,
    const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt);

}  // namespace StreamingModelVariants

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::StreamingModelVariant> {
    using V = sonvex::StreamingModelVariant;
    static constexpr std::array values{V::parakeetEou160ms,      V::parakeetEou320ms,         V::parakeetEou1280ms,
                                       V::nemotron2240ms,        V::nemotron1120ms,           V::nemotron560ms,
                                       V::parakeetUnified2080ms, V::parakeetUnified1120ms,    V::parakeetUnified320ms,
                                       V::parakeetUnified640ms,  V::parakeetUnifiedOffline15s};
};

template <>
struct platform::EnumCases<sonvex::StreamingModelVariants::EngineFamily> {
    using F = sonvex::StreamingModelVariants::EngineFamily;
    static constexpr std::array values{F::parakeetEou, F::nemotron, F::parakeetUnified};
};
