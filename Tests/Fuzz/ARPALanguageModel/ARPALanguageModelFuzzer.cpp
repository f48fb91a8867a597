// ARPA files are downloaded or host data: loading any bytes must give a
// model or an ARPAError and nothing else, text that is UTF-8 throughout must
// load, and the loaded model must score its own words and pairs.

#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Vocabulary/ARPALanguageModel.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// The loader reads files: every input goes through one in-memory file,
// opened anew by its /proc path.
int inputFile() {
    static const int fd = [] {
        sonvex::AppLogger::setMinimumLevel(sonvex::AppLogger::Level::fault);
        const int created = ::memfd_create("arpa-input", MFD_CLOEXEC);
        if (created < 0) std::abort();
        return created;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = inputFile();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto model = sonvex::ARPALanguageModel::load(path);
        for (const auto& [word, entry] : model.unigrams) (void)model.score(word);
        for (const auto& [first, seconds] : model.bigrams)
            for (const auto& [second, entry] : seconds)
                if (model.score(second, std::string_view(first)) != entry.logProb &&
                    !(entry.logProb != entry.logProb))  // NaN never compares equal
                    std::abort();
    } catch (const sonvex::ARPAError& error) {
        if (error.kind() != sonvex::ARPAError::Kind::invalidText || platform::unicode::isValidUtf8(bytes)) std::abort();
    } catch (...) {
        std::abort();
    }
    return 0;
}
