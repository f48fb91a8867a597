// The capture program: records the microphone and the system's audio into a
// session directory, streams frames on descriptor 3 and speaks JSON lines on
// standard input and output.

#include "KorvaneAudio/AudioChannel.hpp"
#include "KorvaneAudio/CommandLoop.hpp"
#include "KorvaneAudio/Control.hpp"
#include "KorvaneAudio/LogLine.hpp"
#include "KorvaneAudioKit/CaptureController/CaptureController.hpp"
#include "KorvaneAudioKit/Detector/Detector.hpp"
#include "KorvaneAudioKit/Permissions/SystemPermissions.hpp"
#include "KorvaneAudioKit/Protocol/CommandID.hpp"
#include "KorvaneAudioKit/Server/Server.hpp"
#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/MainLoop.hpp"
#include "Platform/Dispatch/SignalSource.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#ifndef KORVANE_VERSION
#define KORVANE_VERSION ""
#endif

namespace {

using namespace korvane;

// Frames the last stop cut are written before the process goes, unless the
// host has stopped reading descriptor 3.
constexpr std::chrono::milliseconds frameFlushLimit{1000};

std::string programVersion() {
    std::string version = KORVANE_VERSION;
    return version.empty() ? "dev" : version;
}

// Kept for the life of the process; the process ends through _Exit, so
// nothing here is ever destroyed while a queue still uses it.
struct Program {
    std::string version;
    std::unique_ptr<AudioChannel> audio;
    std::shared_ptr<DetectionControl> detector;
    std::shared_ptr<CaptureController> capture;
    std::unique_ptr<Server> server;
    std::unique_ptr<platform::SignalSource> terminate;
    std::unique_ptr<CommandLoop> commands;
};

Program* program = nullptr;

[[noreturn]] void endProcess() {
    program->audio->flush(frameFlushLimit);
    std::_Exit(0);
}

// End of input, a read error on it, and SIGTERM: stop a running capture as
// requested, then end with status 0.
[[noreturn]] void stopAndExit() {
    program->capture->shutdown();
    endProcess();
}

}  // namespace

int main() {
    // A write to a closed pipe fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM is read through a signalfd, which needs it blocked in every
    // thread; threads inherit the mask, so block it before any starts.
    platform::SignalSource::block(SIGTERM);

    program = new Program();
    program->version = programVersion();
    program->audio = std::make_unique<AudioChannel>(3, [](const std::string& line) { logLine(line); });
    program->detector =
        std::make_shared<Detector>([](const DetectionEvent& event) { Control::send(Event{Event::Detection{event}}); });

    AudioChannel* audio = program->audio.get();
    program->capture = std::make_shared<CaptureController>(
        [](const CaptureNotice& notice) { Control::send(Event{Event::Capture{notice}}); },
        [audio](std::vector<AudioFrame> frames) { audio->send(std::move(frames)); },
        [](const std::string& line) { logLine(line); });

    program->server = std::make_unique<Server>(
        std::make_shared<SystemPermissions>(), program->detector, program->capture, program->version,
        [](const Event& event) { Control::send(event); }, [](const std::string& line) { logLine(line); });

    // Once standard output is gone nothing more reaches the host, but the
    // session files are still closed properly: the lane headers get their
    // lengths and the manifest is marked stopped. The stop runs as its own
    // piece of main-queue work, after the one whose write failed.
    Control::onClosed([] { platform::DispatchQueue::main().async([] { stopAndExit(); }); });

    program->terminate =
        std::make_unique<platform::SignalSource>(SIGTERM, platform::DispatchQueue::main(), [] { stopAndExit(); });

    logLine("KorvaneAudio " + program->version + " started, protocol " + std::to_string(protocolVersion));

    program->commands = std::make_unique<CommandLoop>(
        STDIN_FILENO, [](std::string_view line) { program->server->handle(line); },
        [](std::optional<std::string> failure) {
            if (failure) {
                logLine("stdin failed: " + *failure);
            }
            logLine("stdin closed, exiting");
            stopAndExit();
        });
    program->commands->start();

    platform::MainLoop::run();
    return 0;
}
