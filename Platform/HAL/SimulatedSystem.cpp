#include "Platform/HAL/SimulatedSystem.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/HAL/SimulatedSystemImpl.hpp"
#include "Platform/System/Clock.hpp"

namespace platform::hal {

namespace {

void complain(const std::string& line) {
    std::string text = "simulated audio system: " + line + "\n";
    // One write, so that concurrent log lines never interleave.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

template <class T>
std::string bytesOf(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

std::string idsBytes(const std::vector<AudioObjectID>& ids) {
    return std::string(reinterpret_cast<const char*>(ids.data()), ids.size() * sizeof(AudioObjectID));
}

std::string scopeName(AudioObjectPropertyScope scope) { return fourCharText(scope); }

// Device transport, hidden state and uid, as the capture code filters them.
bool listedInput(const DeviceDescription& desc) {
    return !desc.hidden && !desc.input.empty() && desc.transportType != kAudioDeviceTransportTypeAggregate &&
           desc.transportType != kAudioDeviceTransportTypeAutoAggregate;
}

}  // namespace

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

void SimulatedSystem::Impl::stopWorld() {
    if (worldThread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(worldWake_, &one, sizeof one);
        worldThread_.join();
    }
    if (worldWake_ >= 0) {
        ::close(worldWake_);
        worldWake_ = -1;
    }
    if (worldPipe_ >= 0) {
        ::close(worldPipe_);
        worldPipe_ = -1;
    }
}

void SimulatedSystem::Impl::runWorld(std::vector<TimedEvent> events, int pipe, int wake, std::uint64_t epoch) {
    std::stable_sort(events.begin(), events.end(),
                     [](const TimedEvent& a, const TimedEvent& b) { return a.at < b.at; });
    std::size_t next = 0;
    std::string pending;
    constexpr std::size_t maxLine = 1 << 20;
    for (;;) {
        int timeout = -1;
        if (next < events.size()) {
            auto due = epoch + static_cast<std::uint64_t>(events[next].at * 1e9);
            auto now = hostNow();
            if (now >= due) {
                try {
                    apply(events[next].event);
                } catch (const WorldError& error) {
                    complain("scripted event " + eventTypeName(events[next].event) + " failed: " + error.what());
                }
                ++next;
                continue;
            }
            timeout = static_cast<int>(std::min<std::uint64_t>((due - now + 999999) / 1000000, 60000));
        }
        pollfd fds[2] = {{wake, POLLIN, 0}, {pipe, POLLIN, 0}};
        int ready = ::poll(fds, pipe >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) {
            complain(std::string("waiting for events failed: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        if (pipe >= 0 && (fds[1].revents & POLLIN)) {
            char buffer[4096];
            ssize_t got;
            while ((got = ::read(pipe, buffer, sizeof buffer)) > 0) {
                pending.append(buffer, static_cast<std::size_t>(got));
            }
            std::size_t newline;
            while ((newline = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                if (line.find_first_not_of(" \t\r") == std::string::npos) {
                    continue;
                }
                try {
                    applyJson(line);
                } catch (const WorldError& error) {
                    complain(std::string("control line ignored: ") + error.what());
                }
            }
            if (pending.size() > maxLine) {
                complain("control line longer than 1 MiB ignored");
                pending.clear();
            }
        }
    }
}

// ---- world objects ----

AudioObjectID SimulatedSystem::Impl::addDevice(State& state, const DeviceDescription& desc) {
    Device device;
    device.id = state.nextId++;
    device.desc = desc;
    for (bool input : {true, false}) {
        for (const auto& streamDesc : input ? desc.input : desc.output) {
            Stream stream;
            stream.id = state.nextId++;
            stream.device = device.id;
            stream.input = input;
            stream.channels = streamDesc.channels;
            stream.format = streamDesc.format;
            for (const auto& signal : streamDesc.signals) {
                stream.signals.emplace_back(signal);
            }
            (input ? device.inputStreams : device.outputStreams).push_back(stream.id);
            state.streams.emplace(stream.id, std::move(stream));
        }
    }
    state.deviceOrder.push_back(device.id);
    auto id = device.id;
    state.devices.emplace(id, std::move(device));
    return id;
}

void SimulatedSystem::Impl::addProcess(State& state, const ProcessDescription& desc, bool self) {
    Process process;
    process.id = state.nextId++;
    process.desc = desc;
    process.output = Signal(desc.output);
    process.self = self;
    state.processOrder.push_back(process.id);
    state.processes.emplace(process.id, std::move(process));
}

void SimulatedSystem::Impl::removeDevice(AudioObjectID id) {
    auto& device = state_.devices.at(id);
    for (auto stream : device.inputStreams) {
        state_.streams.erase(stream);
    }
    for (auto stream : device.outputStreams) {
        state_.streams.erase(stream);
    }
    for (auto& [otherId, other] : state_.devices) {
        if (other.aggregate && std::find(other.activeSubdevices.begin(), other.activeSubdevices.end(), id) !=
                                   other.activeSubdevices.end()) {
            other.broken = true;
        }
    }
    std::erase(state_.deviceOrder, id);
    state_.devices.erase(id);
}

SimulatedSystem::Impl::Device* SimulatedSystem::Impl::deviceById(AudioObjectID id) {
    auto found = state_.devices.find(id);
    return found == state_.devices.end() ? nullptr : &found->second;
}

SimulatedSystem::Impl::Device* SimulatedSystem::Impl::deviceByUid(std::string_view uid) {
    for (auto& [id, device] : state_.devices) {
        if (device.desc.uid == uid) {
            return &device;
        }
    }
    return nullptr;
}

SimulatedSystem::Impl::Process* SimulatedSystem::Impl::processByPid(std::int32_t pid) {
    for (auto& [id, process] : state_.processes) {
        if (process.desc.pid == pid) {
            return &process;
        }
    }
    return nullptr;
}

bool SimulatedSystem::Impl::deviceHasInput(const Device& device) { return !device.inputStreams.empty(); }

std::vector<AudioObjectID> SimulatedSystem::Impl::processDevices(const Process& process, bool input) {
    std::vector<AudioObjectID> ids;
    if (process.self) {
        if (input) {
            for (const auto& [id, proc] : state_.ioProcs) {
                auto* device = deviceById(proc.device);
                if (proc.running && device && deviceHasInput(*device) &&
                    std::find(ids.begin(), ids.end(), device->id) == ids.end()) {
                    ids.push_back(device->id);
                }
            }
        }
        return ids;
    }
    if (!(input ? process.desc.runningInput : process.desc.runningOutput)) {
        return ids;
    }
    const auto& listed = input ? process.desc.inputDevices : process.desc.outputDevices;
    std::vector<std::string> uids;
    if (listed) {
        uids = *listed;
    } else if (const auto& fallback = input ? state_.defaultInput : state_.defaultOutput) {
        uids.push_back(*fallback);
    }
    for (const auto& uid : uids) {
        if (auto* device = deviceByUid(uid)) {
            ids.push_back(device->id);
        }
    }
    return ids;
}

bool SimulatedSystem::Impl::runningSomewhere(const Device& device) {
    for (const auto& [id, proc] : state_.ioProcs) {
        if (!proc.running) {
            continue;
        }
        if (proc.device == device.id) {
            return true;
        }
        auto* user = deviceById(proc.device);
        if (user && std::find(user->activeSubdevices.begin(), user->activeSubdevices.end(), device.id) !=
                        user->activeSubdevices.end()) {
            return true;
        }
    }
    for (const auto& [id, process] : state_.processes) {
        for (bool input : {true, false}) {
            if (process.self) {
                continue;
            }
            auto used = processDevices(process, input);
            if (std::find(used.begin(), used.end(), device.id) != used.end()) {
                return true;
            }
        }
    }
    return false;
}

// ---- properties ----

std::optional<OSStatus> SimulatedSystem::Impl::injectedFault(AudioObjectID object,
                                                             const AudioObjectPropertyAddress& address) {
    if (state_.faults.properties.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    AudioObjectID owner = object;
    if (auto stream = state_.streams.find(object); stream != state_.streams.end()) {
        owner = stream->second.device;
    }
    if (object == kAudioObjectSystemObject) {
        names.push_back("system");
    } else if (auto* device = deviceById(owner)) {
        names.push_back(device->desc.uid);
        if (device->aggregate) {
            names.push_back("aggregate");
        }
    } else if (auto process = state_.processes.find(object); process != state_.processes.end()) {
        names.push_back("pid:" + std::to_string(process->second.desc.pid));
    } else if (state_.taps.contains(object)) {
        names.push_back("tap");
    }
    for (const auto& fault : state_.faults.properties) {
        if (fault.selector == address.mSelector && (!fault.scope || *fault.scope == address.mScope) &&
            std::find(names.begin(), names.end(), fault.object) != names.end()) {
            return fault.status;
        }
    }
    return std::nullopt;
}

std::optional<OSStatus> SimulatedSystem::Impl::callFault(const std::string& call) {
    auto found = state_.faults.calls.find(call);
    if (found == state_.faults.calls.end()) {
        return std::nullopt;
    }
    return found->second;
}

SimulatedSystem::Impl::PropertyValue SimulatedSystem::Impl::read(AudioObjectID object,
                                                                 const AudioObjectPropertyAddress& address,
                                                                 std::span<const std::byte> qualifier) {
    PropertyValue value;
    auto scalar = [&](auto x) {
        value.bytes = bytesOf(x);
        return value;
    };
    auto ids = [&](const std::vector<AudioObjectID>& list) {
        value.array = true;
        value.bytes = idsBytes(list);
        return value;
    };
    auto text = [&](std::optional<std::string> s) {
        value.text = true;
        value.string = std::move(s);
        return value;
    };
    auto failure = [&](OSStatus status) {
        value.status = status;
        return value;
    };
    if (auto fault = injectedFault(object, address)) {
        return failure(*fault);
    }
    const auto selector = address.mSelector;

    if (object == kAudioObjectSystemObject) {
        if (selector == kAudioHardwarePropertyDevices) {
            return ids(state_.deviceOrder);
        }
        if (selector == kAudioHardwarePropertyDefaultInputDevice ||
            selector == kAudioHardwarePropertyDefaultOutputDevice) {
            const auto& uid =
                selector == kAudioHardwarePropertyDefaultInputDevice ? state_.defaultInput : state_.defaultOutput;
            auto* device = uid ? deviceByUid(*uid) : nullptr;
            return scalar(device ? device->id : kAudioObjectUnknown);
        }
        if (selector == kAudioHardwarePropertyProcessObjectList) {
            return ids(state_.processOrder);
        }
        if (selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
            if (qualifier.size() != sizeof(std::int32_t)) {
                return failure(kAudioHardwareBadPropertySizeError);
            }
            std::int32_t pid;
            std::memcpy(&pid, qualifier.data(), sizeof pid);
            auto* process = processByPid(pid);
            return scalar(process ? process->id : kAudioObjectUnknown);
        }
        if (selector == kAudioObjectPropertyName) {
            return text("Simulated audio system");
        }
        return failure(kAudioHardwareUnknownPropertyError);
    }

    if (auto* device = deviceById(object)) {
        const auto& desc = device->desc;
        if (selector == kAudioDevicePropertyDeviceUID) {
            return text(desc.uid);
        }
        if (selector == kAudioObjectPropertyName) {
            return text(desc.name);
        }
        if (selector == kAudioDevicePropertyTransportType) {
            return scalar(desc.transportType);
        }
        if (selector == kAudioDevicePropertyIsHidden) {
            return scalar(std::uint32_t(desc.hidden ? 1 : 0));
        }
        if (selector == kAudioDevicePropertyNominalSampleRate) {
            return scalar(desc.sampleRate);
        }
        if (selector == kAudioDevicePropertyBufferFrameSize) {
            auto frames = desc.bufferFrames != 0 ? desc.bufferFrames
                                                 : std::max<std::uint32_t>(1, std::uint32_t(desc.sampleRate / 100));
            return scalar(frames);
        }
        if (selector == kAudioDevicePropertyDeviceIsRunningSomewhere) {
            return scalar(std::uint32_t(runningSomewhere(*device) ? 1 : 0));
        }
        if (selector == kAudioDevicePropertyStreams) {
            std::vector<AudioObjectID> list;
            if (address.mScope != kAudioObjectPropertyScopeOutput) {
                list = device->inputStreams;
            }
            if (address.mScope != kAudioObjectPropertyScopeInput) {
                list.insert(list.end(), device->outputStreams.begin(), device->outputStreams.end());
            }
            return ids(list);
        }
        if (selector == kAudioAggregateDevicePropertyActiveSubDeviceList && device->aggregate) {
            return ids(device->activeSubdevices);
        }
        return failure(kAudioHardwareUnknownPropertyError);
    }

    if (auto found = state_.streams.find(object); found != state_.streams.end()) {
        const auto& stream = found->second;
        if (selector == kAudioStreamPropertyVirtualFormat) {
            auto* device = deviceById(stream.device);
            AudioStreamBasicDescription format;
            format.mSampleRate = device ? device->desc.sampleRate : 0;
            format.mFormatID = stream.format.formatID;
            std::uint32_t bytes = (stream.format.bitsPerChannel + 7) / 8;
            format.mFormatFlags = kAudioFormatFlagIsPacked |
                                  (stream.format.isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger);
            format.mBytesPerFrame = bytes * stream.channels;
            format.mBytesPerPacket = format.mBytesPerFrame;
            format.mFramesPerPacket = 1;
            format.mChannelsPerFrame = stream.channels;
            format.mBitsPerChannel = stream.format.bitsPerChannel;
            return scalar(format);
        }
        return failure(kAudioHardwareUnknownPropertyError);
    }

    if (auto found = state_.processes.find(object); found != state_.processes.end()) {
        const auto& process = found->second;
        if (selector == kAudioProcessPropertyPID) {
            return scalar(process.desc.pid);
        }
        if (selector == kAudioProcessPropertyBundleID) {
            return text(process.desc.bundleId);
        }
        if (selector == kAudioProcessPropertyIsRunningInput) {
            bool running = process.self ? !processDevices(process, true).empty() : process.desc.runningInput;
            return scalar(std::uint32_t(running ? 1 : 0));
        }
        if (selector == kAudioProcessPropertyIsRunningOutput) {
            return scalar(std::uint32_t(!process.self && process.desc.runningOutput ? 1 : 0));
        }
        if (selector == kAudioProcessPropertyDevices) {
            std::vector<AudioObjectID> list;
            if (address.mScope != kAudioObjectPropertyScopeOutput) {
                list = processDevices(process, true);
            }
            if (address.mScope != kAudioObjectPropertyScopeInput) {
                for (auto id : processDevices(process, false)) {
                    if (std::find(list.begin(), list.end(), id) == list.end()) {
                        list.push_back(id);
                    }
                }
            }
            return ids(list);
        }
        return failure(kAudioHardwareUnknownPropertyError);
    }

    if (auto found = state_.taps.find(object); found != state_.taps.end()) {
        if (selector == kAudioObjectPropertyName) {
            return text(found->second.description.name);
        }
        return failure(kAudioHardwareUnknownPropertyError);
    }
    return failure(kAudioHardwareBadObjectError);
}

OSStatus SimulatedSystem::Impl::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                    std::span<const std::byte> qualifier, std::uint32_t* outSize) {
    if (outSize == nullptr) {
        return kAudio_ParamError;
    }
    ensureLoaded();
    std::lock_guard lock(mutex_);
    auto value = read(object, address, qualifier);
    if (value.status != kAudioHardwareNoError) {
        return value.status;
    }
    // A text property's data is a string reference.
    *outSize = value.text ? 8u : static_cast<std::uint32_t>(value.bytes.size());
    return kAudioHardwareNoError;
}

OSStatus SimulatedSystem::Impl::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                std::span<const std::byte> qualifier, std::uint32_t* ioSize,
                                                void* out) {
    if (ioSize == nullptr || (out == nullptr && *ioSize != 0)) {
        return kAudio_ParamError;
    }
    ensureLoaded();
    std::lock_guard lock(mutex_);
    auto value = read(object, address, qualifier);
    if (value.status != kAudioHardwareNoError) {
        return value.status;
    }
    if (value.text) {
        // Text is read through AudioObjectGetPropertyString.
        return kAudioHardwareIllegalOperationError;
    }
    std::size_t size = value.bytes.size();
    if (value.array) {
        size = std::min<std::size_t>(size, *ioSize / sizeof(AudioObjectID) * sizeof(AudioObjectID));
    } else if (*ioSize < size) {
        return kAudioHardwareBadPropertySizeError;
    }
    if (size != 0) {
        std::memcpy(out, value.bytes.data(), size);
    }
    *ioSize = static_cast<std::uint32_t>(size);
    return kAudioHardwareNoError;
}

OSStatus SimulatedSystem::Impl::getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                  std::optional<std::string>* out) {
    if (out == nullptr) {
        return kAudio_ParamError;
    }
    ensureLoaded();
    std::lock_guard lock(mutex_);
    auto value = read(object, address, {});
    if (value.status != kAudioHardwareNoError) {
        return value.status;
    }
    if (!value.text) {
        return kAudioHardwareBadPropertySizeError;
    }
    *out = value.string;
    return kAudioHardwareNoError;
}

// ---- listeners ----

OSStatus SimulatedSystem::Impl::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            DispatchQueue* queue, AudioObjectPropertyListenerBlock block) {
    if (queue == nullptr || !block || !*block) {
        return kAudio_ParamError;
    }
    ensureLoaded();
    std::lock_guard lock(mutex_);
    auto value = read(object, address, {});
    if (value.status == kAudioHardwareBadObjectError) {
        return value.status;
    }
    Listener listener{object, address, queue, std::move(block), {}, false};
    if (value.status == kAudioHardwareNoError) {
        listener.last = value.text ? "s" + value.string.value_or("") + (value.string ? "+" : "-") : "b" + value.bytes;
        listener.known = true;
    }
    state_.listeners.push_back(std::move(listener));
    record("listener.add", object, fourCharText(address.mSelector) + " " + scopeName(address.mScope));
    return kAudioHardwareNoError;
}

OSStatus SimulatedSystem::Impl::removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                               DispatchQueue* queue, const AudioObjectPropertyListenerBlock& block) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    auto& listeners = state_.listeners;
    auto found = std::find_if(listeners.begin(), listeners.end(), [&](const Listener& listener) {
        return listener.object == object && listener.address == address && listener.queue == queue &&
               listener.block == block;
    });
    if (found == listeners.end()) {
        return kAudioHardwareIllegalOperationError;
    }
    listeners.erase(found);
    record("listener.remove", object, fourCharText(address.mSelector) + " " + scopeName(address.mScope));
    return kAudioHardwareNoError;
}

void SimulatedSystem::Impl::scanListeners() {
    for (auto& listener : state_.listeners) {
        auto value = read(listener.object, listener.address, {});
        if (value.status != kAudioHardwareNoError) {
            continue;
        }
        std::string now(value.text ? "s" : "b");
        if (value.text) {
            now.append(value.string.value_or("")).append(value.string ? "+" : "-");
        } else {
            now.append(value.bytes);
        }
        if (listener.known && now == listener.last) {
            continue;
        }
        bool fire = listener.known;
        listener.last = std::move(now);
        listener.known = true;
        if (fire) {
            listener.queue->async([block = listener.block, address = listener.address] { (*block)(1, &address); });
        }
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

std::optional<ProcessDescription> SimulatedSystem::Impl::process(std::int32_t pid) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    auto* process = processByPid(pid);
    return process ? std::optional(process->desc) : std::nullopt;
}

std::vector<ProcessDescription> SimulatedSystem::Impl::processes() {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    std::vector<ProcessDescription> list;
    for (auto id : state_.processOrder) {
        if (!state_.processes.at(id).self) {
            list.push_back(state_.processes.at(id).desc);
        }
    }
    return list;
}

std::vector<ApplicationDescription> SimulatedSystem::Impl::applications() {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    return state_.applications;
}

AuthorizationStatus SimulatedSystem::Impl::microphoneAuthorization() {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    return state_.permissions.microphone;
}

void SimulatedSystem::Impl::requestMicrophoneAccess(std::function<void(bool)> completion) {
    ensureLoaded();
    std::unique_lock lock(mutex_);
    if (!prompts_) {
        prompts_ = std::make_unique<DispatchQueue>("com.omrek.korvane.sim.prompts");
    }
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(completion));
    if (state_.permissions.microphone != AuthorizationStatus::notDetermined) {
        bool granted = state_.permissions.microphone == AuthorizationStatus::authorized;
        prompts_->async([shared, granted] { (*shared)(granted); });
        return;
    }
    record("privacy.prompt", 0, "microphone");
    auto answer = state_.permissions.microphoneAnswer;
    if (!answer) {
        return;
    }
    auto epoch = state_.epoch;
    auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(state_.permissions.microphoneAnswerAfter * 1e9));
    prompts_->asyncAfter(delay, [this, shared, epoch, status = *answer] {
        bool granted;
        {
            std::lock_guard lock(mutex_);
            // A prompt of a world that has been replaced goes unanswered.
            if (state_.epoch != epoch) {
                return;
            }
            if (state_.permissions.microphone == AuthorizationStatus::notDetermined) {
                state_.permissions.microphone = status;
                record(
                    "privacy.answer", 0,
                    std::string("microphone ") + (status == AuthorizationStatus::authorized ? "authorized" : "denied"));
            }
            granted = state_.permissions.microphone == AuthorizationStatus::authorized;
        }
        (*shared)(granted);
    });
}

bool SimulatedSystem::Impl::accessibilityTrusted(bool prompt) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    bool trusted = state_.permissions.accessibility;
    if (prompt && !trusted) {
        record("privacy.prompt", 0, "accessibility");
    }
    return trusted;
}

std::optional<ApplicationDescription> SimulatedSystem::Impl::application(std::int32_t pid) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    for (const auto& app : state_.applications) {
        if (app.pid == pid) {
            return app;
        }
    }
    return std::nullopt;
}

bool SimulatedSystem::Impl::responsibilityLookup() {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    return state_.responsibilityLookup;
}

std::int32_t SimulatedSystem::Impl::responsibleFor(std::int32_t pid) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    if (auto* process = processByPid(pid)) {
        return process->desc.responsiblePid.value_or(pid);
    }
    for (const auto& app : state_.applications) {
        if (app.pid == pid) {
            return pid;
        }
    }
    return -1;
}

std::optional<std::string> SimulatedSystem::Impl::executableName(std::int32_t pid) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    if (auto* process = processByPid(pid)) {
        return process->desc.executable;
    }
    return std::nullopt;
}

void SimulatedSystem::Impl::recordAccessibility(std::int32_t pid, std::string_view attribute) {
    std::lock_guard lock(mutex_);
    record("ax.read", 0, std::to_string(pid) + " " + std::string(attribute));
}

void SimulatedSystem::Impl::openURL(std::string_view url) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    record("workspace.open", 0, std::string(url));
}

// ---- events ----

void SimulatedSystem::Impl::applyJson(std::string_view line) { apply(parseWorldEvent(line, base_)); }

void SimulatedSystem::Impl::apply(const WorldEvent& worldEvent) {
    ensureLoaded();
    // Signal files load before the lock is taken.
    std::optional<Signal> processOutput;
    std::vector<Signal> newSignals;
    if (auto* add = std::get_if<event::AddProcess>(&worldEvent)) {
        processOutput.emplace(add->process.output);
    } else if (auto* update = std::get_if<event::UpdateProcess>(&worldEvent)) {
        processOutput.emplace(update->process.output);
    } else if (auto* set = std::get_if<event::SetSignal>(&worldEvent)) {
        for (const auto& desc : set->signals) {
            newSignals.emplace_back(desc);
        }
    }

    std::lock_guard lock(mutex_);
    auto now = hostNow();
    struct Applier {
        Impl& self;
        std::uint64_t now;
        std::optional<Signal>& processOutput;
        std::vector<Signal>& newSignals;

        void operator()(const event::AddDevice& e) {
            if (self.deviceByUid(e.device.uid) != nullptr) {
                throw WorldError("a device with uid \"" + e.device.uid + "\" exists already");
            }
            State& state = self.state_;
            self.addDevice(state, e.device);
        }
        void operator()(const event::RemoveDevice& e) {
            auto* device = self.deviceByUid(e.uid);
            if (device == nullptr || device->aggregate) {
                throw WorldError("no device has uid \"" + e.uid + "\"");
            }
            self.removeDevice(device->id);
            // Like the real system, the defaults move on to another device.
            auto& state = self.state_;
            for (bool input : {true, false}) {
                auto& current = input ? state.defaultInput : state.defaultOutput;
                if (current != e.uid) {
                    continue;
                }
                current.reset();
                for (auto id : state.deviceOrder) {
                    const auto& other = state.devices.at(id);
                    bool fits = input ? listedInput(other.desc)
                                      : !other.desc.hidden && !other.outputStreams.empty() && !other.aggregate;
                    if (fits) {
                        current = other.desc.uid;
                        break;
                    }
                }
            }
        }
        void setDefault(std::optional<std::string>& slot, const std::optional<std::string>& uid) {
            if (uid && self.deviceByUid(*uid) == nullptr) {
                throw WorldError("no device has uid \"" + *uid + "\"");
            }
            slot = uid;
        }
        void operator()(const event::SetDefaultInput& e) { setDefault(self.state_.defaultInput, e.uid); }
        void operator()(const event::SetDefaultOutput& e) { setDefault(self.state_.defaultOutput, e.uid); }
        void operator()(const event::StallCallbacks& e) {
            auto until = e.seconds ? now + static_cast<std::uint64_t>(*e.seconds * 1e9) : UINT64_MAX;
            self.state_.stalls.push_back(Stall{e.device.value_or(""), until});
        }
        void operator()(const event::ResumeCallbacks& e) {
            std::erase_if(self.state_.stalls, [&](const Stall& stall) { return !e.device || stall.uid == *e.device; });
        }
        void operator()(const event::CanSleep&) {
            auto id = self.state_.nextNotification++;
            startPending(id, false);
            self.postPower(kIOMessageCanSystemSleep, id);
        }
        void operator()(const event::Sleep&) {
            if (self.state_.asleep) {
                return;
            }
            auto id = self.state_.nextNotification++;
            startPending(id, true);
            if (self.state_.pending->awaiting.empty()) {
                self.state_.pending.reset();
                self.state_.asleep = true;
                self.record("power.asleep");
                return;
            }
            self.postPower(kIOMessageSystemWillSleep, id);
        }
        void startPending(std::intptr_t id, bool willSleep) {
            PendingPower pending;
            pending.notification = id;
            pending.willSleep = willSleep;
            pending.deadline = now + static_cast<std::uint64_t>(self.state_.sleepReplyTimeout * 1e9);
            for (const auto& client : self.state_.power) {
                if (client.port != nullptr && client.port->queue != nullptr) {
                    pending.awaiting.push_back(client.root);
                }
            }
            self.state_.pending = std::move(pending);
        }
        void operator()(const event::Wake&) {
            if (!self.state_.asleep && !(self.state_.pending && self.state_.pending->willSleep)) {
                return;
            }
            self.state_.asleep = false;
            self.state_.pending.reset();
            self.record("power.awake");
            self.postPower(kIOMessageSystemWillPowerOn, 0);
            self.postPower(kIOMessageSystemHasPoweredOn, 0);
        }
        void operator()(const event::SetMicrophonePermission& e) { self.state_.permissions.microphone = e.status; }
        void operator()(const event::SetAccessibility& e) { self.state_.permissions.accessibility = e.trusted; }
        void operator()(const event::AddProcess& e) {
            if (self.processByPid(e.process.pid) != nullptr) {
                throw WorldError("a process with pid " + std::to_string(e.process.pid) + " exists already");
            }
            self.addProcess(self.state_, e.process, false);
            self.state_.processes.at(self.state_.processOrder.back()).output = std::move(*processOutput);
        }
        void operator()(const event::UpdateProcess& e) {
            auto* process = self.processByPid(e.process.pid);
            if (process == nullptr || process->self) {
                throw WorldError("no process has pid " + std::to_string(e.process.pid));
            }
            process->desc = e.process;
            process->output = std::move(*processOutput);
        }
        void operator()(const event::RemoveProcess& e) {
            auto* process = self.processByPid(e.pid);
            if (process == nullptr || process->self) {
                throw WorldError("no process has pid " + std::to_string(e.pid));
            }
            auto id = process->id;
            std::erase(self.state_.processOrder, id);
            self.state_.processes.erase(id);
        }
        void operator()(const event::SetSignal& e) {
            auto* device = self.deviceByUid(e.device);
            if (device == nullptr || device->aggregate || e.stream >= device->inputStreams.size()) {
                throw WorldError("no device \"" + e.device + "\" with input stream " + std::to_string(e.stream));
            }
            auto& stream = self.state_.streams.at(device->inputStreams[e.stream]);
            if (newSignals.size() > 1 && newSignals.size() != stream.channels) {
                throw WorldError("\"signals\" needs one signal per channel");
            }
            stream.signals = std::move(newSignals);
        }
        void operator()(const event::UpdateApplication& e) {
            auto& apps = self.state_.applications;
            auto found = std::find_if(apps.begin(), apps.end(),
                                      [&](const ApplicationDescription& app) { return app.pid == e.application.pid; });
            if (found == apps.end()) {
                apps.push_back(e.application);
            } else {
                *found = e.application;
            }
        }
        void operator()(const event::RemoveApplication& e) {
            if (std::erase_if(self.state_.applications,
                              [&](const ApplicationDescription& app) { return app.pid == e.pid; }) == 0) {
                throw WorldError("no application has pid " + std::to_string(e.pid));
            }
        }
    };
    record("event", 0, eventTypeName(worldEvent));
    try {
        std::visit(Applier{*this, now, processOutput, newSignals}, worldEvent);
    } catch (const WorldError& error) {
        record("event.failed", 0, error.what());
        throw;
    }
    scanListeners();
}

}  // namespace platform::hal
