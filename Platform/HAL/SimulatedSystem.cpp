#include "Platform/HAL/SimulatedSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/HAL/SimulatedSystemImpl.hpp"
#include "Platform/System/Clock.hpp"

// The simulated system's facade, its life cycle (loading a world) and its
// trace. What it simulates lives beside it: SimulatedDevices.cpp (devices,
// streams, taps, aggregates, IOProcs), SimulatedProperties.cpp (properties
// and listeners), SimulatedProcesses.cpp (processes and permissions),
// SimulatedAccessibility.cpp (running applications and accessibility),
// SimulatedPower.cpp (sleep and wake) and SimulatedTimedEvents.cpp (world
// events, applied at once or on their schedule).
namespace platform::hal {

void complain(const std::string& line) {
    std::string text = "simulated audio system: " + line + "\n";
    // One write, so that concurrent log lines never interleave.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

// ---- the facade ----

SimulatedSystem::SimulatedSystem() : impl_(std::make_unique<Impl>()) {}

SimulatedSystem::~SimulatedSystem() = default;

SimulatedSystem& SimulatedSystem::shared() {
    // The main queue must outlive the simulated system, whose threads post
    // to it until they are stopped.
    [[maybe_unused]] static DispatchQueue& main = DispatchQueue::main();
    static SimulatedSystem system;
    return system;
}

void SimulatedSystem::load(const World& world) { impl_->load(world, {}); }

void SimulatedSystem::loadJson(std::string_view text, const std::filesystem::path& baseDirectory) {
    impl_->load(parseWorld(text, baseDirectory), baseDirectory);
}

void SimulatedSystem::loadFromEnvironment() { impl_->loadFromEnvironment(); }

void SimulatedSystem::apply(const WorldEvent& event) { impl_->apply(event); }

void SimulatedSystem::applyJson(std::string_view line) { impl_->applyJson(line); }

std::vector<TraceEntry> SimulatedSystem::trace() const { return impl_->trace(); }

void SimulatedSystem::clearTrace() { impl_->clearTrace(); }

void SimulatedSystem::note(std::string detail) { impl_->note(std::move(detail)); }

Census SimulatedSystem::census() const { return impl_->census(); }

std::optional<ProcessDescription> SimulatedSystem::process(std::int32_t pid) const { return impl_->process(pid); }

std::vector<ProcessDescription> SimulatedSystem::processes() const { return impl_->processes(); }

std::vector<ApplicationDescription> SimulatedSystem::applications() const { return impl_->applications(); }

// ---- life cycle ----

SimulatedSystem::Impl::Impl() { state_.epoch = hostNow(); }

SimulatedSystem::Impl::~Impl() {
    stopWorld();
    std::vector<std::thread> pacers;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, proc] : state_.ioProcs) {
            pacers.push_back(halt(proc));
        }
    }
    wake_.notify_all();
    for (auto& thread : pacers) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

std::uint64_t SimulatedSystem::Impl::hostNow() {
    // The audio host clock is the system's monotonic clock, the one the rest
    // of the program reads through platform::monotonicNanoseconds().
    return platform::monotonicNanoseconds();
}

void SimulatedSystem::Impl::ensureLoaded() {
    if (loaded_.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard loadLock(loadMutex_);
    if (loaded_.load(std::memory_order_acquire)) {
        return;  // another thread's first call loaded it
    }
    try {
        loadEnvironmentWorld();
    } catch (const WorldError& error) {
        complain(std::string(error.what()) + "; running with no devices");
        loadWorld(World::empty(), {});
    }
}

void SimulatedSystem::Impl::loadFromEnvironment() {
    std::lock_guard loadLock(loadMutex_);
    loadEnvironmentWorld();
}

void SimulatedSystem::Impl::loadEnvironmentWorld() {
    const char* path = std::getenv("KORVANE_SIM_WORLD");
    if (path == nullptr || *path == '\0') {
        loadWorld(World::defaultWorld(), {});
        return;
    }
    std::filesystem::path file(path);
    loadWorld(loadWorldFile(file), file.parent_path());
}

void SimulatedSystem::Impl::load(const World& world, const std::filesystem::path& baseDirectory) {
    std::lock_guard loadLock(loadMutex_);
    loadWorld(world, baseDirectory);
}

void SimulatedSystem::Impl::loadWorld(const World& world, const std::filesystem::path& baseDirectory) {
    // Everything that can fail happens before the running world is touched.
    State fresh;
    fresh.epoch = hostNow();
    for (const auto& device : world.devices) {
        addDevice(fresh, device);
    }
    for (const auto& process : world.processes) {
        addProcess(fresh, process, false);
    }
    ProcessDescription self;
    self.pid = static_cast<std::int32_t>(::getpid());
    self.bundleId = world.selfBundleId;
    addProcess(fresh, self, true);
    fresh.defaultInput = world.defaultInput;
    fresh.defaultOutput = world.defaultOutput;
    fresh.applications = world.applications;
    fresh.responsibilityLookup = world.responsibilityLookup;
    fresh.permissions = world.permissions;
    fresh.faults = world.faults;
    fresh.sleepReplyTimeout = world.sleepReplyTimeout;
    if (world.traceFile) {
        fresh.traceFile = std::make_unique<std::ofstream>(*world.traceFile, std::ios::trunc);
        if (!*fresh.traceFile) {
            throw WorldError("the trace file " + world.traceFile->string() + " cannot be written");
        }
    }
    int pipe = -1;
    if (world.controlPipe) {
        const auto& path = *world.controlPipe;
        if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
            throw WorldError("the control pipe " + path.string() + " cannot be made: " + std::strerror(errno));
        }
        // Read and write, so the pipe never reports an end while no writer
        // has it open; O_NOFOLLOW so a planted link is not followed.
        pipe = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        struct stat info {};
        if (pipe < 0 || ::fstat(pipe, &info) != 0 || !S_ISFIFO(info.st_mode)) {
            if (pipe >= 0) {
                ::close(pipe);
            }
            throw WorldError("the control pipe " + path.string() + " is not a named pipe");
        }
    }

    stopWorld();
    std::vector<std::thread> pacers;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, proc] : state_.ioProcs) {
            pacers.push_back(halt(proc));
        }
        state_ = std::move(fresh);
        base_ = baseDirectory;
    }
    wake_.notify_all();
    for (auto& thread : pacers) {
        if (thread.joinable()) {
            thread.join();
        }
    }

    // Set before the event thread starts: its events must not load a world.
    loaded_.store(true, std::memory_order_release);
    if (!world.events.empty() || pipe >= 0) {
        worldWake_ = ::eventfd(0, EFD_CLOEXEC);
        worldPipe_ = pipe;
        worldThread_ = std::thread(&Impl::runWorld, this, world.events, pipe, worldWake_, state_.epoch);
    }
}

// ---- trace ----

void SimulatedSystem::Impl::record(std::string kind, AudioObjectID object, std::string detail) {
    TraceEntry entry{state_.nextSequence++, hostNow(), std::move(kind), object, std::move(detail)};
    if (state_.traceFile) {
        nlohmann::json line = {{"seq", entry.sequence},
                               {"time", entry.hostTime},
                               {"kind", entry.kind},
                               {"object", entry.object},
                               {"detail", entry.detail}};
        *state_.traceFile << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
    }
    state_.trace.push_back(std::move(entry));
}

std::vector<TraceEntry> SimulatedSystem::Impl::trace() {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    asleep(hostNow());  // a sleep whose replies timed out shows in the trace
    return state_.trace;
}

void SimulatedSystem::Impl::clearTrace() {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    state_.trace.clear();
}

void SimulatedSystem::Impl::note(std::string detail) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    record("note", 0, std::move(detail));
}

Census SimulatedSystem::Impl::census() {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    Census census;
    for (const auto& [id, device] : state_.devices) {
        census.aggregates += device.aggregate ? 1 : 0;
    }
    census.taps = state_.taps.size();
    census.ioProcs = state_.ioProcs.size();
    for (const auto& [id, proc] : state_.ioProcs) {
        census.runningIOProcs += proc.running ? 1 : 0;
    }
    census.listeners = state_.listeners.size();
    census.powerClients = state_.power.size();
    return census;
}

}  // namespace platform::hal
