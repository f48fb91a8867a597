#pragma once

#include "KorvaneAudioKit/Capture/CaptureVocabulary.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

/// Turns a stopped session's lane files into "recording.m4a" (AAC-LC in
/// MPEG-4, 16 kHz, 2 channels: mic in channel 0, system in channel 1,
/// 64000 bit/s, as long as the longer lane), makes it durable, records it in
/// the manifest as "finalized" and only then deletes the lane files.
/// Finalising again is safe and encodes nothing that is already there.
struct Finalizer {
    static constexpr std::string_view fileName = "recording.m4a";
    static constexpr std::string_view partialFileName = "recording-partial.m4a";

    /// How far the encoded length may lie from the lanes' length.
    static constexpr std::uint64_t lengthTolerance = 2048;

    struct Result {
        std::uint64_t samples = 0;        ///< the recording's length per channel
        std::optional<std::string> file;  ///< "recording.m4a", none when nothing was recorded
        bool operator==(const Result&) const = default;
    };

    /// Finalises the directory. `sessionId` is used only when the directory
    /// has no readable manifest. Throws CaptureFailure (captureFailed) with
    /// the finaliser's details, or the file and media errors unchanged.
    static Result finalize(const std::filesystem::path& directory, const SessionID& sessionId);
};

}  // namespace korvane
