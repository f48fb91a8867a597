/*
 * Tests SystemInfo, which gathers host facts, formats them into a one-line summary, reads memory
 * figures and logs the summary once per process. summary accepts a HostFacts value, so its layout
 * and fallbacks are tested on fixed facts, while the form without arguments and the memory probes
 * run against the real host. The parsing helpers take raw text in the format of the Linux cpuinfo
 * and process status files, so they can be tested without those files. CountingOutput replaces the
 * logger's output to count the lines logOnce emits from many threads.
 */
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/System/SystemInfo.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace sonvex {
namespace {

// Fixed facts with fewer active cores than total cores and exactly 16 GiB of memory, so the
// summary shows cores=6/8 and mem=16 GB.
SystemInfo::HostFacts facts() {
    SystemInfo::HostFacts host;
    host.systemName = "Linux";
    host.systemVersion = "6.1.0-18-amd64";
    host.architecture = "x86_64";
    host.processorName = "AMD EPYC 7B13";
    host.hardwareModel = "Standard PC (Q35 + ICH9, 2009)";
    host.activeProcessorCount = 6;
    host.processorCount = 8;
    host.physicalMemory = 16ull << 30;
    return host;
}

TEST(SystemInfo, SummaryLayoutAndChipFallbacks) {
    // The chip field falls back from processorName to hardwareModel and then to UnknownChip as
    // each is reset. translated alone sets the closing rosetta flag.
    auto host = facts();
    EXPECT_EQ(SystemInfo::summary(host),
              "Linux 6.1.0-18-amd64, arch=x86_64, chip=AMD EPYC 7B13, cores=6/8, mem=16 GB, rosetta=false");
    host.processorName.reset();
    EXPECT_NE(SystemInfo::summary(host).find(", chip=Standard PC (Q35 + ICH9, 2009), cores="), std::string::npos);
    host.hardwareModel.reset();
    EXPECT_NE(SystemInfo::summary(host).find(", chip=UnknownChip, cores="), std::string::npos);
    host.translated = true;
    EXPECT_TRUE(SystemInfo::summary(host).ends_with(", rosetta=true"));
}

// The tests are expected to run without translation, so the flag must read false.
TEST(SystemInfo, ThisHostRunsNatively) {
    const auto line = SystemInfo::summary();
    EXPECT_TRUE(line.ends_with(", rosetta=false")) << line;
    EXPECT_NE(line.find(", arch="), std::string::npos);
    EXPECT_NE(line.find(", chip="), std::string::npos);
    const auto host = SystemInfo::currentHost();
    EXPECT_GE(host.processorCount, host.activeProcessorCount);
    EXPECT_GT(host.activeProcessorCount, 0);
    EXPECT_GT(host.physicalMemory, 0u);
}

TEST(SystemInfo, MemorySizeText) {
    // Sizes use 1024 as the unit. 1536 bytes, which is 1.5 KB, shows as 2 KB, and 1048575 bytes
    // rounds up to 1 MB. 512.5 MB keeps its fraction, and 16686903296 / 2^30 gives 15.54. Zero is
    // spelled out, and one byte is singular.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {512, "512 bytes"},
        {1024, "1 KB"},
        {1536, "2 KB"},
        {1048575, "1 MB"},
        {512ull * 1048576 + 524288, "512.5 MB"},
        {16ull << 30, "16 GB"},
        {16686903296ull, "15.54 GB"},
        {(8ull << 30) + (1ull << 29), "8.5 GB"},
        {2ull << 40, "2 TB"},
    };
    for (auto [bytes, text] : cases) EXPECT_EQ(SystemInfo::formatMemorySize(bytes), text) << bytes;
}

// Only the first model name line counts. Text without such a line, a line with an empty value, or
// empty text gives no value.
TEST(SystemInfo, ProcessorNameFromCpuInfo) {
    EXPECT_EQ(SystemInfo::processorNameFromCpuInfo("processor\t: 0\nvendor_id\t: GenuineIntel\n"
                                                   "model\t\t: 85\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
                                                   "processor\t: 1\nmodel name\t: other\n"),
              "Intel(R) Xeon(R) CPU @ 2.20GHz");
    EXPECT_FALSE(SystemInfo::processorNameFromCpuInfo("processor\t: 0\nCPU part\t: 0xd0c\n").has_value());
    EXPECT_FALSE(SystemInfo::processorNameFromCpuInfo("model name\t:\n").has_value());
    EXPECT_FALSE(SystemInfo::processorNameFromCpuInfo("").has_value());
}

TEST(SystemInfo, StatusFieldsInBytes) {
    // VmRSSX must not be taken for VmRSS, so the key has to match whole. Values with a kB unit are
    // multiplied by 1024, a plain count such as Threads comes back as is, and a non-numeric field
    // such as Name gives no value.
    const std::string status = "Name:\tvoice\nVmHWM:\t   20480 kB\nVmRSS:\t   10240 kB\nVmRSSX:\t1 kB\nThreads:\t4\n";
    EXPECT_EQ(SystemInfo::statusFieldBytes(status, "VmRSS"), 10240u * 1024);
    EXPECT_EQ(SystemInfo::statusFieldBytes(status, "VmHWM"), 20480u * 1024);
    EXPECT_EQ(SystemInfo::statusFieldBytes(status, "Threads"), 4u);
    EXPECT_FALSE(SystemInfo::statusFieldBytes(status, "VmSwap").has_value());
    EXPECT_FALSE(SystemInfo::statusFieldBytes(status, "Name").has_value());
}

TEST(SystemInfo, MemoryProbesReadThisProcess) {
    // Resident size and its peak come from the same process, so the peak must be at least the
    // current value.
    const auto current = SystemInfo::currentResidentMemoryBytes();
    const auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(current && peak);
    EXPECT_GT(*current, 0u);
    EXPECT_GE(*peak, *current);
    // Current first: the process may grow between the two reads.
    const auto footprint = SystemInfo::currentPhysicalFootprintBytes();
    const auto peakFootprint = SystemInfo::peakPhysicalFootprintBytes();
    ASSERT_TRUE(footprint && peakFootprint);
    EXPECT_GE(*peakFootprint, *footprint);
}

// Records each system log call under a lock, because logOnce runs on several threads at once;
// mirrored counts the lines also sent to standard error.
class CountingOutput final : public LogOutput {
public:
    void systemLog(std::string_view, std::string_view category, SystemLogType type, std::string_view message) override {
        std::lock_guard guard(lock);
        records.push_back({std::string(category), type, std::string(message)});
    }
    bool writeStandardError(std::string_view) override {
        std::lock_guard guard(lock);
        ++mirrored;
        return true;
    }
    struct Record {
        std::string category;
        SystemLogType type;
        std::string message;
    };
    std::mutex lock;
    std::vector<Record> records;
    int mirrored = 0;
};

// Eight threads race on the first call under two categories. The jthreads join when the vector
// leaves the inner scope, and a later call must add nothing. A single record therefore shows the
// line is logged once per process, at info level and without a mirror to standard error.
TEST(SystemInfo, ConcurrentFirstCallsLogOneLineAtInfo) {
    auto output = std::make_shared<CountingOutput>();
    AppLogger::setOutput(output);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([i] { SystemInfo::logOnce(AppLogger(i % 2 ? "DownloadUtils" : "ASR")); });
    }
    SystemInfo::logOnce(AppLogger("Late"));
    // Clears the shared output so that later tests do not write into this object.
    AppLogger::setOutput(nullptr);
    ASSERT_EQ(output->records.size(), 1u);
    EXPECT_EQ(output->records[0].type, LogOutput::SystemLogType::info);
    EXPECT_TRUE(output->records[0].message.starts_with("Host environment: ")) << output->records[0].message;
    EXPECT_EQ(output->mirrored, 0);
}

}  // namespace
}  // namespace sonvex
