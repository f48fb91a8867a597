#pragma once

#include <memory>
#include <string_view>

#include "Platform/Log/LogSink.hpp"

namespace sonvex {

// Where AppLogger's records end up. The default output hands records to the
// platform's system log and mirror lines to standard error; tests and hosts
// that route logging elsewhere install their own with AppLogger::setOutput.
class LogOutput {
public:
    using SystemLogType = platform::LogType;

    virtual ~LogOutput() = default;

    // Asked before each system-log record; a disabled type is not emitted.
    virtual bool systemLogEnabled(SystemLogType) { return true; }

    // One system-log record for (subsystem, category).
    virtual void systemLog(std::string_view subsystem, std::string_view category, SystemLogType type,
                           std::string_view message) = 0;

    // Writes one complete mirror line (its trailing newline included) to
    // standard error in one write request. Returns false when it failed.
    virtual bool writeStandardError(std::string_view line) = 0;

    // The process's default output: the platform log sink and standard error.
    static std::shared_ptr<LogOutput> platformDefault();
};

}  // namespace sonvex
