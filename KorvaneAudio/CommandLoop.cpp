#include "KorvaneAudio/CommandLoop.hpp"

#include "Platform/Dispatch/DispatchQueue.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace korvane {

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t sequenceLength(std::string_view s, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + length > s.size() || byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

} // namespace

std::string repairedUtf8(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = sequenceLength(bytes, i);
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

CommandLoop::~CommandLoop()
{
    if (reader_.joinable()) {
        reader_.join();
    }
}

void CommandLoop::start()
{
    reader_ = std::thread(&CommandLoop::run, this);
}

void CommandLoop::run()
{
    auto& main = platform::DispatchQueue::main();
    auto deliver = [&](std::string_view raw) {
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        std::string text = repairedUtf8(raw);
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
    main.async([end = end_, failure] { end(failure); });
}

} // namespace korvane
