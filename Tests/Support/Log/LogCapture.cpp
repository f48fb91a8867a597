/*
 * Collects SDK log records by standing in as the loggers' output. `systemLog` stores each record
 * with a level derived from its system-log type. The mirror line that the logger writes next on
 * the same thread reaches `writeStandardError`, which retags the record as a warning when the line
 * carries the warning marker. The constructor enables every level and the mirror, so each record
 * gets its line. The destructor restores the saved output and settings. The queries copy the
 * records under the lock and then filter or format the copy.
 */
#include "Tests/Support/Log/LogCapture.hpp"

#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace sonvex::testing {

namespace {

std::string levelName(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug:
            return "debug";
        case AppLogger::Level::info:
            return "info";
        case AppLogger::Level::notice:
            return "notice";
        case AppLogger::Level::warning:
            return "warning";
        case AppLogger::Level::error:
            return "error";
        case AppLogger::Level::fault:
            return "fault";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

// The level a system-log type stands for; warnings and errors share a type,
// so a record of that type counts as an error until its mirror line says
// otherwise.
AppLogger::Level levelOf(LogOutput::SystemLogType type) {
    // Warning is left out of this list, so a type that warning shares with error resolves to
    // error. The first matching level in list order wins, and an unmatched type also falls back to
    // error.
    for (const auto level : {AppLogger::Level::debug, AppLogger::Level::info, AppLogger::Level::notice,
                             AppLogger::Level::error, AppLogger::Level::fault}) {
        if (AppLogger::systemLogType(level) == type) return level;
    }
    return AppLogger::Level::error;
}

}  // namespace

class LogCapture::Output final : public LogOutput {
public:
    void systemLog(std::string_view, std::string_view category, SystemLogType type, std::string_view message) override {
        std::lock_guard guard(lock);
        records.push_back({std::string(category), type, levelOf(type), std::string(message)});
        // A logger writes its mirror line right after its record, on the
        // same thread; other threads may log in between.
        lastRecordOf[std::this_thread::get_id()] = records.size() - 1;
    }

    bool writeStandardError(std::string_view line) override {
        std::lock_guard guard(lock);
        const auto last = lastRecordOf.find(std::this_thread::get_id());
        // A line with no pending record on this thread changes nothing.
        if (last == lastRecordOf.end()) return true;
        if (line.find("] [WARN] [") != std::string_view::npos) records[last->second].level = AppLogger::Level::warning;
        // Dropping the pairing keeps a later line from the same thread from retagging this record.
        lastRecordOf.erase(last);
        return true;
    }

    mutable std::mutex lock;
    std::vector<Record> records;
    std::map<std::thread::id, std::size_t> lastRecordOf;
};

LogCapture::LogCapture()
    : output_(std::make_shared<Output>()),
      savedLevel_(AppLogger::minimumLevel()),
      savedMirror_(AppLogger::mirrorsToConsole()) {
    // The saved settings were read in the initializer list, before these calls change them.
    AppLogger::setMinimumLevel(AppLogger::Level::debug);
    AppLogger::setMirrorsToConsole(true);
    previous_ = AppLogger::setOutput(output_);
}

LogCapture::~LogCapture() {
    AppLogger::setOutput(previous_);
    AppLogger::setMinimumLevel(savedLevel_);
    AppLogger::setMirrorsToConsole(savedMirror_);
}

std::vector<LogCapture::Record> LogCapture::records() const {
    // A snapshot: loggers on other threads may keep appending while the caller reads it.
    std::lock_guard guard(output_->lock);
    return output_->records;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> result;
    for (const Record& record : records()) {
        result.push_back(record.category + " " + levelName(record.level) + ": " + record.message);
    }
    return result;
}

std::vector<std::string> LogCapture::lines(const std::string& level) const {
    std::vector<std::string> result;
    for (const Record& record : records()) {
        // The names are lower case, so "WARN" or "Warning" matches no record.
        if (levelName(record.level) == level) {
            result.push_back(record.category + " " + level + ": " + record.message);
        }
    }
    return result;
}

std::vector<std::string> LogCapture::messages(const std::string& category) const {
    std::vector<std::string> result;
    for (const Record& record : records()) {
        if (record.category == category) result.push_back(record.message);
    }
    return result;
}

bool LogCapture::contains(const std::string& prefix, const std::string& category) const {
    for (const std::string& message : messages(category)) {
        // A prefix test: "Retry" matches "Retrying in 2 s", and an empty prefix matches any
        // message of the category.
        if (message.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

}  // namespace sonvex::testing
