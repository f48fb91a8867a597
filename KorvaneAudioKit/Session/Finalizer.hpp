#pragma once

#include "KorvaneAudioKit/Capture/CaptureVocabulary.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
struct AacPieces;
}

namespace korvane {

/// Turns a stopped session's lane files into "recording.m4a" (AAC-LC in
/// MPEG-4, 16 kHz, 2 channels: mic in channel 0, system in channel 1,
/// 64000 bit/s, as long as the longer lane), makes it durable, records it in
/// the manifest as "finalized" and only then deletes the lane files.
/// Finalising again is safe and encodes nothing that is already there.
struct Finalizer {
    static constexpr std::string_view fileName = "recording.m4a";
    static constexpr std::string_view partialFileName = "recording-partial.m4a";
    /// Beside a recording moved into place until the finalised manifest that
    /// names it is on storage: that manifest's text, by which a retry knows
    /// the recording as its own session's.
    static constexpr std::string_view ownerFileName = "recording-owner.json";

    /// How far the encoded length may lie from the lanes' length.
    static constexpr std::uint64_t lengthTolerance = 2048;

    struct Result {
        std::uint64_t samples = 0;        ///< the recording's length per channel
        std::optional<std::string> file;  ///< "recording.m4a", none when nothing was recorded
        bool operator==(const Result&) const = default;
    };

    /// Where the finaliser says what the host would otherwise not see: one
    /// line per call, without a newline.
    using Log = std::function<void(const std::string&)>;

    /// Finalises the directory. `sessionId` names a new manifest when the
    /// directory has no readable one, and the session in log lines. Throws
    /// CaptureFailure (captureFailed) with the finaliser's details, or the
    /// file and media errors unchanged.
    static Result finalize(const std::filesystem::path& directory, const SessionID& sessionId, const Log& log = {});
};

namespace finalizer_detail {

/// Tests only: the finaliser cuts its encodings as `pieces` says, workers
/// included, instead of as the machine allows, so that a short recording
/// takes the ways of a long one (null: as the machine allows). `pieces` must
/// outlive its use.
void setPiecesForTesting(const platform::AacPieces* pieces) noexcept;

}  // namespace finalizer_detail

}  // namespace korvane
