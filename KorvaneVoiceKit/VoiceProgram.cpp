#include "KorvaneVoiceKit/VoiceProgram.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "KorvaneVoiceKit/VoiceJob.hpp"
#include "KorvaneVoiceKit/VoiceWire.hpp"
#include "Platform/Log/LogSink.hpp"

namespace korvane::VoiceProgram {

namespace {

// From the kernel's ioprio interface, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

// A host may hand over descriptors in non-blocking mode; wait until the
// descriptor is ready instead of taking "try again" for a failure.
bool waitUntilReady(int descriptor, short events) {
    pollfd entry{descriptor, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, -1);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool isTryAgain(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

void enterBackgroundPriority() {
    // Linux keeps the nice value and the I/O class per thread, and threads
    // exist before main (the BLAS library starts its workers when it loads):
    // every thread of the process is moved, until a pass finds none new.
    // Threads started later inherit the values from the thread that starts
    // them, which by then has them.
    std::set<long> moved;
    try {
        for (bool found = true; found;) {
            found = false;
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
                char* end = nullptr;
                const std::string name = entry.path().filename().string();
                const long tid = std::strtol(name.c_str(), &end, 10);
                if (end == name.c_str() || *end != '\0' || !moved.insert(tid).second) {
                    continue;
                }
                found = true;
                (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
                (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(tid),
                              kIoprioClassIdle << kIoprioClassShift);
            }
        }
    } catch (const std::exception&) {
        // No /proc: at least the calling thread below.
    }
    // The calling thread in any case.
    (void)setpriority(PRIO_PROCESS, 0, 19);
    (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
}

std::optional<std::string> readToEnd(int descriptor) {
    std::string bytes;
    std::array<char, 65536> chunk{};
    for (;;) {
        const ssize_t got = ::read(descriptor, chunk.data(), chunk.size());
        if (got > 0) {
            bytes.append(chunk.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            return bytes;
        } else if (errno == EINTR) {
            continue;
        } else if (!isTryAgain(errno) || !waitUntilReady(descriptor, POLLIN)) {
            return std::nullopt;
        }
    }
}

bool writeFully(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && isTryAgain(errno) && waitUntilReady(descriptor, POLLOUT)) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

std::filesystem::path resourcesFolder() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::filesystem::path(kResourcesFolderName);
    }
    return executable.parent_path() / kResourcesFolderName;
}

int run() {
    // A request that cannot be read whole is as good as a malformed one:
    // hand the job nothing, which it answers with "invalid-request".
    const std::string request = readToEnd(STDIN_FILENO).value_or(std::string());
    const VoiceReply reply = VoiceJob::run(request, resourcesFolder(), [](const std::string& message) {
        (void)platform::writeStandardErrorLine("KorvaneVoice: " + message);
    });

    const std::string line = VoiceWire::encode(reply) + "\n";
    if (!writeFully(STDOUT_FILENO, line)) {
        return 1;
    }
    // The encoder replaces an Embedded reply it cannot write by a Failed one,
    // so the status follows the line actually written.
    return line.rfind("{\"_tag\":\"Embedded\"", 0) == 0 ? 0 : 1;
}

}  // namespace korvane::VoiceProgram
