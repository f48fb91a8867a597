#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace testsupport {

/// A program the build made, found under the build tree that CTest names in
/// KORVANE_BUILD_DIR ("KorvaneAudio/KorvaneAudio").
std::filesystem::path builtProgram(std::string_view relativePath);

struct ChildOptions {
    std::vector<std::string> arguments;
    /// Set in the child's environment on top of the test's own.
    std::map<std::string, std::string> environment;
    /// Removed from the child's environment.
    std::vector<std::string> unset;
    /// Descriptor 3 of the child: the write end of a pipe the harness reads,
    /// or, when false, not open at all.
    bool frameChannel = true;
    std::optional<std::filesystem::path> workingDirectory;
};

/// A running child with every stream on a pipe. A thread of the harness
/// collects standard output (as lines), standard error and descriptor 3 as
/// they come, so the child never blocks on a full pipe. The destructor kills
/// a child that is still running.
class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds defaultTimeout{10000};

    ChildProcess(const std::filesystem::path& program, ChildOptions options = {});
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const;

    /// Writes the text and a line feed to the child's standard input. False
    /// once the child no longer reads it.
    bool writeLine(std::string_view line);
    bool writeBytes(std::string_view bytes);
    /// Ends the child's standard input.
    void closeInput();
    /// Stops reading the child's standard output and closes it, as a host
    /// that went away would.
    void closeOutput();
    void signal(int number);

    /// The next standard-output line not taken yet, waiting up to `timeout`.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout = defaultTimeout);
    /// Takes lines until one satisfies `match` and returns it.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout = defaultTimeout);
    /// Every standard-output line so far, taken or not.
    std::vector<std::string> outputLines() const;

    /// Standard error so far, and its lines.
    std::string errorText() const;
    std::vector<std::string> errorLines() const;
    /// Waits until standard error holds a line equal to `line`.
    bool waitForErrorLine(std::string_view line, std::chrono::milliseconds timeout = defaultTimeout);

    /// The bytes the child wrote to descriptor 3 so far.
    std::vector<std::uint8_t> frameBytes() const;
    /// Waits until at least `count` bytes came on descriptor 3.
    bool waitForFrameBytes(std::size_t count, std::chrono::milliseconds timeout = defaultTimeout);

    /// Waits for the child to end and for its pipes to reach their end; the
    /// exit status, 128 + the signal number when a signal ended it, or
    /// nothing on a timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = defaultTimeout);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace testsupport
