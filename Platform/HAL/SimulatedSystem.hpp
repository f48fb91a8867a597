#pragma once

// The simulated audio system that stands in for the platform's audio
// hardware layer, its power notifications and its privacy settings. One per
// process. It loads its world on first use: the JSON file named by
// KORVANE_SIM_WORLD, or World::defaultWorld() when that is not set. Tests load
// worlds of their own and read the trace of what the code under test did.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/HAL/CoreAudioTypes.hpp"
#include "Platform/HAL/World.hpp"

namespace platform::hal {

// One thing the simulated system did or was asked to do. Kinds:
// "tap.create" (detail: the tap description as JSON), "tap.destroy",
// "aggregate.create" (detail: the description as JSON), "aggregate.destroy", "ioproc.create", "ioproc.destroy",
// "ioproc.drop" (destroyed with its device), "device.start", "device.stop",
// "listener.add", "listener.remove", "power.register", "power.deregister",
// "power.message" (detail: "canSleep <id>", "willSleep <id>", "willPowerOn",
// "hasPoweredOn"; recorded when the callback is called), "power.allow <id>",
// "power.cancel <id>", "power.asleep", "power.awake", "event" (detail: its
// type), "note" (added by tests).
struct TraceEntry {
    std::uint64_t sequence = 0;
    std::uint64_t hostTime = 0;
    std::string kind;
    AudioObjectID object = 0;
    std::string detail;
};

// What exists right now.
struct Census {
    std::size_t aggregates = 0;
    std::size_t taps = 0;
    std::size_t ioProcs = 0;
    std::size_t runningIOProcs = 0;
    std::size_t listeners = 0;
    std::size_t powerClients = 0;
};

class SimulatedSystem {
public:
    static SimulatedSystem& shared();

    // Replaces the whole world: IOProcs stop, taps, aggregates, listeners and
    // power registrations are dropped, the trace starts empty, the clock of
    // scripted events and signals starts again. Throws WorldError (a signal
    // file that cannot be read, a control pipe that cannot be made).
    void load(const World& world);
    void loadJson(std::string_view text, const std::filesystem::path& baseDirectory = {});
    // KORVANE_SIM_WORLD's file, or the default world. Throws WorldError.
    void loadFromEnvironment();

    // Applies one event now. Throws WorldError when it cannot apply (an
    // unknown device, a duplicate uid or pid).
    void apply(const WorldEvent& event);
    void applyJson(std::string_view line);

    std::vector<TraceEntry> trace() const;
    void clearTrace();
    void note(std::string detail);
    Census census() const;

    // The world's processes and running applications as they are now.
    std::optional<ProcessDescription> process(std::int32_t pid) const;
    std::vector<ProcessDescription> processes() const;
    std::vector<ApplicationDescription> applications() const;

    ~SimulatedSystem();
    SimulatedSystem(const SimulatedSystem&) = delete;
    SimulatedSystem& operator=(const SimulatedSystem&) = delete;

    class Impl;
    Impl& impl() { return *impl_; }

private:
    SimulatedSystem();
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::hal
