/*
 * Starts a program as a child process with standard input, output, error and, if asked, descriptor
 * 3 each on a pipe, and lets a test write to it and wait on what it writes. The constructor builds
 * argv and the environment before the fork, wires the descriptors in the child, then hands the
 * parent's pipe ends to a shared State and starts an io thread running State::run. That thread
 * polls the read ends plus an eventfd, appends what arrives to buffers under State's mutex and
 * notifies `changed`, which the waiting methods sleep on. The eventfd lets closeOutput and the
 * destructor wake the poll so the thread sees their requests.
 */
#include "Tests/Support/Process/ChildProcess.hpp"

#include "Platform/System/TextIO.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

// The process's environment list, walked to build the child's copy of it.
extern char** environ;

namespace testsupport {

namespace {

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void makePipe(int fds[2]) {
    // O_CLOEXEC keeps every pipe end out of an exec'd program; in the child, dup2 onto 0 to 3
    // makes copies without the flag, so only the wired ends survive execve.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
}

// Resets the descriptor to -1, so a second call does nothing; writeBytes treats -1 as closed.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

// For example, with KORVANE_BUILD_DIR=/b and "KorvaneAudio/KorvaneAudio" the result is
// /b/KorvaneAudio/KorvaneAudio.
std::filesystem::path builtProgram(std::string_view relativePath) {
    const char* build = std::getenv("KORVANE_BUILD_DIR");
    if (build == nullptr || *build == '\0') {
        throw std::runtime_error("KORVANE_BUILD_DIR is not set; run the test through ctest");
    }
    return std::filesystem::path(build) / relativePath;
}

// Shared by the ChildProcess and its io thread; the fields from `mutex` on are read and written
// under `mutex`.
struct ChildProcess::State {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int error = -1;
    // Stays -1 when the options asked for no frame channel.
    int frames = -1;
    int wake = -1;
    std::thread io;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string partialLine;
    std::vector<std::string> lines;
    // Index in `lines` of the next line nextLine and waitForLine have not looked at; lines stay in
    // `lines` so outputLines still returns them all.
    std::size_t taken = 0;
    std::string errorBytes;
    std::vector<std::uint8_t> frameBytes;
    // Each becomes false at end of file or on a read error, and the waiting methods stop waiting
    // on a stream once it is false.
    bool outputOpen = true;
    bool errorOpen = true;
    bool framesOpen = true;
    bool closeOutputRequested = false;
    bool stopRequested = false;
    // Set once by reap: the exit code, or 128 + the signal number.
    std::optional<int> status;

    void run();
    void reap(bool block);
};

// Each loop rebuilds the poll set under the lock from the open flags, so a stream that ended drops
// out; the thread returns on a stop request or once all three streams ended.
void ChildProcess::State::run() {
    char buffer[65536];
    for (;;) {
        pollfd fds[4];
        nfds_t count = 0;
        int outputIndex = -1;
        int errorIndex = -1;
        int framesIndex = -1;
        {
            std::unique_lock lock(mutex);
            // The descriptor is closed here on the io thread, so it is never closed while this
            // thread's poll or read may be using it.
            if (closeOutputRequested && outputOpen) {
                closeFd(output);
                outputOpen = false;
                changed.notify_all();
            }
            if (stopRequested || (!outputOpen && !errorOpen && !framesOpen)) {
                return;
            }
            // The eventfd is always entry 0, which is why fds[0] is tested below.
            fds[count++] = {wake, POLLIN, 0};
            if (outputOpen) {
                outputIndex = static_cast<int>(count);
                fds[count++] = {output, POLLIN, 0};
            }
            if (errorOpen) {
                errorIndex = static_cast<int>(count);
                fds[count++] = {error, POLLIN, 0};
            }
            if (framesOpen) {
                framesIndex = static_cast<int>(count);
                fds[count++] = {frames, POLLIN, 0};
            }
        }
        // No timeout: only data, a stream's end or a write to the eventfd ends the wait. Any poll
        // error other than EINTR ends the thread with the flags left as they are.
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents != 0) {
            std::uint64_t value;
            // Reading the eventfd resets its counter so the next poll blocks again; the request
            // itself is acted on at the top of the loop.
            [[maybe_unused]] auto got = ::read(wake, &value, sizeof value);
        }
        auto drain = [&](int index, int fd, const std::function<void(const char*, std::size_t)>& take, bool& open) {
            if (index < 0 || fds[index].revents == 0) {
                return;
            }
            // One read per ready descriptor per loop, made before taking the lock so only the
            // buffer update holds it; with O_NONBLOCK a readiness with nothing to read gives
            // EAGAIN and the stream stays open.
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            std::lock_guard lock(mutex);
            if (got > 0) {
                take(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                open = false;
            }
            changed.notify_all();
        };
        drain(
            outputIndex, output,
            [&](const char* data, std::size_t size) {
                partialLine.append(data, size);
                std::size_t newline;
                // A trailing piece without a line feed stays in partialLine and is never returned
                // as a line: "a\nb" gives the line "a" and leaves "b".
                while ((newline = partialLine.find('\n')) != std::string::npos) {
                    lines.push_back(partialLine.substr(0, newline));
                    partialLine.erase(0, newline + 1);
                }
            },
            outputOpen);
        drain(
            errorIndex, error, [&](const char* data, std::size_t size) { errorBytes.append(data, size); }, errorOpen);
        drain(
            framesIndex, frames,
            [&](const char* data, std::size_t size) { frameBytes.insert(frameBytes.end(), data, data + size); },
            framesOpen);
    }
}

// Does nothing once a status is known; without `block` it uses WNOHANG and returns at once while
// the child still runs. EINTR is retried.
void ChildProcess::State::reap(bool block) {
    if (status) {
        return;
    }
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid) {
        std::lock_guard lock(mutex);
        // For example exit(3) gives 3, and death by SIGKILL (9) gives 137.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        changed.notify_all();
    }
}

ChildProcess::ChildProcess(const std::filesystem::path& program, ChildOptions options)
    : state_(std::make_shared<State>()) {
    // A write to a child that has gone must fail, not end the test.
    static const bool ignoringPipeSignals = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignoringPipeSignals;

    // Everything the child needs is made before the fork.
    std::vector<std::string> argumentTexts{program.string()};
    // execve below takes argv[0] as the file to run, so it is the program's path, not just its
    // name.
    argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts) {
        // argv points into argumentTexts, so those strings must stay alive until execve; both
        // vectors live through the fork.
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environmentTexts;
    // Copies the test's environment minus any name set in options.environment or listed in unset;
    // set names are appended afterwards with their new values, so PATH=/bin with {PATH: "/x"}
    // leaves only PATH=/x.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        // An entry without '=' is taken whole as its name.
        std::string name = text.substr(0, text.find('='));
        bool dropped = options.environment.contains(name) ||
                       std::find(options.unset.begin(), options.unset.end(), name) != options.unset.end();
        if (!dropped) {
            environmentTexts.push_back(std::move(text));
        }
    }
    for (const auto& [name, value] : options.environment) {
        environmentTexts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    // An empty string means the child keeps the harness's working directory, as the child checks
    // before chdir.
    std::string directory = options.workingDirectory ? options.workingDirectory->string() : std::string();

    int input[2];
    int output[2];
    int error[2];
    // -1 marks the absence of a frame channel for the child and parent branches below.
    int frames[2] = {-1, -1};
    makePipe(input);
    makePipe(output);
    makePipe(error);
    if (options.frameChannel) {
        makePipe(frames);
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (::dup2(input[0], 0) < 0 || ::dup2(output[1], 1) < 0 || ::dup2(error[1], 2) < 0) {
            ::_exit(127);
        }
        // If pipe2 gave 3 as the write end, dup2(3, 3) would leave close-on-exec set, so the flag
        // is cleared directly instead.
        if (frames[1] == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else if (frames[1] >= 0) {
            if (::dup2(frames[1], 3) < 0) {
                ::_exit(127);
            }
        } else {
            ::close(3);
        }
        ::close_range(4, ~0U, 0);
        // A failed chdir exits with 127 like a failed execve, so waitForExit cannot tell them
        // apart.
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
            ::_exit(127);
        }
        // The signal mask inherited from the forking thread is cleared and SIGPIPE set back to
        // default, because an ignored disposition and the mask both survive execve.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    ::close(input[0]);
    ::close(output[1]);
    ::close(error[1]);
    // The parent closes the child's ends so its read ends reach end of file once the child closes
    // its own.
    if (frames[1] >= 0) {
        ::close(frames[1]);
    }
    auto& state = *state_;
    state.pid = pid;
    state.input = input[1];
    state.output = output[0];
    state.error = error[0];
    state.frames = frames[0];
    // Without a channel the stream counts as ended from the start, so run never polls it and
    // waitForExit does not wait for it.
    state.framesOpen = frames[0] >= 0;
    // Nonblocking read ends keep a read after a readiness with no data from stalling the io
    // thread.
    for (int fd : {state.output, state.error, state.frames}) {
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    state.wake = ::eventfd(0, EFD_CLOEXEC);
    // The thread uses State by reference; the destructor joins it before state_ can be released.
    state.io = std::thread([&state] { state.run(); });
}

// Order matters: the child is reaped (killed if needed) and input closed, then the thread is
// stopped and joined, and only then are the descriptors it polls closed.
ChildProcess::~ChildProcess() {
    auto& state = *state_;
    state.reap(false);
    // A child still running after the non-blocking reap is killed and waited for, so no zombie is
    // left.
    if (!state.status) {
        ::kill(state.pid, SIGKILL);
        state.reap(true);
    }
    closeFd(state.input);
    {
        std::lock_guard lock(state.mutex);
        state.stopRequested = true;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state.wake, &one, sizeof one);
    state.io.join();
    closeFd(state.output);
    closeFd(state.error);
    closeFd(state.frames);
    closeFd(state.wake);
}

pid_t ChildProcess::pid() const { return state_->pid; }

bool ChildProcess::writeLine(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    return writeBytes(text);
}

// False after closeInput; otherwise returns what platform::writeAll reports. With SIGPIPE ignored,
// writing to a child that closed its input gives an error rather than a signal.
bool ChildProcess::writeBytes(std::string_view bytes) {
    int fd = state_->input;
    if (fd < 0) {
        return false;
    }
    return platform::writeAll(fd, bytes);
}

void ChildProcess::closeInput() { closeFd(state_->input); }

// Only sets the request and wakes the thread, which closes the descriptor at the top of its next
// loop; this then waits until outputOpen is false, which also happens if the output already ended.
void ChildProcess::closeOutput() {
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    state.closeOutputRequested = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state.wake, &one, sizeof one);
    state.changed.wait(lock, [&] { return !state.outputOpen; });
}

void ChildProcess::signal(int number) { ::kill(state_->pid, number); }

// Every line matches, so this returns the first line not yet taken.
std::optional<std::string> ChildProcess::nextLine(std::chrono::milliseconds timeout) {
    return waitForLine([](const std::string&) { return true; }, timeout);
}

// Lines that do not match are taken too, so a later nextLine will not return them.
std::optional<std::string> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& match,
                                                     std::chrono::milliseconds timeout) {
    auto& state = *state_;
    auto deadline = Clock::now() + timeout;
    std::unique_lock lock(state.mutex);
    for (;;) {
        while (state.taken < state.lines.size()) {
            const std::string& line = state.lines[state.taken++];
            if (match(line)) {
                return line;
            }
        }
        // Once output ended only buffered lines remain, so nothing is left to wait for.
        if (!state.outputOpen) {
            return std::nullopt;
        }
        // On a timeout any lines that came with the wake are still scanned before giving up.
        if (state.changed.wait_until(lock, deadline) == std::cv_status::timeout && state.taken == state.lines.size()) {
            return std::nullopt;
        }
    }
}

std::vector<std::string> ChildProcess::outputLines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::string ChildProcess::errorText() const {
    std::lock_guard lock(state_->mutex);
    return state_->errorBytes;
}

// A trailing piece without a line feed is left out: "a\nb" gives only "a".
std::vector<std::string> ChildProcess::errorLines() const {
    std::string text = errorText();
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t newline;
    while ((newline = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, newline - start));
        start = newline + 1;
    }
    return lines;
}

// Matches a whole line only: the wanted text plus a line feed at the start of the text or right
// after a line feed, so "ab" is not found in "xab\n" nor while "ab" is still unterminated. Stops
// waiting early once standard error ended.
bool ChildProcess::waitForErrorLine(std::string_view line, std::chrono::milliseconds timeout) {
    auto& state = *state_;
    std::string wanted = std::string(line) + "\n";
    auto holdsLine = [&] {
        const auto& text = state.errorBytes;
        return text.starts_with(wanted) || text.find("\n" + wanted) != std::string::npos;
    };
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, timeout, [&] { return holdsLine() || !state.errorOpen; });
    return holdsLine();
}

std::vector<std::uint8_t> ChildProcess::frameBytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->frameBytes;
}

// False on a timeout or when descriptor 3 ended before `count` bytes came.
bool ChildProcess::waitForFrameBytes(std::size_t count, std::chrono::milliseconds timeout) {
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    return state.changed.wait_for(lock, timeout, [&] {
        return state.frameBytes.size() >= count || !state.framesOpen;
    }) && state.frameBytes.size() >= count;
}

// Nothing notifies on the child's exit, so reap is polled every 5 ms; a status is returned early
// only once the child is reaped and every stream ended, so the buffers are complete. After the
// deadline it returns the status if reaped, whatever the streams' state.
std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    auto& state = *state_;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        state.reap(false);
        std::unique_lock lock(state.mutex);
        if (state.status && !state.outputOpen && !state.errorOpen && !state.framesOpen) {
            return state.status;
        }
        state.changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    state.reap(false);
    std::lock_guard lock(state.mutex);
    return state.status;
}

}  // namespace testsupport
