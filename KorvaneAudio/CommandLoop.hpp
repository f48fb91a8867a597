#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace korvane {

/// The command loop over standard input. A reader thread takes the input
/// apart into lines (split at "\n", a "\r" before it dropped, bytes that are
/// not UTF-8 replaced by U+FFFD, a last line without terminator kept) and
/// hands each line to the main queue, reading the next one only after the
/// handler returned; so commands are taken strictly in arrival order and
/// always on the main thread. The end of input, or a read error with its
/// description, is handed to the main queue after the last line.
class CommandLoop {
public:
    using Line = std::function<void(std::string_view)>;
    using End = std::function<void(std::optional<std::string> failure)>;

    CommandLoop(int fd, Line line, End end);
    /// Waits for the reader, which ends only with its input.
    ~CommandLoop();

    CommandLoop(const CommandLoop&) = delete;
    CommandLoop& operator=(const CommandLoop&) = delete;

    void start();

private:
    void run();

    int fd_;
    Line line_;
    End end_;
    std::thread reader_;
};

/// The text with every byte sequence that is not well-formed UTF-8 replaced
/// by U+FFFD, as a text line reader delivers it.
std::string repairedUtf8(std::string_view bytes);

}  // namespace korvane
