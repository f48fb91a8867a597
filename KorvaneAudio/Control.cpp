/*
 * Encodes events as newline-terminated JSON lines written to standard output. The first failed
 * write sets `closed` and runs the closed handler, which by default ends the process at once with
 * _Exit(0).
 */
#include "KorvaneAudio/Control.hpp"

#include "KorvaneAudio/LogLine.hpp"
#include "KorvaneAudioKit/Protocol/LineCodec.hpp"
#include "Platform/Json/JsonWriter.hpp"
#include "Platform/System/TextIO.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace korvane::Control {

namespace {

// Main thread only, like send().
bool closed = false;

std::function<void()>& closedHandler() {
    static std::function<void()> handler = [] { std::_Exit(0); };
    return handler;
}

}  // namespace

void send(const Event& event) {
    if (closed) {
        return;
    }
    std::string line;
    // An encoding failure drops only this event and leaves the output open.
    try {
        line = LineCodec::encode(event);
    } catch (const platform::json::EncodingError& error) {
        logLine(std::string("dropped an event that does not encode: ") + error.what());
        return;
    }
    line.push_back('\n');
    if (platform::writeAll(STDOUT_FILENO, line)) {
        return;
    }
    // Set before the handler runs, so sends made from inside it, and all later ones, return at
    // once.
    closed = true;
    logLine("stdout closed, exiting");
    if (auto& handler = closedHandler()) {
        handler();
    }
}

void onClosed(std::function<void()> handler) { closedHandler() = std::move(handler); }

}  // namespace korvane::Control
