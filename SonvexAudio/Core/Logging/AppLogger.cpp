/*
 * Implements the logging facade over one process-wide LoggingState holding the configuration and
 * the shared output. Setters change that state under its lock. log copies the configuration and
 * output in one locked step, then filters and writes with the lock released, so a slow output
 * cannot block the setters. The default subsystem is kept apart and unlocked. mirrorLine formats
 * the standard-error line on its own, with no shared state.
 */
#include "SonvexAudio/Core/Logging/AppLogger.hpp"

#include "Platform/Dispatch/UnfairLock.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

namespace sonvex {
namespace {

// The process-wide settings and the output, created on first use. A log call
// copies all of it in one short critical section and writes nothing while it
// holds the lock.
struct LoggingState {
    platform::UnfairLock lock;
    AppLogger::Configuration configuration;
    // Starts at the platform default output, so logging works before any setOutput call.
    std::shared_ptr<LogOutput> output = LogOutput::platformDefault();
};

// A function-local static, created on first use and then shared by every logger.
LoggingState& loggingState() {
    static LoggingState state;
    return state;
}

std::string& defaultSubsystemStorage() {
    static std::string subsystem = "com.sonvexinference";
    return subsystem;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRaw(int rawValue) {
    // Values outside 0...5 give no level rather than an invalid enum.
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Level>(rawValue);
}

std::string_view AppLogger::mirrorWord(Level level) {
    switch (level) {
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return "INFO";
        case Level::notice:
            return "NOTICE";
        case Level::warning:
            return "WARN";
        case Level::error:
            return "ERROR";
        case Level::fault:
            return "FAULT";
    }
    // Reached only by a value outside the enum's cases.
    return "";
}

LogOutput::SystemLogType AppLogger::systemLogType(Level level) {
    using Type = LogOutput::SystemLogType;
    switch (level) {
        case Level::debug:
            return Type::debug;
        case Level::info:
            return Type::info;
        case Level::notice:
            return Type::defaultType;
        case Level::warning:
            // Warnings and errors share the system log's error type and differ only in the mirror
            // word.
            return Type::error;
        case Level::error:
            return Type::error;
        case Level::fault:
            return Type::fault;
    }
    return Type::defaultType;
}

// Copies the default subsystem now, so a later setDefaultSubsystem does not change this logger.
AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystemStorage()), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void AppLogger::log(std::string_view message, Level level) const noexcept {
    Configuration configuration;
    std::shared_ptr<LogOutput> output;
    {
        auto& state = loggingState();
        std::lock_guard guard(state.lock);
        configuration = state.configuration;
        output = state.output;
    }
    // Enum comparison follows the raw values, so a minimum of warning passes warning, error and
    // fault.
    if (level < configuration.minimumLevel) return;

    try {
        const auto type = systemLogType(level);
        // The output is asked first whether this type is enabled, so disabled types are not passed
        // on.
        if (output->systemLogEnabled(type)) output->systemLog(subsystem_, category_, type, message);
        if (configuration.mirrorsToConsole && isMirrored(level)) {
            // A line that cannot be written is dropped: standard output may
            // carry a program's protocol and must never receive log text.
            (void)output->writeStandardError(mirrorLine(std::chrono::system_clock::now(), level, category_, message));
        }
    } catch (...) {
        // Logging never fails its caller.
    }
}

const std::string& AppLogger::defaultSubsystem() { return defaultSubsystemStorage(); }

void AppLogger::setDefaultSubsystem(std::string subsystem) { defaultSubsystemStorage() = std::move(subsystem); }

AppLogger::Level AppLogger::minimumLevel() {
    auto& state = loggingState();
    std::lock_guard guard(state.lock);
    return state.configuration.minimumLevel;
}

void AppLogger::setMinimumLevel(Level level) {
    auto& state = loggingState();
    std::lock_guard guard(state.lock);
    state.configuration.minimumLevel = level;
}

bool AppLogger::mirrorsToConsole() {
    auto& state = loggingState();
    std::lock_guard guard(state.lock);
    return state.configuration.mirrorsToConsole;
}

void AppLogger::setMirrorsToConsole(bool enabled) {
    auto& state = loggingState();
    std::lock_guard guard(state.lock);
    state.configuration.mirrorsToConsole = enabled;
}

std::shared_ptr<LogOutput> AppLogger::setOutput(std::shared_ptr<LogOutput> output) {
    // A null argument is replaced before swapping, so state.output does not become null here.
    if (!output) output = LogOutput::platformDefault();
    auto& state = loggingState();
    std::lock_guard guard(state.lock);
    // After the swap, `output` holds the previous output, which is returned to the caller.
    std::swap(state.output, output);
    return output;
}

std::string AppLogger::mirrorLine(std::chrono::system_clock::time_point time, Level level, std::string_view category,
                                  std::string_view message) {
    using namespace std::chrono;
    const auto sinceEpoch = floor<milliseconds>(time).time_since_epoch().count();
    auto seconds = static_cast<std::time_t>(sinceEpoch / 1000);
    auto millis = static_cast<int>(sinceEpoch % 1000);
    // Division truncates toward zero, so for times before the epoch the remainder is negative. For
    // -1500 ms this gives -1 s and -500 ms, corrected to -2 s and 500 ms.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    // Pick up the current time zone, as a fresh date formatter would.
    tzset();
    std::tm local{};
    localtime_r(&seconds, &local);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, millis);

    const auto word = mirrorWord(level);
    std::string line;
    // The fixed text around the clock, word, category and message comes to 34 characters, within
    // the 40 reserved.
    line.reserve(40 + word.size() + category.size() + message.size());
    line += '[';
    line += clock;
    line += "] [";
    line += word;
    line += "] [SonvexAudio.";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

}  // namespace sonvex
