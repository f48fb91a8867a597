/*
 * Sends log records to a destination chosen once per process. A lazily made atomic holds the mode,
 * first read from an environment variable; setSystemLogMode replaces it later. systemLog formats
 * each record for the current mode: a timestamped line on standard error, or a syslog record whose
 * priority follows the LogType.
 */
#include "Platform/Log/LogSink.hpp"

#include "Platform/System/Clock.hpp"
#include "Platform/System/Environment.hpp"
#include "Platform/System/TextIO.hpp"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace platform {

namespace {

// Only exact, case-sensitive matches count; "Stderr", an empty value or an unset variable all give
// quiet.
LogSinkMode modeFromEnvironment() {
    auto value = environmentValue("KORVANE_SYSTEM_LOG");
    if (value == "stderr") {
        return LogSinkMode::standardError;
    }
    if (value == "syslog") {
        return LogSinkMode::syslog;
    }
    return LogSinkMode::quiet;
}

std::atomic<LogSinkMode>& modeStorage() {
    // The function-local static reads the environment on the first call to any mode function, with
    // thread-safe initialisation; setSystemLogMode therefore still triggers that read before it
    // stores its value.
    static std::atomic<LogSinkMode> mode{modeFromEnvironment()};
    return mode;
}

// debug, info, default, error and fault map to LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_ERR and
// LOG_CRIT; a value outside the enum falls back to LOG_NOTICE.
int syslogPriority(LogType type) {
    switch (type) {
        case LogType::debug:
            return LOG_DEBUG;
        case LogType::info:
            return LOG_INFO;
        case LogType::defaultType:
            return LOG_NOTICE;
        case LogType::error:
            return LOG_ERR;
        case LogType::fault:
            return LOG_CRIT;
    }
    return LOG_NOTICE;
}

}  // namespace

const char* toString(LogType type) {
    switch (type) {
        case LogType::debug:
            return "debug";
        case LogType::info:
            return "info";
        case LogType::defaultType:
            return "default";
        case LogType::error:
            return "error";
        case LogType::fault:
            return "fault";
    }
    return "default";
}

// Relaxed ordering is enough because the mode is the only value shared; no other data is published
// along with it.
LogSinkMode systemLogMode() { return modeStorage().load(std::memory_order_relaxed); }

void setSystemLogMode(LogSinkMode mode) { modeStorage().store(mode, std::memory_order_relaxed); }

// The type is not consulted: every type is kept, or none is.
bool systemLogEnabled(LogType) { return systemLogMode() != LogSinkMode::quiet; }

void systemLog(std::string_view subsystem, std::string_view category, LogType type, std::string_view message) {
    switch (systemLogMode()) {
        case LogSinkMode::quiet:
            return;
        case LogSinkMode::standardError: {
            // 14:03:07.251 com.sonvexinference[ASR] error: message
            std::string line = formatLocalTimeOfDay(wallMilliseconds());
            line += ' ';
            line += subsystem;
            line += '[';
            line += category;
            line += "] ";
            line += toString(type);
            line += ": ";
            line += message;
            writeStandardErrorLine(line);
            return;
        }
        case LogSinkMode::syslog: {
            std::string record = "[";
            record += subsystem;
            record += ':';
            record += category;
            record += "] ";
            record += message;
            ::syslog(syslogPriority(type), "%s", record.c_str());
            return;
        }
    }
}

bool writeStandardErrorLine(std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');

    // The line and its line feed sit in one buffer so they go out together rather than as two
    // writes.
    return platform::writeAll(STDERR_FILENO, buffer);
}

}  // namespace platform
