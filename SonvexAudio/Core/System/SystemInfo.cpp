/*
 * Gathers facts about the host and the process on Linux from uname, sysconf, /proc and /sys, and
 * turns them into one log line. currentHost() collects a HostFacts record and summary() formats
 * it. The parsers processorNameFromCpuInfo and statusFieldBytes take text rather than paths, so
 * they can be fed fixed input. ownStatusField reads /proc/self/status for the four memory probes.
 * logOnce uses a process-wide flag so the line is written at most once. formatMemorySize prints
 * byte counts in binary units with a number of decimals fixed per unit.
 */
#include "SonvexAudio/Core/System/SystemInfo.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sys/utsname.h>
#include <unistd.h>

#include "SonvexAudio/Core/Logging/AppLogger.hpp"

namespace sonvex {
namespace {

// Reads the whole file in binary mode; returns nullopt only when the file cannot be opened.
std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// NUL counts as space, so any NUL bytes at the ends of the text are stripped too.
std::string_view trim(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Set at compile time. An empty result makes currentHost fall back to uname's machine field.
std::string_view buildArchitecture() {
#if defined(__aarch64__)
    return "arm64";
#elif defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "i386";
#else
    return "";
#endif
}

// Rereads the status file on every call, so each probe returns a fresh value.
std::optional<std::uint64_t> ownStatusField(std::string_view field) {
    const auto status = readFile("/proc/self/status");
    if (!status) return std::nullopt;
    return SystemInfo::statusFieldBytes(*status, field);
}

}  // namespace

// The key is trimmed, so "model name\t: X" matches. Lines without a colon, or with an empty value,
// are skipped, and the first usable line wins.
std::optional<std::string> SystemInfo::processorNameFromCpuInfo(std::string_view cpuInfo) {
    while (!cpuInfo.empty()) {
        const auto end = cpuInfo.find('\n');
        const auto line = cpuInfo.substr(0, end);
        cpuInfo = end == std::string_view::npos ? std::string_view{} : cpuInfo.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "model name") continue;
        const auto value = trim(line.substr(colon + 1));
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

// The field name must be followed directly by ':', so "VmRSS" never matches a longer name that
// starts with it. The first matching line decides, even when it fails to parse. For example,
// "VmHWM:\t 123456 kB" gives 123456 × 1024 = 126418944.
std::optional<std::uint64_t> SystemInfo::statusFieldBytes(std::string_view status, std::string_view field) {
    while (!status.empty()) {
        const auto end = status.find('\n');
        const auto line = status.substr(0, end);
        status = end == std::string_view::npos ? std::string_view{} : status.substr(end + 1);
        if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
        auto value = trim(line.substr(field.size() + 1));
        std::uint64_t number = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (ec != std::errc()) return std::nullopt;
        const auto unit = trim(std::string_view(ptr, value.data() + value.size() - ptr));
        // A bare number is taken as bytes; any other unit gives nullopt.
        if (unit == "kB") return number * 1024;
        if (unit.empty()) return number;
        return std::nullopt;
    }
    return std::nullopt;
}

// names is zero-initialised, so if uname fails, its machine field is empty and the system name and
// version are left at their defaults.
SystemInfo::HostFacts SystemInfo::currentHost() {
    HostFacts facts;
    utsname names{};
    if (uname(&names) == 0) {
        facts.systemName = names.sysname;
        facts.systemVersion = names.release;
    }
    facts.architecture = buildArchitecture();
    if (facts.architecture.empty()) facts.architecture = names.machine;
    // The processor's marketing name, else the machine's model: the closest
    // Linux has to the brand string and the hardware model identifier.
    if (const auto cpuInfo = readFile("/proc/cpuinfo")) facts.processorName = processorNameFromCpuInfo(*cpuInfo);
    if (const auto product = readFile("/sys/devices/virtual/dmi/id/product_name")) {
        const auto model = trim(*product);
        if (!model.empty()) facts.hardwareModel = std::string(model);
    }
    // sysconf returns -1 when a value is unavailable, and the value is stored as it comes.
    facts.activeProcessorCount = sysconf(_SC_NPROCESSORS_ONLN);
    facts.processorCount = sysconf(_SC_NPROCESSORS_CONF);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // Memory is set only when both page count and page size are positive; otherwise physicalMemory
    // keeps its default.
    if (pages > 0 && pageSize > 0) facts.physicalMemory = std::uint64_t(pages) * std::uint64_t(pageSize);
    // No binary translation layer exists here: processes always run natively.
    facts.translated = false;
    return facts;
}

std::string SystemInfo::summary() { return summary(currentHost()); }

std::string SystemInfo::summary(const HostFacts& facts) {
    // The line looks like "Linux 6.1.0, arch=x86_64, chip=…, cores=8/8, mem=16 GB, rosetta=false".
    std::string line = facts.systemName + " " + facts.systemVersion;
    line += ", arch=" + facts.architecture;
    // The chip name falls back from the processor name to the hardware model, then to
    // "UnknownChip".
    line += ", chip=" + facts.processorName.value_or(facts.hardwareModel.value_or("UnknownChip"));
    line += ", cores=" + std::to_string(facts.activeProcessorCount) + "/" + std::to_string(facts.processorCount);
    line += ", mem=" + formatMemorySize(facts.physicalMemory);
    line += std::string(", rosetta=") + (facts.translated ? "true" : "false");
    return line;
}

void SystemInfo::logOnce(const AppLogger& logger) {
    // Marked before the line is built, so concurrent first callers log once.
    static std::atomic<bool> didLog{false};
    // exchange returns the earlier value, so exactly one caller sees false and logs.
    if (didLog.exchange(true)) return;
    logger.info("Host environment: " + summary());
}

// Below 1024, exact byte counts are printed. Above that, KB gets no decimals, MB one and GB and
// larger two, and trailing zeros are trimmed. For example, 1572864 bytes is 1536 KB, which moves
// up to "1.5 MB".
std::string SystemInfo::formatMemorySize(std::uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(bytes) / 1024.0;
    int unit = 0;
    int decimals = 0;
    for (;;) {
        decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
        const double scale = std::pow(10.0, decimals);
        // Move up a unit when rounding would print 1024 of this one.
        if (std::nearbyint(value * scale) / scale < 1024.0 || unit == 5) break;
        value /= 1024.0;
        ++unit;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    std::string text(buffer, result.ptr);
    // Zeros are trimmed only after a decimal point, so "100 KB" keeps its zeros.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text + " " + units[unit];
}

// Linux keeps no physical-footprint ledger; the resident set (VmRSS) and its
// high-water mark (VmHWM) stand in for both pairs of probes.
std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() { return ownStatusField("VmRSS"); }
// This returns the same VmHWM value as peakPhysicalFootprintBytes.
std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() { return ownStatusField("VmHWM"); }
// This returns the same VmRSS value as currentResidentMemoryBytes.
std::optional<std::uint64_t> SystemInfo::currentPhysicalFootprintBytes() { return ownStatusField("VmRSS"); }
std::optional<std::uint64_t> SystemInfo::peakPhysicalFootprintBytes() { return ownStatusField("VmHWM"); }

}  // namespace sonvex
