#include "Platform/BLAS/BlasThreads.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <cblas.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Tests/Support/Process/ChildProcess.hpp"
#include "Tests/Support/Process/ThreadStats.hpp"

namespace {

using namespace std::chrono_literals;

// CPU seconds (user + system) of every thread of process `pid`, by thread id.
std::map<std::string, double> threadCpuSeconds(pid_t pid) {
    std::map<std::string, double> times;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& [task, values] : testsupport::threadStatFields(pid)) {
        if (values.size() < 13) {
            continue;
        }
        // Fields 14 and 15 of the line (utime, stime) are 12 and 13 here.
        times[std::to_string(task)] = (std::stod(values[11]) + std::stod(values[12])) / ticks;
    }
    return times;
}

std::size_t threadCount() { return threadCpuSeconds(::getpid()).size(); }

// The CPU each thread of `pid` used over one idle second; a thread that
// spins shows close to a whole second.
std::map<std::string, double> cpuOverIdleSecond(pid_t pid) {
    const auto before = threadCpuSeconds(pid);
    std::this_thread::sleep_for(1s);
    auto after = threadCpuSeconds(pid);
    for (auto& [thread, seconds] : after) {
        const auto earlier = before.find(thread);
        seconds -= earlier == before.end() ? 0.0 : earlier->second;
    }
    return after;
}

TEST(BlasThreads, OneThreadByDefaultAndNoWorkersLeft) {
    ASSERT_EQ(::getenv("OPENBLAS_NUM_THREADS"), nullptr) << "the suite runs without a threading override";
    EXPECT_EQ(platform::blasThreadCount(), 1);
    EXPECT_EQ(openblas_get_num_threads(), 1);

    // A product large enough that a threaded BLAS would share it out.
    const int n = 512;
    std::vector<float> a(static_cast<std::size_t>(n) * n, 1.0f);
    std::vector<float> c(a.size());
    const auto threads = threadCount();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, a.data(), n, 0.0f, c.data(), n);
    EXPECT_EQ(c.front(), static_cast<float>(n));
    EXPECT_EQ(threadCount(), threads);
}

struct ProbeReport {
    int threads = 0;
    int blasThreads = 0;
    double idleCpu = -1;
};

ProbeReport runProbe(std::map<std::string, std::string> environment, std::vector<std::string> unset) {
    testsupport::ChildOptions options;
    options.frameChannel = false;
    options.environment = std::move(environment);
    options.unset = std::move(unset);
    testsupport::ChildProcess child(testsupport::builtProgram("Tests/Platform/BLAS/blas-idle-probe"), options);
    EXPECT_EQ(child.waitForExit(30s), 0) << child.errorText();
    ProbeReport report;
    const auto lines = child.outputLines();
    if (lines.empty()) {
        ADD_FAILURE() << "no report; stderr:\n" << child.errorText();
        return report;
    }
    EXPECT_EQ(std::sscanf(lines.front().c_str(), "threads %d blas %d idle-cpu %lf", &report.threads,
                          &report.blasThreads, &report.idleCpu),
              3)
        << lines.front();
    return report;
}

// OpenBLAS's own workers would each spin for a while after the products and
// show up in the second after them.
TEST(BlasThreads, NoWorkerThreadsAndNoCpuAfterBlasWork) {
    const auto report = runProbe({}, {"OPENBLAS_NUM_THREADS"});
    EXPECT_EQ(report.threads, 1);
    EXPECT_EQ(report.blasThreads, 1);
    EXPECT_GE(report.idleCpu, 0.0);
    EXPECT_LT(report.idleCpu, 0.05);
}

TEST(BlasThreads, AnExplicitThreadCountIsKept) {
    const auto report = runProbe({{"OPENBLAS_NUM_THREADS", "3"}}, {});
    EXPECT_EQ(report.blasThreads, 3);
    EXPECT_EQ(report.threads, 3);
}

// Both programs, started and left waiting for their host: once start-up is
// over (slow under sanitizers on a busy machine), a whole second passes in
// which none of their threads uses CPU to speak of. A spinning thread never
// gives such a second.
TEST(BlasThreads, IdleProgramsDoNotSpin) {
    for (const std::string program : {"KorvaneAudio/KorvaneAudio", "KorvaneVoice/KorvaneVoice"}) {
        SCOPED_TRACE(program);
        testsupport::ChildOptions options;
        options.frameChannel = false;
        options.unset = {"KORVANE_SIM_WORLD", "OPENBLAS_NUM_THREADS"};
        testsupport::ChildProcess child(testsupport::builtProgram(program), options);
        bool idleSecond = false;
        std::map<std::string, double> used;
        for (int window = 0; window < 20 && !idleSecond; ++window) {
            used = cpuOverIdleSecond(child.pid());
            ASSERT_FALSE(used.empty()) << "the child ended early:\n" << child.errorText();
            double total = 0;
            for (const auto& [thread, seconds] : used) total += seconds;
            idleSecond = total <= 0.02;
        }
        EXPECT_TRUE(idleSecond) << "threads: " << used.size();
        child.closeInput();
        child.waitForExit();
    }
}

}  // namespace
