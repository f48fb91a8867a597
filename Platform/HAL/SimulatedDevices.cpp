// Devices and their streams, taps, aggregate devices and IOProcs of the
// simulated system: what a capture reads.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/HAL/SimulatedSystemImpl.hpp"

namespace platform::hal {

// Everything one IOProc call needs; storage owns the sample vectors the input buffers point into,
// and the shared pointer keeps them alive until the queued block has run. output stays empty.
struct SimulatedSystem::Impl::Cycle {
    std::vector<std::vector<float>> storage;
    AudioBufferList input;
    AudioBufferList output;
    AudioTimeStamp now;
    AudioTimeStamp inputTime;
    AudioTimeStamp outputTime;
};

namespace {

// The device's bufferFrames when set, else 10 ms of frames: 480 at 48000 Hz, 441 at 44100 Hz, and
// at least 1 when the rate rounds to zero frames.
std::uint32_t framesPerCycle(const DeviceDescription& desc) {
    if (desc.bufferFrames != 0) {
        return desc.bufferFrames;
    }
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(desc.sampleRate / 100)));
}

// Nullopt when the key is missing or holds anything but a string.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// Collects the "uid" strings of an array of objects; a missing or non-array key gives an empty
// list, and entries without a string uid are skipped.
std::vector<std::string> uidList(const nlohmann::json& description, const char* key) {
    std::vector<std::string> uids;
    auto found = description.find(key);
    if (found == description.end() || !found->is_array()) {
        return uids;
    }
    for (const auto& entry : *found) {
        if (entry.is_object()) {
            if (auto uid = stringMember(entry, "uid")) {
                uids.push_back(*uid);
            }
        }
    }
    return uids;
}

}  // namespace

// ---- devices ----

AudioObjectID SimulatedSystem::Impl::addDevice(State& state, const DeviceDescription& desc) {
    // Ids come from one counter: with nextId 10, a device with two input streams and one output
    // stream gets 10 and its streams 11, 12 and 13, inputs first.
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
            // Building each Signal loads file signals, so a bad file throws WorldError before the
            // device is added.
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

// Works on state_ without taking the mutex itself, and at() throws for an unknown id. Aggregates
// using the device become broken: start refuses them and their pacers skip cycles, while their
// mirrored streams remain and render silence.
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

// Linear search for the first device in map order with this uid, or null.
SimulatedSystem::Impl::Device* SimulatedSystem::Impl::deviceByUid(std::string_view uid) {
    for (auto& [id, device] : state_.devices) {
        if (device.desc.uid == uid) {
            return &device;
        }
    }
    return nullptr;
}

bool SimulatedSystem::Impl::deviceHasInput(const Device& device) { return !device.inputStreams.empty(); }

// A device counts as running when a running IOProc uses it directly or through an aggregate
// listing it as an active sub-device, or when any process other than this one uses it for input or
// output.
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

// ---- taps ----

OSStatus SimulatedSystem::Impl::createTap(const CATapDescription& description, AudioObjectID* outTap) {
    // A null out-pointer is refused before the world is loaded or the lock taken.
    if (outTap == nullptr) {
        return kAudio_ParamError;
    }
    ensureLoaded();
    std::lock_guard lock(mutex_);
    // An injected fault for this call returns its status before anything changes.
    if (auto fault = callFault("AudioHardwareCreateProcessTap")) {
        return *fault;
    }
    // UUIDs must be unique among live taps; a reused one is refused.
    for (const auto& [id, tap] : state_.taps) {
        if (tap.description.uuid == description.uuid) {
            return kAudioHardwareIllegalOperationError;
        }
    }
    // Taps draw ids from the same counter as devices and streams, so no two audio objects share an
    // id.
    Tap tap{state_.nextId++, description};
    *outTap = tap.id;
    // The trace detail lists every description field, with the mute behavior spelled out as text.
    nlohmann::json detail = {
        {"uuid", description.uuid},
        {"name", description.name},
        {"private", description.isPrivate},
        {"mono", description.isMono},
        {"exclusive", description.isExclusive},
        {"processes", description.processes},
        {"mute", description.muteBehavior == CATapMuteBehavior::unmuted ? "unmuted"
                 : description.muteBehavior == CATapMuteBehavior::muted ? "muted"
                                                                        : "mutedWhenTapped"},
    };
    record("tap.create", tap.id, detail.dump());
    state_.taps.emplace(tap.id, std::move(tap));
    return kAudioHardwareNoError;
}

OSStatus SimulatedSystem::Impl::destroyTap(AudioObjectID tap) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    // Erasing nothing means there was no such tap. Aggregate streams that read the tap stay and
    // render silence from then on.
    if (state_.taps.erase(tap) == 0) {
        return kAudioHardwareBadObjectError;
    }
    record("tap.destroy", tap);
    return kAudioHardwareNoError;
}

// ---- aggregate devices ----

OSStatus SimulatedSystem::Impl::createAggregate(const nlohmann::json& description, AudioObjectID* outDevice) {
    if (outDevice == nullptr || !description.is_object()) {
        return kAudio_ParamError;
    }
    ensureLoaded();
    std::lock_guard lock(mutex_);
    if (auto fault = callFault("AudioHardwareCreateAggregateDevice")) {
        return *fault;
    }
    auto uid = stringMember(description, "uid");
    // A new aggregate needs a non-empty uid that no existing device has.
    if (!uid || uid->empty() || deviceByUid(*uid) != nullptr) {
        return kAudioHardwareIllegalOperationError;
    }

    Device aggregate;
    aggregate.id = state_.nextId++;
    aggregate.aggregate = true;
    aggregate.desc.uid = *uid;
    aggregate.desc.name = stringMember(description, "name").value_or("");
    aggregate.desc.transportType = kAudioDeviceTransportTypeAggregate;
    // subdeviceUids keeps every listed uid, known or not, for stall matching; only existing,
    // non-aggregate, aggregatable devices become active, each once.
    aggregate.subdeviceUids = uidList(description, "subdevices");
    for (const auto& subUid : aggregate.subdeviceUids) {
        auto* sub = deviceByUid(subUid);
        if (sub && !sub->aggregate && sub->desc.aggregatable &&
            std::find(aggregate.activeSubdevices.begin(), aggregate.activeSubdevices.end(), sub->id) ==
                aggregate.activeSubdevices.end()) {
            aggregate.activeSubdevices.push_back(sub->id);
        }
    }
    std::vector<AudioObjectID> taps;
    for (const auto& tapUid : uidList(description, "taps")) {
        // Each listed tap uuid maps to the live tap that has it; unknown uuids are dropped.
        for (const auto& [id, tap] : state_.taps) {
            if (tap.description.uuid == tapUid) {
                taps.push_back(id);
            }
        }
    }

    // The clock comes from the main sub-device when it is active, else from
    // the first active one; a tap-only aggregate runs at the output's rate.
    const Device* clock = nullptr;
    if (auto main = stringMember(description, "master")) {
        auto* candidate = deviceByUid(*main);
        if (candidate && std::find(aggregate.activeSubdevices.begin(), aggregate.activeSubdevices.end(),
                                   candidate->id) != aggregate.activeSubdevices.end()) {
            clock = candidate;
        }
    }
    if (clock == nullptr && !aggregate.activeSubdevices.empty()) {
        clock = deviceById(aggregate.activeSubdevices.front());
    }
    if (clock != nullptr) {
        aggregate.desc.sampleRate = clock->desc.sampleRate;
        aggregate.desc.bufferFrames = clock->desc.bufferFrames;
    } else if (!taps.empty()) {
        auto* output = state_.defaultOutput ? deviceByUid(*state_.defaultOutput) : nullptr;
        // Without a default output the rate falls back to 48000 Hz and bufferFrames to 0, so
        // pacing uses 10 ms cycles.
        aggregate.desc.sampleRate = output ? output->desc.sampleRate : 48000;
        aggregate.desc.bufferFrames = output ? output->desc.bufferFrames : 0;
    } else {
        // No clock and no taps leave a rate of 0, which start refuses with an illegal-operation
        // status.
        aggregate.desc.sampleRate = 0;
    }

    // Each sub-device input stream is mirrored by source device and index, not copied, so
    // renderStream reads the sub-device's stream at each cycle; mirrors come first in active
    // order, tap streams after.
    for (auto subId : aggregate.activeSubdevices) {
        const auto& sub = state_.devices.at(subId);
        for (std::size_t index = 0; index < sub.inputStreams.size(); ++index) {
            const auto& source = state_.streams.at(sub.inputStreams[index]);
            Stream stream;
            stream.id = state_.nextId++;
            stream.device = aggregate.id;
            stream.channels = source.channels;
            stream.format = source.format;
            stream.sourceDevice = subId;
            stream.sourceIndex = index;
            aggregate.inputStreams.push_back(stream.id);
            state_.streams.emplace(stream.id, std::move(stream));
        }
    }
    for (auto tapId : taps) {
        Stream stream;
        stream.id = state_.nextId++;
        stream.device = aggregate.id;
        // Tap streams always have one channel.
        stream.channels = 1;
        stream.tap = tapId;
        aggregate.inputStreams.push_back(stream.id);
        state_.streams.emplace(stream.id, std::move(stream));
    }

    *outDevice = aggregate.id;
    record("aggregate.create", aggregate.id, description.dump());
    state_.deviceOrder.push_back(aggregate.id);
    state_.devices.emplace(aggregate.id, std::move(aggregate));
    // Listeners are rescanned only after the new device has been inserted.
    scanListeners();
    return kAudioHardwareNoError;
}

OSStatus SimulatedSystem::Impl::destroyAggregate(AudioObjectID id) {
    ensureLoaded();
    // Pacing threads are collected under the lock and joined after it is released: each pacer
    // needs the mutex to notice its halt, so joining while holding it would deadlock.
    std::vector<std::thread> pacers;
    {
        std::lock_guard lock(mutex_);
        auto* device = deviceById(id);
        // Only aggregates are destroyed here; a plain or unknown device gives a bad-device status.
        if (device == nullptr || !device->aggregate) {
            return kAudioHardwareBadDeviceError;
        }
        // Every IOProc on the aggregate is halted and dropped, whether running or not.
        for (auto it = state_.ioProcs.begin(); it != state_.ioProcs.end();) {
            if (it->second.device == id) {
                pacers.push_back(halt(it->second));
                record("ioproc.drop", id, std::to_string(it->first));
                it = state_.ioProcs.erase(it);
            } else {
                ++it;
            }
        }
        for (auto stream : device->inputStreams) {
            state_.streams.erase(stream);
        }
        std::erase(state_.deviceOrder, id);
        state_.devices.erase(id);
        record("aggregate.destroy", id);
        scanListeners();
    }
    // Wakes pacers sleeping until their next cycle so they see the halt at once.
    wake_.notify_all();
    for (auto& thread : pacers) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    return kAudioHardwareNoError;
}

// ---- IOProcs ----

OSStatus SimulatedSystem::Impl::createIOProc(AudioDeviceIOProcID* outProc, AudioObjectID device, DispatchQueue* queue,
                                             AudioDeviceIOBlock block) {
    if (outProc == nullptr || queue == nullptr || !block) {
        return kAudio_ParamError;
    }
    ensureLoaded();
    std::lock_guard lock(mutex_);
    // An unknown device is refused before any injected fault is consulted.
    if (deviceById(device) == nullptr) {
        return kAudioHardwareBadDeviceError;
    }
    if (auto fault = callFault("AudioDeviceCreateIOProcIDWithBlock")) {
        return *fault;
    }
    IOProc proc;
    // IOProc ids come from their own counter, separate from object ids.
    proc.id = state_.nextProc++;
    proc.device = device;
    proc.queue = queue;
    // Shared so that a cycle already queued keeps the block alive after the IOProc is destroyed.
    proc.block = std::make_shared<const AudioDeviceIOBlock>(std::move(block));
    *outProc = proc.id;
    record("ioproc.create", device, std::to_string(proc.id));
    state_.ioProcs.emplace(proc.id, std::move(proc));
    return kAudioHardwareNoError;
}

// Clears running and bumps runToken so the pacer's check fails on its next wake, then moves the
// thread out for the caller to join once the lock is released.
std::thread SimulatedSystem::Impl::halt(IOProc& proc) {
    proc.running = false;
    ++proc.runToken;
    return std::move(proc.pacer);
}

OSStatus SimulatedSystem::Impl::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID id) {
    ensureLoaded();
    std::thread pacer;
    {
        std::lock_guard lock(mutex_);
        auto found = state_.ioProcs.find(id);
        // An IOProc named with a device other than the one it was created on is refused like an
        // unknown one.
        if (found == state_.ioProcs.end() || found->second.device != device) {
            return kAudioHardwareIllegalOperationError;
        }
        bool wasRunning = found->second.running;
        pacer = halt(found->second);
        state_.ioProcs.erase(found);
        record("ioproc.destroy", device, std::to_string(id));
        // Listeners rescan only when the running state actually changed.
        if (wasRunning) {
            scanListeners();
        }
    }
    wake_.notify_all();
    if (pacer.joinable()) {
        pacer.join();
    }
    return kAudioHardwareNoError;
}

OSStatus SimulatedSystem::Impl::start(AudioObjectID device, AudioDeviceIOProcID id) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    auto found = state_.ioProcs.find(id);
    auto* target = deviceById(device);
    // Check order: the IOProc and device first, then an injected fault, then a broken device, then
    // a usable rate.
    if (found == state_.ioProcs.end() || found->second.device != device || target == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    if (auto fault = callFault("AudioDeviceStart")) {
        return *fault;
    }
    if (target->broken) {
        return kAudioHardwareBadDeviceError;
    }
    if (target->desc.sampleRate <= 0) {
        return kAudioHardwareIllegalOperationError;
    }
    auto& proc = found->second;
    // Starting a running IOProc succeeds without a second pacer.
    if (proc.running) {
        return kAudioHardwareNoError;
    }
    proc.running = true;
    // The new token tells this pacer apart from any earlier one for the same IOProc.
    ++proc.runToken;
    proc.pacer = std::thread(&Impl::pace, this, id, proc.runToken);
    record("device.start", device, std::to_string(id));
    scanListeners();
    return kAudioHardwareNoError;
}

OSStatus SimulatedSystem::Impl::stop(AudioObjectID device, AudioDeviceIOProcID id) {
    ensureLoaded();
    std::thread pacer;
    {
        std::lock_guard lock(mutex_);
        auto found = state_.ioProcs.find(id);
        if (found == state_.ioProcs.end() || found->second.device != device) {
            return kAudioHardwareIllegalOperationError;
        }
        // Stopping a stopped IOProc succeeds without a trace entry.
        if (!found->second.running) {
            return kAudioHardwareNoError;
        }
        pacer = halt(found->second);
        record("device.stop", device, std::to_string(id));
        scanListeners();
    }
    // The pacing thread only ever waits for the clock or this lock, never for
    // the IOProc's queue, so this join is short.
    wake_.notify_all();
    if (pacer.joinable()) {
        pacer.join();
    }
    return kAudioHardwareNoError;
}

bool SimulatedSystem::Impl::stalled(const Device& device, std::uint64_t now) {
    // Expired stalls are dropped first, so the list holds only stalls still in effect.
    std::erase_if(state_.stalls, [&](const Stall& stall) { return stall.until <= now; });
    for (const auto& stall : state_.stalls) {
        // A stall with an empty uid stalls every device; otherwise it matches the device's own uid
        // or any uid it lists as a sub-device, active or not.
        if (stall.uid.empty() || stall.uid == device.desc.uid ||
            std::find(device.subdeviceUids.begin(), device.subdeviceUids.end(), stall.uid) !=
                device.subdeviceUids.end()) {
            return true;
        }
    }
    return false;
}

void SimulatedSystem::Impl::renderStream(const Stream& stream, float* out, std::uint32_t frames, double rate,
                                         std::uint64_t firstFrame) {
    // A tap stream mixes the output of every other process that is playing and that the tap
    // selects.
    if (stream.tap != 0) {
        auto tap = state_.taps.find(stream.tap);
        if (tap == state_.taps.end()) {
            return;
        }
        const auto& description = tap->second.description;
        for (const auto& [id, process] : state_.processes) {
            if (process.self || !process.desc.runningOutput) {
                continue;
            }
            bool listed = std::find(description.processes.begin(), description.processes.end(), id) !=
                          description.processes.end();
            // An exclusive tap skips the listed processes; an inclusive one skips the unlisted
            // ones.
            if (listed == description.isExclusive) {
                continue;
            }
            for (std::uint32_t c = 0; c < stream.channels; ++c) {
                // Each process's mono output is added to every channel at the stream's interleave
                // stride.
                process.output.mix(out + c, frames, stream.channels, rate, firstFrame);
            }
        }
        return;
    }
    const Stream* source = &stream;
    // An aggregate's mirrored stream renders the sub-device stream it points at as it is now; a
    // removed sub-device or a missing stream leaves silence.
    if (stream.sourceDevice != 0) {
        auto* device = deviceById(stream.sourceDevice);
        if (device == nullptr || stream.sourceIndex >= device->inputStreams.size()) {
            return;
        }
        source = &state_.streams.at(device->inputStreams[stream.sourceIndex]);
    }
    const auto& signals = source->signals;
    for (std::uint32_t c = 0; c < stream.channels && !signals.empty(); ++c) {
        // One signal feeds every channel; otherwise channel c takes signal c and extra channels
        // stay silent, so two signals on four channels leave channels 2 and 3 silent.
        const Signal* signal = signals.size() == 1 ? &signals[0] : (c < signals.size() ? &signals[c] : nullptr);
        if (signal != nullptr) {
            signal->mix(out + c, frames, stream.channels, rate, firstFrame);
        }
    }
}

std::shared_ptr<SimulatedSystem::Impl::Cycle> SimulatedSystem::Impl::render(const Device& device,
                                                                            std::uint64_t firstFrame,
                                                                            std::uint32_t frames,
                                                                            std::uint64_t hostTime, std::uint64_t now) {
    auto cycle = std::make_shared<Cycle>();
    cycle->storage.reserve(device.inputStreams.size());
    for (auto streamId : device.inputStreams) {
        const auto& stream = state_.streams.at(streamId);
        // Buffers start zero-filled and the signals are added on top.
        auto& data = cycle->storage.emplace_back(std::size_t(frames) * stream.channels, 0.0f);
        renderStream(stream, data.data(), frames, device.desc.sampleRate, firstFrame);
        cycle->input.mBuffers.push_back(
            AudioBuffer{stream.channels, static_cast<std::uint32_t>(data.size() * sizeof(float)), data.data()});
    }
    const std::uint32_t flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    // inputTime marks the cycle's first frame at its host time; now and outputTime mark the frame
    // just past it at the wake-up time.
    cycle->inputTime = AudioTimeStamp{static_cast<double>(firstFrame), hostTime, 1.0, flags};
    cycle->now = AudioTimeStamp{static_cast<double>(firstFrame + frames), now, 1.0, flags};
    cycle->outputTime = cycle->now;
    return cycle;
}

void SimulatedSystem::Impl::pace(AudioDeviceIOProcID id, std::uint64_t token) {
    // The pacer holds the mutex throughout, except while waiting and while handing a cycle to the
    // queue.
    std::unique_lock lock(mutex_);
    // Re-resolves the IOProc on every wake; a halted, erased or restarted one (different token)
    // yields null and ends the thread.
    auto current = [&]() -> IOProc* {
        auto found = state_.ioProcs.find(id);
        if (found == state_.ioProcs.end() || !found->second.running || found->second.runToken != token) {
            return nullptr;
        }
        return &found->second;
    };
    auto* proc = current();
    auto* device = proc ? deviceById(proc->device) : nullptr;
    if (device == nullptr) {
        return;
    }
    const double rate = device->desc.sampleRate;
    const std::uint32_t frames = framesPerCycle(device->desc);
    // Cycle length in nanoseconds: 480 frames at 48000 Hz give 10,000,000 ns, which is 10 ms.
    const double period = frames * 1e9 / rate;
    // Started 2.5 s after the epoch at 48000 Hz, the first cycle begins at frame 120000.
    const std::uint64_t start = hostNow();
    // Sample positions count from the world's start, so signals continue
    // where the world is whenever a device (re)starts.
    const auto firstFrame = static_cast<std::uint64_t>(static_cast<double>(start - state_.epoch) * rate / 1e9);

    for (std::uint64_t cycleIndex = 0;; ++cycleIndex) {
        // Cycle k is due at the end of its period, start plus k + 1 periods.
        auto due = start + static_cast<std::uint64_t>(static_cast<double>(cycleIndex + 1) * period);
        auto before = hostNow();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(due > before ? due - before : 0);
        // Waits until due or until the IOProc is halted, releasing the mutex meanwhile.
        wake_.wait_until(lock, deadline, [&] { return current() == nullptr; });
        proc = current();
        device = proc ? deviceById(proc->device) : nullptr;
        if (device == nullptr) {
            return;
        }
        auto now = hostNow();
        if (now < due) {
            --cycleIndex;  // woken early by another IOProc's change
            continue;
        }
        // For example, 3.05 s after start with a 10 ms period, cycleIndex becomes 304 and the
        // loop's increment makes it 305, the cycle due next.
        if (now - due > 1'000'000'000) {
            // Far behind (a stopped debugger, an overloaded machine): skip
            // the cycles that were missed instead of delivering a burst.
            cycleIndex = static_cast<std::uint64_t>(static_cast<double>(now - start) / period) - 1;
            continue;
        }
        // Dropped cycles still advance cycleIndex, so frames keep counting with the clock and the
        // signal jumps ahead rather than resuming where it stopped.
        if (device->broken || stalled(*device, now) || asleep(now)) {
            continue;
        }
        // hostTime is the cycle's start, one period before it was due.
        auto hostTime = start + static_cast<std::uint64_t>(static_cast<double>(cycleIndex) * period);
        auto cycle = render(*device, firstFrame + cycleIndex * frames, frames, hostTime, now);
        // Queue and block are copied out because the IOProc may be erased once the lock is
        // released.
        auto* queue = proc->queue;
        auto block = proc->block;
        lock.unlock();
        // The cycle moves into the task, so its buffers live until the block has returned.
        queue->async([cycle = std::move(cycle), block = std::move(block)] {
            (*block)(&cycle->now, &cycle->input, &cycle->inputTime, &cycle->output, &cycle->outputTime);
        });
        lock.lock();
    }
}

}  // namespace platform::hal
