#pragma once

#include <string_view>

namespace platform {

// The system logger's entry types.
enum class LogType { debug, info, defaultType, error, fault };

// "debug", "info", "default", "error", "fault".
const char* toString(LogType type);

// Where system-log records go. The environment variable KORVANE_SYSTEM_LOG
// chooses, read once on first use: "stderr" writes each record as one line to
// standard error, "syslog" hands it to syslog(3); anything else, or nothing,
// keeps the log quiet.
enum class LogSinkMode { quiet, standardError, syslog };

LogSinkMode systemLogMode();
// Overrides the environment's choice for the rest of the process.
void setSystemLogMode(LogSinkMode mode);

// Whether a record of this type would be kept: false while the log is quiet.
bool systemLogEnabled(LogType type);

// The stand-in for the platform's system logger: one record under a
// subsystem and a category. Never fails; a record that cannot be written is
// lost.
void systemLog(std::string_view subsystem, std::string_view category, LogType type, std::string_view message);

// Writes `line` and a line feed to standard error in one write call (another
// only if the kernel takes part of it). Returns false when the write fails,
// leaving errno as the failing call set it.
bool writeStandardErrorLine(std::string_view line);

}  // namespace platform
