#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "SonvexAudio/Core/Logging/LogOutput.hpp"

namespace sonvex {

// The logging facade every SDK component holds, one per component with the
// component's own category. Records go to the system log under
// (subsystem, category); warnings, errors and faults are mirrored to standard
// error as one line unless the mirror is switched off. A logger is a plain
// value: copies log identically and any thread may log at any time.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    // The level with this raw value, or none outside 0...5.
    static std::optional<Level> levelFromRaw(int rawValue);
    static int rawValue(Level level) { return static_cast<int>(level); }
    // The level's word in the mirror line ("DEBUG" ... "WARN" ... "FAULT").
    static std::string_view mirrorWord(Level level);
    static LogOutput::SystemLogType systemLogType(Level level);
    // Only warnings, errors and faults are mirrored to standard error.
    static bool isMirrored(Level level) { return level >= Level::warning; }

    // The process-wide settings; one record per process behind a lock, read
    // as one snapshot by every log call.
    struct Configuration {
        Level minimumLevel = Level::debug;
        bool mirrorsToConsole = true;
        bool operator==(const Configuration&) const = default;
    };

    // Uses defaultSubsystem() as it is at construction.
    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(std::string_view message) const { log(message, Level::debug); }
    void info(std::string_view message) const { log(message, Level::info); }
    void notice(std::string_view message) const { log(message, Level::notice); }
    void warning(std::string_view message) const { log(message, Level::warning); }
    void error(std::string_view message) const { log(message, Level::error); }
    void fault(std::string_view message) const { log(message, Level::fault); }

    // The one place where filtering and output happen. Never throws.
    void log(std::string_view message, Level level) const noexcept;

    // Initially "com.sonvexinference". Not locked: set it during start-up,
    // before loggers are created on other threads.
    static const std::string& defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    static Level minimumLevel();
    static void setMinimumLevel(Level level);
    static bool mirrorsToConsole();
    static void setMirrorsToConsole(bool enabled);

    // Replaces the output every logger writes to and returns the previous
    // one; nullptr restores the platform default.
    static std::shared_ptr<LogOutput> setOutput(std::shared_ptr<LogOutput> output);

    // "[HH:mm:ss.SSS] [WORD] [SonvexAudio.<category>] <message>\n" with the
    // time of day in the process's current time zone.
    static std::string mirrorLine(std::chrono::system_clock::time_point time, Level level, std::string_view category,
                                  std::string_view message);

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace sonvex
