/*
 * Maps each StreamingModelVariant to its raw name, display name, engine family and repository
 * through one table indexed by the enum's value. Each family's chunk settings come from switches.
 * createManager tries those switches in order (EOU, then Nemotron, then unified streaming) to
 * build the matching recogniser, and gives the one variant none of them match the offline unified
 * manager.
 */
#include "SonvexAudio/StreamingRecognition/StreamingModelVariant.hpp"

#include "SonvexAudio/StreamingRecognition/StreamingEouAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingNemotronAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingUnifiedAsrManager.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedAsrManager.hpp"

namespace sonvex {

namespace {

using StreamingModelVariants::EngineFamily;

// One table entry. The unified variants all share one repository and differ only in what
// unifiedConfig returns for them.
struct VariantRow {
    std::string_view rawValue;
    std::string_view displayName;
    EngineFamily family;
    Repo repo;
};

// In declaration order.
constexpr std::array<VariantRow, 11> variants{{
    {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", EngineFamily::parakeetEou, Repo::parakeetEou160},
    {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", EngineFamily::parakeetEou, Repo::parakeetEou320},
    {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", EngineFamily::parakeetEou, Repo::parakeetEou1280},
    {"nemotron-2240ms", "Nemotron 0.6B (2240ms)", EngineFamily::nemotron, Repo::nemotronStreaming2240},
    {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", EngineFamily::nemotron, Repo::nemotronStreaming1120},
    {"nemotron-560ms", "Nemotron 0.6B (560ms)", EngineFamily::nemotron, Repo::nemotronStreaming560},
    {"parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", EngineFamily::parakeetUnified, Repo::parakeetUnified},
    {"parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", EngineFamily::parakeetUnified, Repo::parakeetUnified},
    {"parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", EngineFamily::parakeetUnified, Repo::parakeetUnified},
    {"parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", EngineFamily::parakeetUnified, Repo::parakeetUnified},
    {"parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)", EngineFamily::parakeetUnified,
     Repo::parakeetUnified},
}};

// Indexes by the enum's underlying value. The rows must therefore stay in declaration order with
// one row per case, and variant must be a declared case.
const VariantRow& row(StreamingModelVariant variant) noexcept { return variants[static_cast<std::size_t>(variant)]; }

}  // namespace

std::string_view toString(StreamingModelVariant variant) noexcept { return row(variant).rawValue; }

namespace StreamingModelVariants {

// parakeetUnified breaks to the return after the switch, so every path returns without a default
// case.
std::string_view toString(EngineFamily family) noexcept {
    switch (family) {
        case EngineFamily::parakeetEou:
            return "parakeet-eou";
        case EngineFamily::nemotron:
            return "nemotron";
        case EngineFamily::parakeetUnified:
            break;
    }
    return "parakeet-unified";
}

std::string_view displayName(StreamingModelVariant variant) noexcept { return row(variant).displayName; }

Repo repo(StreamingModelVariant variant) noexcept { return row(variant).repo; }

EngineFamily engineFamily(StreamingModelVariant variant) noexcept { return row(variant).family; }

// The default case covers every variant outside the EOU family.
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) noexcept {
    switch (variant) {
        case StreamingModelVariant::parakeetEou160ms:
            return StreamingChunkSize::ms160;
        case StreamingModelVariant::parakeetEou320ms:
            return StreamingChunkSize::ms320;
        case StreamingModelVariant::parakeetEou1280ms:
            return StreamingChunkSize::ms1280;
        default:
            return std::nullopt;
    }
}

std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) noexcept {
    switch (variant) {
        case StreamingModelVariant::nemotron2240ms:
            return NemotronChunkSize::ms2240;
        case StreamingModelVariant::nemotron1120ms:
            return NemotronChunkSize::ms1120;
        case StreamingModelVariant::nemotron560ms:
            return NemotronChunkSize::ms560;
        default:
            return std::nullopt;
    }
}

// The offline variant reaches the default and gets nullopt, which is how createManager tells it
// apart from the streaming unified variants.
std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant) {
    const auto english = UnifiedModelFamily::parakeetEnglish();
    switch (variant) {
        case StreamingModelVariant::parakeetUnified2080ms:
            return UnifiedConfig::live(english, 13, 13);
        case StreamingModelVariant::parakeetUnified1120ms:
            return UnifiedConfig::live(english, 7, 7);
        case StreamingModelVariant::parakeetUnified320ms:
            return UnifiedConfig::live(english, 2, 2);
        case StreamingModelVariant::parakeetUnified640ms:
            // Unlike the other three, this variant passes two different values, 7 and 1.
            return UnifiedConfig::live(english, 7, 1);
        default:
            return std::nullopt;
    }
}

std::unique_ptr<StreamingAsrManager> createManager(
    StreamingModelVariant variant, const std::optional<platform::ml::MLModelConfiguration>& configuration) {
    // Without a configuration, a default-constructed one is used.
    const platform::ml::MLModelConfiguration modelConfiguration =
        configuration.value_or(platform::ml::MLModelConfiguration{});
    // Each helper returns a value only for its own family, so each variant matches at most one of
    // these checks.
    if (const auto size = eouChunkSize(variant)) {
        return std::make_unique<StreamingEouAsrManager>(modelConfiguration, *size, 1280, false);
    }
    if (const auto size = nemotronChunkSize(variant)) {
        return std::make_unique<StreamingNemotronAsrManager>(modelConfiguration, *size);
    }
    // When this also fails, the variant is the offline batch, the only one no helper matches. It
    // falls through to the non-streaming UnifiedAsrManager below.
    if (const auto config = unifiedConfig(variant)) {
        return std::make_unique<StreamingUnifiedAsrManager>(modelConfiguration, *config, UnifiedEncoderPrecision::int8);
    }
    // The offline batch runs the 2080 ms geometry's shared values.
    return std::make_unique<UnifiedAsrManager>(modelConfiguration,
                                               UnifiedConfig::live(UnifiedModelFamily::parakeetEnglish(), 13, 13),
                                               UnifiedEncoderPrecision::int8);
}

}  // namespace StreamingModelVariants
}  // namespace sonvex
