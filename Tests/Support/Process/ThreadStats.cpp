/*
 * Reads each thread's stat line from the process's task directory and keeps the
 * whitespace-separated fields that follow the command name, keyed by thread id.
 */
#include "Tests/Support/Process/ThreadStats.hpp"

#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <sstream>

namespace testsupport {

std::map<pid_t, std::vector<std::string>> threadStatFields(pid_t pid) {
    std::map<pid_t, std::vector<std::string>> threads;
    std::error_code error;
    // If the directory cannot be opened the error code is set and the loop runs zero times, giving
    // an empty map.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string stat;
        try {
            // An ended thread's file fails to read (ESRCH), which the stream
            // buffer reports by throwing.
            std::ifstream in(entry.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;
        }
        // The last ')' is used because the command name can itself hold ')'; close + 2 skips ") ".
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 > stat.size()) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
        // For example "12 (a b) S 1" in task 12 gives 12 → {"S", "1"}.
        threads.emplace(static_cast<pid_t>(std::stol(entry.path().filename().string())), std::move(values));
    }
    return threads;
}

}  // namespace testsupport
