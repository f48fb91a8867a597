/*
 * Drives the simulated world through power, scripted and externally fed events. PowerClient
 * registers for system power messages on a dispatch queue and records each one, optionally
 * answering sleep questions at once; tests apply sleep and wake events and read the trace to see
 * when the world sleeps. Other tests check that scripted events run by time, that a named pipe
 * takes events as JSON lines, and that an environment variable can name the world file. Most
 * outcomes are seen through trace records read with traceKinds and traceOf.
 */
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/Dispatch/MainLoop.hpp"
#include "Platform/HAL/IOKitPower.hpp"
#include "Platform/HAL/Privacy.hpp"
#include "Tests/Support/HAL/SimulatedWorld.hpp"

namespace {

using namespace platform::hal;
using namespace std::chrono_literals;
using testsupport::runMainUntil;
using testsupport::SimulatedWorldTest;
using testsupport::traceKinds;

// Returns a path in a per-process temporary directory, creating the directory first.
std::filesystem::path scratch(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("korvane-hal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir / name;
}

// Holds the root connection from registration, its notification port and notifier, every message
// received with its argument, and whether to answer.
struct PowerClient {
    io_connect_t root = 0;
    IONotificationPortRef port = nullptr;
    io_object_t notifier = 0;
    std::vector<std::pair<natural_t, std::intptr_t>> messages;
    bool reply = true;

    // The argument is the id a reply must carry; the client answers can-sleep and will-sleep
    // messages, and only while reply is set.
    static void callback(void* refcon, io_service_t, natural_t message, void* argument) {
        auto* self = static_cast<PowerClient*>(refcon);
        auto id = reinterpret_cast<std::intptr_t>(argument);
        self->messages.emplace_back(message, id);
        if (self->reply && (message == kIOMessageCanSystemSleep || message == kIOMessageSystemWillSleep)) {
            IOAllowPowerChange(self->root, id);
        }
    }

    // A null root connection means registration was refused; otherwise the port is bound to the
    // queue, and messages arrive there from then on.
    bool registerOn(platform::DispatchQueue& queue) {
        root = IORegisterForSystemPower(this, &port, &PowerClient::callback, &notifier);
        if (root == MACH_PORT_NULL) {
            return false;
        }
        IONotificationPortSetDispatchQueue(port, &queue);
        return true;
    }

    // Deregisters only a client that registered, but destroys the port in every case; the port
    // stays null when registration was refused.
    ~PowerClient() {
        if (root != MACH_PORT_NULL) {
            IODeregisterForSystemPower(&notifier);
        }
        IONotificationPortDestroy(port);
    }
};

class WorldEvents : public SimulatedWorldTest {};

TEST_F(WorldEvents, SleepWaitsForEveryReplyAndWakeFollows) {
    load(World::defaultWorld());
    PowerClient quick, slow;
    slow.reply = false;
    ASSERT_TRUE(quick.registerOn(platform::DispatchQueue::main()));
    ASSERT_TRUE(slow.registerOn(platform::DispatchQueue::main()));

    // Both messages are queued, not delivered, until the main loop runs.
    sim().apply(event::CanSleep{});
    sim().apply(event::Sleep{});
    EXPECT_TRUE(quick.messages.empty()) << "messages arrive on the port's queue";
    // Once slow holds both messages the world still has not slept, because slow has not allowed
    // the change.
    ASSERT_TRUE(runMainUntil([&] { return slow.messages.size() == 2; }));
    EXPECT_EQ(quick.messages[0].first, kIOMessageCanSystemSleep);
    EXPECT_EQ(quick.messages[1].first, kIOMessageSystemWillSleep);
    EXPECT_TRUE(traceKinds("power.asleep").empty()) << "one client has not answered";

    // Answering the will-sleep message with its saved id lets the world sleep within this call, as
    // the next check shows.
    IOAllowPowerChange(slow.root, slow.messages[1].second);
    EXPECT_EQ(traceKinds("power.asleep").size(), 1u);
    sim().apply(event::Wake{});
    ASSERT_TRUE(runMainUntil([&] { return quick.messages.size() == 4; }));
    EXPECT_EQ(quick.messages[2].first, kIOMessageSystemWillPowerOn);
    EXPECT_EQ(quick.messages[3].first, kIOMessageSystemHasPoweredOn);
    EXPECT_EQ(traceKinds("power.awake").size(), 1u);
    // An unknown connection is rejected with a bad-argument status.
    EXPECT_EQ(IOAllowPowerChange(9999, 1), kIOReturnBadArgument);
}

TEST_F(WorldEvents, UnansweredSleepHappensAfterTheTimeout) {
    auto world = World::defaultWorld();
    // A 0.05 s reply timeout lets sleep go ahead without an answer, recorded with the detail
    // timeout.
    world.sleepReplyTimeout = 0.05;
    load(world);
    PowerClient silent;
    silent.reply = false;
    ASSERT_TRUE(silent.registerOn(platform::DispatchQueue::main()));
    sim().apply(event::Sleep{});
    ASSERT_TRUE(runMainUntil([&] { return !silent.messages.empty(); }));
    ASSERT_TRUE(runMainUntil([] { return !traceKinds("power.asleep").empty(); }));
    EXPECT_EQ(testsupport::traceOf("power.asleep")[0].detail, "timeout");
}

TEST_F(WorldEvents, PowerRegistrationCanBeRefused) {
    // The calls entry makes IORegisterForSystemPower fail, so no power client is counted.
    loadJson(R"({"faults": {"calls": {"IORegisterForSystemPower": 1}}})");
    PowerClient client;
    EXPECT_FALSE(client.registerOn(platform::DispatchQueue::main()));
    EXPECT_EQ(client.port, nullptr);
    EXPECT_EQ(sim().census().powerClients, 0u);
    // Sleep without a registered client just happens.
    sim().apply(event::Sleep{});
    // With no client to wait on, the world sleeps within the apply call.
    EXPECT_EQ(traceKinds("power.asleep").size(), 1u);
}

TEST_F(WorldEvents, ScriptedEventsHappenOnTime) {
    // Events run by their time, not their list order: the permission change at 0.3 s, the removal
    // at 0.35 s, then at 0.4 s a removal of an unknown device, which fails but is still traced as
    // an event.
    loadJson(R"({
      "devices": [{"uid": "mic", "input": [{}]}, {"uid": "usb", "input": [{}]}],
      "defaultInput": "usb",
      "permissions": {"microphone": "authorized"},
      "events": [
        {"at": 0.35, "type": "removeDevice", "device": "usb"},
        {"at": 0.3, "type": "setMicrophonePermission", "status": "denied"},
        {"at": 0.4, "type": "removeDevice", "device": "nothing"}
      ]
    })");
    // Right after loading, the 0.3 s change has not happened yet.
    EXPECT_EQ(microphoneAuthorizationStatus(), AuthorizationStatus::authorized);
    ASSERT_TRUE(runMainUntil([&] { return testsupport::traceOf("event").size() == 3; }));
    EXPECT_EQ(microphoneAuthorizationStatus(), AuthorizationStatus::denied);
    auto events = testsupport::traceOf("event");
    EXPECT_EQ(events[0].detail, "setMicrophonePermission");
    EXPECT_EQ(events[1].detail, "removeDevice");
    EXPECT_EQ(traceKinds("event.failed").size(), 1u);  // reported on standard error, the clock goes on
}

TEST_F(WorldEvents, TheControlPipeTakesEventsAsLines) {
    auto pipe = scratch("control");
    // Any file already at the path is removed so the world can create the pipe there.
    std::filesystem::remove(pipe);
    loadJson(R"({"devices": [{"uid": "mic", "input": [{}]}], "controlPipe": ")" + pipe.string() + R"("})");
    ASSERT_TRUE(std::filesystem::is_fifo(pipe));
    // A non-blocking write open of a FIFO fails while no reader has it open, so success shows the
    // world is already reading.
    int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The invalid and blank lines add no event, so two events arrive; the unterminated last line
    // waits until its newline comes.
    std::string lines =
        "{\"type\": \"setAccessibility\", \"trusted\": false}\n"
        "this is not json\n"
        "\n"
        "{\"type\": \"addDevice\", \"device\": {\"uid\": \"usb\", \"input\": [{}]}}\n"
        "{\"type\": \"setDefault";  // the rest comes later
    ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ASSERT_TRUE(runMainUntil([&] { return testsupport::traceOf("event").size() == 2; }));
    EXPECT_FALSE(accessibilityTrusted());
    // The rest completes the held line, which then runs as setDefaultInput.
    std::string rest = "Input\", \"device\": \"usb\"}\n";
    ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ASSERT_TRUE(runMainUntil([&] { return testsupport::traceOf("event").size() == 3; }));
    EXPECT_EQ(testsupport::traceOf("event")[2].detail, "setDefaultInput");
    ::close(fd);
    // Loading the empty world replaces this one before the pipe file is removed.
    load(World::empty());
    std::filesystem::remove(pipe);
}

TEST_F(WorldEvents, AControlPipePathThatIsNoPipeIsRefused) {
    auto file = scratch("plain-file");
    std::ofstream(file) << "x";
    // A path that holds a regular file is refused with WorldError.
    EXPECT_THROW(loadJson(R"({"controlPipe": ")" + file.string() + R"("})"), WorldError);
    std::filesystem::remove(file);
}

TEST_F(WorldEvents, TheEnvironmentNamesTheWorldAndTheTraceFile) {
    auto world = scratch("world.json");
    auto trace = scratch("trace.jsonl");
    // The trace path is relative, so it resolves against the world file's directory, the same one
    // scratch gave trace.
    std::ofstream(world) << R"({"devices": [{"uid": "only", "input": [{}]}], "trace": "trace.jsonl",
                                 "permissions": {"accessibility": false}})";
    ::setenv("KORVANE_SIM_WORLD", world.c_str(), 1);
    sim().loadFromEnvironment();
    EXPECT_FALSE(accessibilityTrusted());
    // The note is written to the trace file as a JSON line with kind note and detail hello.
    sim().note("hello");
    std::ifstream in(trace);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find("\"kind\":\"note\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"detail\":\"hello\""), std::string::npos) << line;

    // Overwriting the world file with broken JSON makes the same load fail.
    std::ofstream(world) << "{broken";
    EXPECT_THROW(sim().loadFromEnvironment(), WorldError);
    ::unsetenv("KORVANE_SIM_WORLD");
    // With the variable unset, loading gives a world with accessibility trusted and one entry in
    // processes().
    sim().loadFromEnvironment();
    EXPECT_TRUE(accessibilityTrusted());
    EXPECT_EQ(sim().processes().size(), 1u);
    load(World::empty());
    std::filesystem::remove_all(world.parent_path());
}

}  // namespace
