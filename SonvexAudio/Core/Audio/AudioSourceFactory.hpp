#pragma once

#include <filesystem>

#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Audio/DiskBackedAudioSampleSource.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"

namespace sonvex {

/// Makes disk-backed sample sources from audio files without ever decoding a
/// whole file into memory: a 16-bit mono PCM WAV file at the target rate is
/// mapped in place; anything else is converted once, block by block, into a
/// temporary raw float file "sonvexaudio-streaming-<UUID>.raw" in the
/// process's temporary folder, which is then mapped. Several calls may run at
/// once on different files.
class AudioSourceFactory {
public:
    struct Result {
        DiskBackedAudioSampleSource source;
        double loadDuration = 0;  ///< wall-clock seconds the call took
    };

    AudioSourceFactory();

    /// The caller owns the returned source and calls its cleanup() when it no
    /// longer needs the samples. Throws AudioSourceError.
    Result makeDiskBackedSource(
        const std::filesystem::path& file, int targetSampleRate = 16000,
        AudioConverter::ResamplerQuality resamplerQuality = AudioConverter::ResamplerQuality::balanced) const;

private:
    DiskBackedAudioSampleSource convertToTemporaryFile(const std::filesystem::path& file, int targetSampleRate,
                                                       AudioConverter::ResamplerQuality resamplerQuality) const;

    AppLogger logger_;
};

}  // namespace sonvex
