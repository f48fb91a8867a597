#include "KorvaneAudioKit/Session/LaneFile.hpp"

#include "KorvaneAudioKit/Session/Placement.hpp"
#include "KorvaneAudioKit/Session/Wav.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace korvane {

namespace {

// Writes all of `size` bytes at `offset`, retrying short writes and
// interruptions. Returns 0 or the errno of the failure.
int writeAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t wrote = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (wrote == 0) {
            return EIO;
        }
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
        offset += static_cast<std::uint64_t>(wrote);
    }
    return 0;
}

}  // namespace

LaneFile::LaneFile(const std::filesystem::path& path, Lane lane) : lane_(lane), path_(path) {
    // Replacing the file means replacing the name: a symbolic link (or any
    // other file) left under it is removed, never written through.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::filesystem::filesystem_error("could not create the lane file", path,
                                                std::error_code(errno, std::generic_category()));
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw std::filesystem::filesystem_error("could not create the lane file", path,
                                                std::error_code(errno, std::generic_category()));
    }
    const auto header = Wav::header(0);
    const int error = writeAll(fd_, header.data(), header.size(), 0);
    if (error != 0) {
        ::close(fd_);
        fd_ = -1;
        throw std::filesystem::filesystem_error("could not create the lane file", path,
                                                std::error_code(error, std::generic_category()));
    }
}

LaneFile::~LaneFile() { close(); }

LaneFile::Written LaneFile::append(std::span<const std::int16_t> block, std::uint64_t at) {
    const Placement placement(samples_, at, static_cast<std::int64_t>(block.size()));
    const auto rest = block.subspan(static_cast<std::size_t>(placement.skip));
    Written written{samples_, {}};
    if (placement.silence == 0 && rest.empty()) {
        return written;
    }
    written.samples.reserve(placement.silence + rest.size());
    written.samples.resize(placement.silence, 0);
    written.samples.insert(written.samples.end(), rest.begin(), rest.end());

    // Positioned writes: the payload always continues at the lane's length,
    // whatever a failed earlier write may have left behind.
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(written.samples.data());
    std::vector<std::int16_t> swapped;
    if constexpr (std::endian::native == std::endian::big) {
        swapped = written.samples;
        for (auto& sample : swapped) {
            const auto value = static_cast<std::uint16_t>(sample);
            sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(value >> 8 | value << 8));
        }
        bytes = reinterpret_cast<const std::uint8_t*>(swapped.data());
    }
    const std::uint64_t offset = Wav::headerSize + samples_ * Wav::bytesPerSample;
    const int error = writeAll(fd_, bytes, written.samples.size() * Wav::bytesPerSample, offset);
    if (error != 0) {
        // Drop a partial write so that the file's size keeps counting only
        // the samples that were placed.
        (void)::ftruncate(fd_, static_cast<off_t>(offset));
        throw std::system_error(error, std::generic_category(), "could not write " + path_.string());
    }
    samples_ += written.samples.size();
    return written;
}

void LaneFile::finishHeader() {
    const auto header = Wav::header(samples_);
    int error = writeAll(fd_, header.data(), header.size(), 0);
    if (error == 0 && ::fsync(fd_) != 0) {
        error = errno;
    }
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "could not finish the header of " + path_.string());
    }
}

void LaneFile::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace korvane
