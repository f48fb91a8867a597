/*
 * Reads one field of /proc/self/status as megabytes, and restarts the peak resident size by
 * writing to /proc/self/clear_refs.
 */
#include "Benchmarks/Support/ProcessMemory.hpp"

#include <fstream>
#include <sstream>

namespace korvane::bench {

double statusMegabytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // A prefix test: rfind anchored at 0 matches only lines that start with the field and its
        // colon.
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream values(line.substr(field.size() + 1));
        double kilobytes = 0;
        values >> kilobytes;
        return kilobytes / 1024.0;
    }
    return 0;
}

bool resetPeakResidentSize() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace korvane::bench
