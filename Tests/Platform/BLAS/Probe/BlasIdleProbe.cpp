// Does BLAS work large enough for a threaded BLAS to share out, then sleeps
// for a second and prints, from /proc/self/task, how many threads the
// process has and the CPU seconds they used during that second:
//   threads 1 blas 1 idle-cpu 0.000
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <cblas.h>
#include <unistd.h>

#include "Platform/BLAS/BlasThreads.hpp"

namespace {

// Threads of this process and their total CPU seconds (user + system).
std::pair<int, double> threadTimes() {
    int threads = 0;
    double seconds = 0;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        unsigned long user = 0;
        unsigned long system = 0;
        // After the name: state and eleven more fields, then utime and stime.
        if (std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                        &system) == 2) {
            ++threads;
            seconds += static_cast<double>(user + system) / ticks;
        }
    }
    return {threads, seconds};
}

}  // namespace

int main() {
    const int n = 768;
    std::vector<float> a(static_cast<std::size_t>(n) * n, 0.5f);
    std::vector<float> c(a.size());
    for (int round = 0; round < 4; ++round) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, a.data(), n, 0.0f, c.data(),
                    n);
    }
    const auto before = threadTimes();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto after = threadTimes();
    std::printf("threads %d blas %d idle-cpu %.3f check %.1f\n", after.first, platform::blasThreadCount(),
                after.second - before.second, static_cast<double>(c[0]));
    return 0;
}
