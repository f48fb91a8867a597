// Properties of the simulated audio objects, their injected faults, and
// property listeners.
#include <algorithm>
#include <cstring>

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/HAL/SimulatedSystemImpl.hpp"

namespace platform::hal {

namespace {

template <class T>
std::string bytesOf(const T& value) {
    // Copies the value's raw object representation, byte for byte.
    return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

std::string idsBytes(const std::vector<AudioObjectID>& ids) {
    // The ids are contiguous, so three ids give twelve bytes, four bytes each.
    return std::string(reinterpret_cast<const char*>(ids.data()), ids.size() * sizeof(AudioObjectID));
}

std::string scopeName(AudioObjectPropertyScope scope) { return fourCharText(scope); }

// A property value as listeners compare it from scan to scan: "s", the text
// and "+" (or "-" for none), or "b" and the bytes. Appended piece by piece
// (gcc 12 reads `"s" + text` as an overlapping copy, a false -Wrestrict).
template <class PropertyValue>
std::string snapshot(const PropertyValue& value) {
    // A name "Mic" gives "sMic+", and an absent string gives "s-". A present string is therefore
    // never equal to an absent one.
    std::string text(value.text ? "s" : "b");
    if (value.text) {
        text.append(value.string.value_or("")).append(value.string ? "+" : "-");
    } else {
        text.append(value.bytes);
    }
    return text;
}

}  // namespace

// ---- properties ----

std::optional<OSStatus> SimulatedSystem::Impl::injectedFault(AudioObjectID object,
                                                             const AudioObjectPropertyAddress& address) {
    // With no property faults configured, no names are built.
    if (state_.faults.properties.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    AudioObjectID owner = object;
    // A stream is matched through its owning device, so a fault aimed at a device uid also hits
    // that device's streams.
    if (auto stream = state_.streams.find(object); stream != state_.streams.end()) {
        owner = stream->second.device;
    }
    // An object can be matched by "system", by its device uid (plus "aggregate" for aggregates),
    // by "pid:" and its pid, or by "tap". A process with pid 42 matches a fault whose object is
    // "pid:42".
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
    // The first fault in list order wins. It must match the selector and one of the names, and its
    // scope either matches or is unset, which acts as a wildcard.
    for (const auto& fault : state_.faults.properties) {
        if (fault.selector == address.mSelector && (!fault.scope || *fault.scope == address.mScope) &&
            std::find(names.begin(), names.end(), fault.object) != names.end()) {
            return fault.status;
        }
    }
    return std::nullopt;
}

// Any configured entry counts for a caller that tests the optional, even one whose status is zero.
std::optional<OSStatus> SimulatedSystem::Impl::callFault(const std::string& call) {
    auto found = state_.faults.calls.find(call);
    if (found == state_.faults.calls.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Central lookup for the size, data and string getters and for listener scans, run with the mutex
// held. An injected fault comes first, then dispatch by object kind. An unknown id gives
// kAudioHardwareBadObjectError, and a known object with an unsupported selector gives
// kAudioHardwareUnknownPropertyError.
SimulatedSystem::Impl::PropertyValue SimulatedSystem::Impl::read(AudioObjectID object,
                                                                 const AudioObjectPropertyAddress& address,
                                                                 std::span<const std::byte> qualifier) {
    PropertyValue value;
    // Each helper fills value and returns a copy, so every branch yields exactly one kind of
    // value: scalar, id array, text or failure.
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
            // A default uid that names no existing device gives kAudioObjectUnknown rather than an
            // error.
            auto* device = uid ? deviceByUid(*uid) : nullptr;
            return scalar(device ? device->id : kAudioObjectUnknown);
        }
        if (selector == kAudioHardwarePropertyProcessObjectList) {
            return ids(state_.processOrder);
        }
        if (selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
            // The qualifier must be exactly one int32 pid; an eight-byte qualifier fails with the
            // bad-size error.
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
            // With no configured buffer size, one hundredth of a second of frames is used, and at
            // least 1. So 48000 Hz gives 480 frames, 44100 Hz gives 441, and a rate below 100 Hz
            // gives 1.
            auto frames = desc.bufferFrames != 0 ? desc.bufferFrames
                                                 : std::max<std::uint32_t>(1, std::uint32_t(desc.sampleRate / 100));
            return scalar(frames);
        }
        if (selector == kAudioDevicePropertyDeviceIsRunningSomewhere) {
            return scalar(std::uint32_t(runningSomewhere(*device) ? 1 : 0));
        }
        if (selector == kAudioDevicePropertyStreams) {
            std::vector<AudioObjectID> list;
            // Any scope other than input or output lists input streams, then output streams. Input
            // scope lists only input streams, and output scope only output streams.
            if (address.mScope != kAudioObjectPropertyScopeOutput) {
                list = device->inputStreams;
            }
            if (address.mScope != kAudioObjectPropertyScopeInput) {
                list.insert(list.end(), device->outputStreams.begin(), device->outputStreams.end());
            }
            return ids(list);
        }
        // On a device that is not an aggregate, this selector falls through to the
        // unknown-property error.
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
            // A stream whose device is gone reports a sample rate of 0.
            format.mSampleRate = device ? device->desc.sampleRate : 0;
            format.mFormatID = stream.format.formatID;
            // Bits are rounded up to whole bytes: 24 bits give 3 bytes, and with 2 channels 6
            // bytes per frame and per packet.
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
            // The self process counts as running input only while it has a running IO proc on an
            // input device. It never reports running output.
            bool running = process.self ? !processDevices(process, true).empty() : process.desc.runningInput;
            return scalar(std::uint32_t(running ? 1 : 0));
        }
        if (selector == kAudioProcessPropertyIsRunningOutput) {
            return scalar(std::uint32_t(!process.self && process.desc.runningOutput ? 1 : 0));
        }
        if (selector == kAudioProcessPropertyDevices) {
            std::vector<AudioObjectID> list;
            // Input devices come first. Output devices already listed are not added again, so each
            // device appears once.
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
    // No kind of object matched the id.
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
    // A null out is allowed only when the size asked for is zero.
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
    // Arrays are cut to the whole ids that fit: ioSize 10 for four ids copies 8 bytes (two ids)
    // and sets ioSize to 8. A scalar needs its full size, or the call fails and ioSize is left
    // unchanged.
    if (value.array) {
        size = std::min<std::size_t>(size, *ioSize / sizeof(AudioObjectID) * sizeof(AudioObjectID));
    } else if (*ioSize < size) {
        return kAudioHardwareBadPropertySizeError;
    }
    // The copy is skipped at size zero, so a null out with ioSize 0 is never written.
    if (size != 0) {
        std::memcpy(out, value.bytes.data(), size);
    }
    *ioSize = static_cast<std::uint32_t>(size);
    return kAudioHardwareNoError;
}

// Serves text properties only. No qualifier is passed, so pid translation always fails here with
// the bad-size error.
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
    // An absent string is returned as nullopt with success.
    return kAudioHardwareNoError;
}

// ---- listeners ----

OSStatus SimulatedSystem::Impl::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            DispatchQueue* queue, AudioObjectPropertyListenerBlock block) {
    // Both the block handle and the block it holds must be non-empty.
    if (queue == nullptr || !block || !*block) {
        return kAudio_ParamError;
    }
    ensureLoaded();
    std::lock_guard lock(mutex_);
    // A listener is accepted on any existing object, even when the property cannot be read now;
    // only an unknown object is refused. A readable value becomes the baseline, so the first scan
    // does not fire.
    auto value = read(object, address, {});
    if (value.status == kAudioHardwareBadObjectError) {
        return value.status;
    }
    Listener listener{object, address, queue, std::move(block), {}, false};
    if (value.status == kAudioHardwareNoError) {
        listener.last = snapshot(value);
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
    // All four must match: object, address, queue and block. Only the first match is removed, so a
    // listener added twice needs two removals.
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

// Re-reads each listener's property with the mutex held and fires when the snapshot changes. A
// failed read is skipped and the old baseline kept. A listener with no baseline yet gets one
// silently on its first good read.
void SimulatedSystem::Impl::scanListeners() {
    for (auto& listener : state_.listeners) {
        auto value = read(listener.object, listener.address, {});
        if (value.status != kAudioHardwareNoError) {
            continue;
        }
        std::string now = snapshot(value);
        if (listener.known && now == listener.last) {
            continue;
        }
        bool fire = listener.known;
        listener.last = std::move(now);
        listener.known = true;
        if (fire) {
            // The block and address are copied into the closure, so the call still runs if the
            // listener is removed before the queue gets to it. It is always called with a single
            // address.
            listener.queue->async([block = listener.block, address = listener.address] { (*block)(1, &address); });
        }
    }
}

}  // namespace platform::hal
