/*
 * Captures the SDK logger for the lifetime of one object and puts back the logger's output,
 * minimum level and console mirroring afterwards. Warnings arrive with the same system-log type as
 * errors, so each is first recorded as "error". The mirrored console line then marks it, and the
 * last line is rewritten as a warning.
 */
#pragma once

// Records what the SDK loggers write while a test runs, as
// "<category> <level>: <message>" lines.

#include "SonvexAudio/Core/Logging/AppLogger.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sonvex::testing {

class LogCapture {
public:
    // The level drops to debug so that no message is filtered out before it reaches the capture.
    LogCapture() : output_(std::make_shared<Output>()) {
        savedLevel_ = AppLogger::minimumLevel();
        savedMirror_ = AppLogger::mirrorsToConsole();
        AppLogger::setMinimumLevel(AppLogger::Level::debug);
        // Warnings and errors share one system-log type; the mirror line
        // tells them apart.
        AppLogger::setMirrorsToConsole(true);
        previous_ = AppLogger::setOutput(output_);
    }
    ~LogCapture() {
        AppLogger::setOutput(previous_);
        AppLogger::setMinimumLevel(savedLevel_);
        AppLogger::setMirrorsToConsole(savedMirror_);
    }
    // Copying is deleted because two objects restoring the same saved settings would undo each
    // other.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard guard(output_->lock);
        return output_->lines;
    }

    // The lines of one level ("debug", "info", "warning", "error", ...).
    std::vector<std::string> lines(const std::string& level) const {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            const auto space = line.find(' ');
            // For "KMeansClustering warning: x", the first space is at 16 and ": " is at 24, so
            // the substring from 17 of length 7 is "warning".
            const auto colon = line.find(": ");
            if (line.substr(space + 1, colon - space - 1) == level) out.push_back(line);
        }
        return out;
    }

private:
    struct Output final : LogOutput {
        void systemLog(std::string_view, std::string_view category, SystemLogType type,
                       std::string_view message) override {
            std::lock_guard guard(lock);
            const char* level = type == SystemLogType::debug         ? "debug"
                                : type == SystemLogType::info        ? "info"
                                : type == SystemLogType::defaultType ? "notice"
                                : type == SystemLogType::fault       ? "fault"
                                                                     : "error";
            pendingCategory = std::string(category);
            pendingMessage = std::string(message);
            lines.push_back(pendingCategory + " " + level + ": " + pendingMessage);
        }
        // This relies on the mirror line coming after systemLog for the same message, since it
        // rewrites the newest line from the category and message saved there.
        bool writeStandardError(std::string_view line) override {
            std::lock_guard guard(lock);
            if (line.find("] [WARN] [") != std::string_view::npos && !lines.empty()) {
                lines.back() = pendingCategory + " warning: " + pendingMessage;
            }
            return true;
        }
        // The mutex orders appends from logging threads against a test reading lines(), which
        // copies under the lock.
        std::mutex lock;
        std::vector<std::string> lines;
        std::string pendingCategory;
        std::string pendingMessage;
    };

    std::shared_ptr<Output> output_;
    std::shared_ptr<LogOutput> previous_;
    AppLogger::Level savedLevel_{};
    bool savedMirror_{};
};

}  // namespace sonvex::testing
