/*
 * Builds a disk-backed sample source for an audio file by mapping a 16-bit PCM WAV file as it
 * stands, or else by converting it once into a private raw float file and mapping that.
 * makeDiskBackedSource tries the in-place path first and falls back to convertToTemporaryFile.
 * That function writes through a WriteHandle, flushes and closes it, and then maps the result.
 * Until the mapping succeeds, a TemporaryFileGuard deletes the file on any failure, and standard
 * exceptions other than AudioSourceError leave as processingFailed.
 */
#include "SonvexAudio/Core/Audio/AudioSourceFactory.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Json/FloatFormat.hpp"
#include "Platform/Media/AudioFileReader.hpp"
#include "Platform/System/Folders.hpp"
#include "Platform/System/Uuid.hpp"
#include "SonvexAudio/Core/Audio/AudioSourceError.hpp"
#include "SonvexAudio/Core/Audio/MappedData.hpp"
#include "SonvexAudio/Core/Audio/PcmWavProbe.hpp"

namespace sonvex {

namespace {

// The extension is compared case-insensitively, so "clip.WAV" takes the in-place path too; the
// unsigned char cast keeps std::tolower defined for bytes above 127.
bool hasWavExtension(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".wav";
}

// Closes a descriptor unless it was handed back; a failure here is dropped.
struct WriteHandle {
    int fd = -1;
    ~WriteHandle() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // The file is flushed before it is closed so the later mapping sees the written data; fd is
    // cleared before close, so the destructor never closes the descriptor a second time even when
    // close throws.
    void synchronizeAndClose() {
        if (::fsync(fd) != 0) {
            throw std::system_error(errno, std::generic_category(), "flushing the temporary audio file");
        }
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) {
            throw std::system_error(errno, std::generic_category(), "closing the temporary audio file");
        }
    }
};

// Removes the temporary file unless the conversion got as far as handing it
// to a source; no caller can reach it after a failure.
struct TemporaryFileGuard {
    std::filesystem::path path;
    bool keep = false;
    ~TemporaryFileGuard() {
        if (!keep && !path.empty()) {
            // Removal errors are ignored because this runs in a destructor, often while an
            // exception is already unwinding.
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
};

}  // namespace

AudioSourceFactory::AudioSourceFactory() : logger_("AudioSourceFactory") {}

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(
    const std::filesystem::path& file, int targetSampleRate, AudioConverter::ResamplerQuality resamplerQuality) const {
    // Timing starts before any mapping, so loadDuration covers the probe or the whole conversion.
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    try {
        if (hasWavExtension(file)) {
            auto bytes = MappedData::read(file);
            // A .wav file that probePcmWav rejects falls through and is converted like any other
            // file; its mapping is released when this block ends.
            if (const auto layout = probePcmWav(bytes->bytes(), targetSampleRate)) {
                logger_.debug("Mapped PCM wav in place: " + std::to_string(layout->sampleCount) + " samples");
                // No path is passed because the mapped file is the caller's input, not a temporary
                // file.
                DiskBackedAudioSampleSource source(std::move(bytes),
                                                   DiskBackedAudioSampleSource::Pcm16{layout->dataOffset}, std::nullopt,
                                                   layout->sampleCount);
                return Result{std::move(source), elapsed()};
            }
        }
        auto source = convertToTemporaryFile(file, targetSampleRate, resamplerQuality);
        return Result{std::move(source), elapsed()};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& error) {
        const std::string message = std::string("Streaming audio source creation failed: ") + error.what();
        logger_.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

DiskBackedAudioSampleSource AudioSourceFactory::convertToTemporaryFile(
    const std::filesystem::path& file, int targetSampleRate, AudioConverter::ResamplerQuality resamplerQuality) const {
    platform::AudioFileReader reader(file);
    const AudioConverter::Format target{static_cast<double>(targetSampleRate), 1};

    const auto path = platform::temporaryDirectory() / ("sonvexaudio-streaming-" + platform::makeUuidString() + ".raw");
    // A fresh, private file: never one that someone else placed at that name.
    WriteHandle handle;
    // O_CREAT with O_EXCL fails if the name already exists, O_NOFOLLOW refuses a symbolic link,
    // mode 0600 limits access to the owner, and O_CLOEXEC keeps the descriptor out of child
    // processes.
    handle.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (handle.fd < 0) {
        throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + path.string());
    }
    // The guard exists only after open succeeded, so a failed open never deletes a file this call
    // did not create.
    TemporaryFileGuard temporary{path};

    logger_.debug("Streaming conversion " + platform::formatDouble(reader.sampleRate()) + "Hz×" +
                  std::to_string(reader.channelCount()) + "ch → " + platform::formatDouble(target.sampleRate) + "Hz×" +
                  std::to_string(target.channelCount) + "ch");

    // convertFile reports the count of samples it wrote here; the count is only logged and
    // compared.
    std::int64_t tracked = 0;
    try {
        const AudioConverter converter(target, resamplerQuality, false);
        converter.convertFile(reader, handle.fd, tracked);
    } catch (const std::exception& error) {
        logger_.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
        throw;  // the handle closes on the way out
    }
    handle.synchronizeAndClose();

    // stat serves only the size log line, but its failure still aborts the call.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "reading the attributes of " + path.string());
    }
    logger_.debug("Streaming audio temp file size=" + std::to_string(info.st_size) + " bytes");
    logger_.debug("Streaming audio total samples=" + std::to_string(tracked));

    auto bytes = MappedData::read(path);
    // Integer division drops a trailing partial sample; for example, 6 bytes give 1 sample.
    const auto mapped = static_cast<std::int64_t>(bytes->size() / sizeof(float));
    // The source is built with the mapped count, the number of whole samples actually readable, so
    // a mismatch is only a warning.
    if (mapped != tracked) {
        logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(mapped) +
                        ", tracked=" + std::to_string(tracked) + "); continuing");
    }
    // The file is kept only once mapping has succeeded; from here the returned source holds its
    // path.
    temporary.keep = true;
    return DiskBackedAudioSampleSource(std::move(bytes), DiskBackedAudioSampleSource::Float32{}, path, mapped);
}

}  // namespace sonvex
