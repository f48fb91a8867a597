/*
 * A reader thread splits the descriptor's bytes into lines and repairs each one to UTF-8. It runs
 * the line handler synchronously on the main queue, then posts the end handler there once input
 * ends.
 */
#include "KorvaneAudio/CommandLoop.hpp"

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/System/TextIO.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace korvane {

std::string repairedUtf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = platform::utf8SequenceLength(bytes, i);
        // No sequence starts at i, so one U+FFFD replaces that single byte and the scan resumes at
        // the next byte.
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            ++i;
        } else {
            text.append(bytes.substr(i, length));
            i += length;
        }
    }
    return text;
}

CommandLoop::CommandLoop(int fd, Line line, End end) : fd_(fd), line_(std::move(line)), end_(std::move(end)) {}

CommandLoop::~CommandLoop() {
    if (reader_.joinable()) {
        reader_.join();
    }
}

// Call this only once: assigning over a joinable std::thread terminates the process.
void CommandLoop::start() { reader_ = std::thread(&CommandLoop::run, this); }

void CommandLoop::run() {
    auto& main = platform::DispatchQueue::main();
    auto deliver = [&](std::string_view raw) {
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        std::string text = repairedUtf8(raw);
        // sync blocks the reader until the handler returns. This keeps the lines in order and lets
        // `text` be captured by reference.
        main.sync([&] { line_(text); });
    };

    std::string pending;
    std::optional<std::string> failure;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = std::strerror(errno);
            break;
        }
        if (got == 0) {
            break;
        }
        // Only the new bytes can hold a terminator.
        std::size_t searchFrom = pending.size();
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        std::size_t newline;
        // Example: pending "ab" plus a read of "c\nd\n" searches from index 2, delivers "abc" and
        // "d", and leaves pending empty.
        while ((newline = pending.find('\n', searchFrom)) != std::string::npos) {
            deliver(std::string_view(pending).substr(start, newline - start));
            start = newline + 1;
            searchFrom = start;
        }
        pending.erase(0, start);
    }
    // A last line without terminator still counts; after a read error the
    // rest is incomplete and goes.
    if (!failure && !pending.empty()) {
        deliver(pending);
    }
    // Posted after the last synchronous delivery, so the end arrives after every line. end_ is
    // copied so that the lambda does not reach back into this object.
    main.async([end = end_, failure] { end(failure); });
}

}  // namespace korvane
