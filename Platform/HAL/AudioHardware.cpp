/*
 * Forwards the audio hardware calls to the simulated system behind sim(), adapting their C-style
 * arguments on the way. Property calls refuse a null address with kAudio_ParamError before
 * reaching the simulator, and qualifiers travel as byte spans over the caller's memory. Tap,
 * aggregate device and IOProc calls pass their arguments through unchanged. The host clock already
 * counts nanoseconds, so its conversions return their input.
 */
#include "Platform/HAL/AudioHardware.hpp"

#include "Platform/HAL/SimulatedSystemImpl.hpp"

namespace platform::hal {

namespace {

// A null qualifier gives an empty span whatever size is claimed; otherwise the pointer must cover
// qualifierSize bytes, which the span views without copying.
std::span<const std::byte> qualifierBytes(std::uint32_t size, const void* qualifier) {
    return qualifier == nullptr ? std::span<const std::byte>()
                                : std::span<const std::byte>(static_cast<const std::byte*>(qualifier), size);
}

}  // namespace

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifierSize, const void* qualifier,
                                        std::uint32_t* outDataSize) {
    if (address == nullptr) {
        return kAudio_ParamError;
    }
    // The span points into the caller's buffer, so it is valid only for the length of this call.
    return sim().getPropertyDataSize(object, *address, qualifierBytes(qualifierSize, qualifier), outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                                    void* outData) {
    if (address == nullptr) {
        return kAudio_ParamError;
    }
    return sim().getPropertyData(object, *address, qualifierBytes(qualifierSize, qualifier), ioDataSize, outData);
}

OSStatus AudioObjectGetPropertyString(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      std::optional<std::string>* outValue) {
    if (address == nullptr) {
        return kAudio_ParamError;
    }
    return sim().getPropertyString(object, *address, outValue);
}

AudioObjectPropertyListenerBlock makePropertyListenerBlock(AudioObjectPropertyListenerFunction function) {
    // Each call allocates a new shared function object, so two blocks made from the same function
    // are distinct; keep the returned block to remove its registration later.
    return std::make_shared<const AudioObjectPropertyListenerFunction>(std::move(function));
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             DispatchQueue* queue, AudioObjectPropertyListenerBlock block) {
    if (address == nullptr) {
        return kAudio_ParamError;
    }
    // The block is moved in, so the registration shares the function object with any copy the
    // caller keeps.
    return sim().addListener(object, *address, queue, std::move(block));
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                DispatchQueue* queue, const AudioObjectPropertyListenerBlock& block) {
    if (address == nullptr) {
        return kAudio_ParamError;
    }
    return sim().removeListener(object, *address, queue, block);
}

// No argument checks here: description and out-pointer go to the simulator as they are.
OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID* outTapID) {
    return sim().createTap(description, outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) { return sim().destroyTap(tap); }

OSStatus AudioHardwareCreateAggregateDevice(const nlohmann::json& description, AudioObjectID* outDeviceID) {
    return sim().createAggregate(description, outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device) { return sim().destroyAggregate(device); }

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device,
                                            DispatchQueue* queue, AudioDeviceIOBlock block) {
    return sim().createIOProc(outIOProcID, device, queue, std::move(block));
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProc) {
    return sim().destroyIOProc(device, ioProc);
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID ioProc) { return sim().start(device, ioProc); }

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID ioProc) { return sim().stop(device, ioProc); }

std::uint64_t AudioGetCurrentHostTime() { return SimulatedSystem::Impl::hostNow(); }

// Host ticks are nanoseconds, so both conversions are the identity: 1500 ticks is 1500 ns.
std::uint64_t AudioConvertHostTimeToNanos(std::uint64_t hostTime) { return hostTime; }

std::uint64_t AudioConvertNanosToHostTime(std::uint64_t nanos) { return nanos; }

}  // namespace platform::hal
