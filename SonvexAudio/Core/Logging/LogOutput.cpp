/*
 * Connects the logger's output interface to the platform. A file-local implementation passes
 * system-log checks and records through unchanged. Before a mirror line reaches the platform's
 * line writer, it drops one trailing newline. platformDefault builds one shared instance on its
 * first call and returns that same instance on every call after it.
 */
#include "SonvexAudio/Core/Logging/LogOutput.hpp"

namespace sonvex {
namespace {

class PlatformLogOutput final : public LogOutput {
public:
    bool systemLogEnabled(SystemLogType type) override { return platform::systemLogEnabled(type); }

    void systemLog(std::string_view subsystem, std::string_view category, SystemLogType type,
                   std::string_view message) override {
        platform::systemLog(subsystem, category, type, message);
    }

    bool writeStandardError(std::string_view line) override {
        // The platform writer adds the line feed itself, in the same write.
        if (line.ends_with('\n')) line.remove_suffix(1);
        return platform::writeStandardErrorLine(line);
    }
};

}  // namespace

std::shared_ptr<LogOutput> LogOutput::platformDefault() {
    static const std::shared_ptr<LogOutput> output = std::make_shared<PlatformLogOutput>();
    return output;
}

}  // namespace sonvex
