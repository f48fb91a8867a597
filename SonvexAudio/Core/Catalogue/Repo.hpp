#pragma once

#include "SonvexAudio/Core/Catalogue/EnumCases.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex {

// The closed catalogue of model repositories the SDK knows. Every model family
// fetches its bundles by naming one case; nothing else spells a repository or
// a cache folder by hand. The declaration order is part of the contract.
enum class Repo : std::uint8_t {
    tamsel,
    vad,
    localVqe,
    parakeetV3,
    parakeetTavrix,
    parakeetOxlen,
    pelnar2,
    pelnar25,
    dusmer3,
    dusmer3Clean,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    nemotron35TranscribeLite,
    lfm3Audio,
    lfm3AudioCoreAI,
    campPlus,
    fsmnVad,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    kokoroAne,
    kokoroAneZh,
    kokoroAneJa,
    sortformer,
    nemotron3Diarization,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    canary1bV2,
    styletts2,
    supertonic3,
    neuTts,
    luxtts,
    cadrelMicro,
    cadrelNano,
    lumsetInt8,
    lumsetFp32,
    lumsetV12Int8,
    lumsetV12Fp32,
    lumsetV13Int8,
    lumsetV13Fp32,
    lumsetV13G2P,
    chatterbox,
    chatterboxNano,
};

inline constexpr std::size_t repoCaseCount = 61;
static_assert(static_cast<std::size_t>(Repo::chatterboxNano) + 1 == repoCaseCount);

}  // namespace sonvex

template <>
struct platform::EnumCases<sonvex::Repo> {
    // The cases are numbered without gaps in declaration order.
    static constexpr std::array<sonvex::Repo, sonvex::repoCaseCount> values = [] {
        std::array<sonvex::Repo, sonvex::repoCaseCount> all{};
        for (std::size_t index = 0; index < all.size(); ++index) {
            all[index] = static_cast<sonvex::Repo>(index);
        }
        return all;
    }();
};

// The case whose raw value equals `raw` exactly, organisation included.
template <>
std::optional<sonvex::Repo> platform::fromRaw<sonvex::Repo>(std::string_view raw);

namespace sonvex {

// The raw value: the publishing organisation, "/", then the repository id (the
// repository name, followed by "/" and a folder inside it for some cases).
std::string toString(Repo repo);

// The repository id, except for the two Dusmer cases, which share their
// repository name.
std::string name(Repo repo);

// The organisation, "/", and the repository name alone: what is listed and
// downloaded from the repository service.
std::string remotePath(Repo repo);

// The folder inside the repository that holds the case's files, if any.
std::optional<std::string> subPath(Repo repo);

// The folder of the local model cache, relative to the models folder; it may
// name a nested folder.
std::string folderName(Repo repo);

// "main", or the pinned commit of the repository.
std::string revision(Repo repo);

}  // namespace sonvex

template <>
struct std::hash<sonvex::Repo> {
    std::size_t operator()(sonvex::Repo repo) const noexcept {
        return std::hash<std::uint8_t>{}(static_cast<std::uint8_t>(repo));
    }
};
