#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex {

class AppLogger;

// A description of the host for the logs, and probes of this process's memory.
struct SystemInfo {
    // Fixed by the processor and system the SDK is built for.
#if defined(__APPLE__) && defined(__aarch64__)
    static constexpr bool isAppleSilicon = true;
#else
    static constexpr bool isAppleSilicon = false;
#endif
#if defined(__APPLE__) && defined(__x86_64__)
    static constexpr bool isIntelMac = true;
#else
    static constexpr bool isIntelMac = false;
#endif

    // What the host line is made of.
    struct HostFacts {
        std::string systemName;     // e.g. "Linux"
        std::string systemVersion;  // the kernel release
        std::string architecture;   // the build's processor architecture
        std::optional<std::string> processorName;
        std::optional<std::string> hardwareModel;
        long activeProcessorCount = 0;
        long processorCount = 0;
        std::uint64_t physicalMemory = 0;
        bool translated = false;
    };

    static HostFacts currentHost();

    // "<system> <version>, arch=<arch>, chip=<name>, cores=<active>/<total>,
    // mem=<size>, rosetta=<true|false>" for this host. Never fails.
    static std::string summary();
    static std::string summary(const HostFacts& facts);

    // Logs "Host environment: " and the summary at info level, once per
    // process, whichever logger asks first. Safe to call from any thread.
    static void logOnce(const AppLogger& logger);

    // Absent when the process's memory figures cannot be read.
    static std::optional<std::uint64_t> currentResidentMemoryBytes();
    static std::optional<std::uint64_t> peakResidentMemoryBytes();
    static std::optional<std::uint64_t> currentPhysicalFootprintBytes();
    static std::optional<std::uint64_t> peakPhysicalFootprintBytes();

    // A byte count in powers of 1024 with the unit names "bytes", "KB", "MB",
    // "GB", "TB": no decimals below MB, one for MB, two from GB up, trailing
    // zeros dropped ("16 GB", "15.54 GB", "512.5 MB").
    static std::string formatMemorySize(std::uint64_t bytes);

    // The first "model name" of a /proc/cpuinfo text.
    static std::optional<std::string> processorNameFromCpuInfo(std::string_view cpuInfo);
    // A "<field>:   <n> kB" line of a /proc/<pid>/status text, in bytes.
    static std::optional<std::uint64_t> statusFieldBytes(std::string_view status, std::string_view field);
};

}  // namespace sonvex
