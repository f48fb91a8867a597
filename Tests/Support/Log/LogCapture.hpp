#pragma once

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Logging/LogOutput.hpp"

#include <memory>
#include <string>
#include <vector>

namespace sonvex::testing {

// Records what the SDK loggers write while it lives: installs itself as the
// loggers' output with every level enabled and the console mirror on (the
// mirror line tells a warning from an error, which share one system-log
// type), and puts the previous output and settings back when it goes.
class LogCapture {
public:
    struct Record {
        std::string category;
        LogOutput::SystemLogType type;
        AppLogger::Level level;
        std::string message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const;
    // Every record as "<category> <level>: <message>", the level in lower
    // case ("debug", "info", "notice", "warning", "error", "fault").
    std::vector<std::string> lines() const;
    // The lines of one level.
    std::vector<std::string> lines(const std::string& level) const;
    // The messages of one category, in order.
    std::vector<std::string> messages(const std::string& category = "DownloadUtils") const;
    // True when some message of the category begins with `prefix`.
    bool contains(const std::string& prefix, const std::string& category = "DownloadUtils") const;

private:
    class Output;
    std::shared_ptr<Output> output_;
    std::shared_ptr<LogOutput> previous_;
    AppLogger::Level savedLevel_{};
    bool savedMirror_{};
};

}  // namespace sonvex::testing
