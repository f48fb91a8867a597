#pragma once

#include <memory>
#include <string_view>

namespace sonvex {

// Where AppLogger's records end up. The default output hands records to the
// platform's system log and mirror lines to standard error; tests and hosts
// that route logging elsewhere install their own with AppLogger::setOutput.
class LogOutput {
public:
    // The system-log entry types the SDK's levels map onto.
    enum class SystemLogType { debug, info, defaultType, error, fault };

    virtual ~LogOutput() = default;

    // One system-log record for (subsystem, category).
    virtual void systemLog(std::string_view subsystem, std::string_view category,
                           SystemLogType type, std::string_view message) = 0;

    // Writes one complete mirror line (its trailing newline included) to
    // standard error in one write request. Returns false when it failed.
    virtual bool writeStandardError(std::string_view line) = 0;

    // The process's default output.
    static std::shared_ptr<LogOutput> platformDefault();
};

} // namespace sonvex
