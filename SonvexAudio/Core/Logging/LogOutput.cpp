#include "SonvexAudio/Core/Logging/LogOutput.hpp"

#include <cerrno>
#include <unistd.h>

namespace sonvex {
namespace {

class PlatformLogOutput final : public LogOutput {
public:
    void systemLog(std::string_view, std::string_view, SystemLogType, std::string_view) override {
        // The system log stays quiet until the platform log sink is wired in.
    }

    bool writeStandardError(std::string_view line) override {
        // One write request per line so that lines from different threads
        // never interleave inside a line.
        ssize_t written;
        do {
            written = ::write(STDERR_FILENO, line.data(), line.size());
        } while (written < 0 && errno == EINTR);
        return written == static_cast<ssize_t>(line.size());
    }
};

} // namespace

std::shared_ptr<LogOutput> LogOutput::platformDefault() {
    static const std::shared_ptr<LogOutput> output = std::make_shared<PlatformLogOutput>();
    return output;
}

} // namespace sonvex
