#pragma once

// The audio hardware calls of the simulated audio system: property reads and
// listeners, process taps, private aggregate devices and IOProcs. Every call
// goes to SimulatedSystem::shared(), which loads its world on first use
// (KORVANE_SIM_WORLD, or the default world).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Platform/HAL/CATapDescription.hpp"
#include "Platform/HAL/CoreAudioTypes.hpp"

namespace platform {
class DispatchQueue;
}

namespace platform::hal {

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* outDataSize);

// Reads a property into `outData`. Scalars need a buffer of at least their
// size (else kAudioHardwareBadPropertySizeError); arrays copy as many whole
// elements as fit. `ioDataSize` becomes the number of bytes written.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                                    void* outData);

// Text properties (uids, names, bundle ids). Their data size is that of a
// string reference (8 bytes); the text itself is read here. `outValue` is
// left empty when the object has no text for the property.
OSStatus AudioObjectGetPropertyString(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                      std::optional<std::string>* outValue);

using AudioObjectPropertyListenerFunction =
    std::function<void(std::uint32_t numberAddresses, const AudioObjectPropertyAddress* addresses)>;
// A listener block has identity: the same block value removes the
// registration it made.
using AudioObjectPropertyListenerBlock = std::shared_ptr<const AudioObjectPropertyListenerFunction>;

AudioObjectPropertyListenerBlock makePropertyListenerBlock(AudioObjectPropertyListenerFunction function);

// The block runs asynchronously on `queue` whenever the property's value
// changes. The queue must outlive the registration.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             DispatchQueue* queue, AudioObjectPropertyListenerBlock block);
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                DispatchQueue* queue, const AudioObjectPropertyListenerBlock& block);

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap);

// The description is a dictionary with the keys "name", "uid" (required,
// unique among devices), "private", "tapautostart", "master" (the clock
// device's uid), "subdevices" (array of {"uid"}) and "taps" (array of
// {"uid": tap description uuid, "drift"}).
OSStatus AudioHardwareCreateAggregateDevice(const nlohmann::json& description, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID device);

using AudioDeviceIOProcID = std::uint64_t;
using AudioDeviceIOBlock =
    std::function<void(const AudioTimeStamp* now, const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                       AudioBufferList* outputData, const AudioTimeStamp* outputTime)>;

// Registers `block` to run on `queue` once per device cycle while the device
// runs for it. The queue must outlive the IOProc's running time: stop the
// device before the queue goes away.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device,
                                            DispatchQueue* queue, AudioDeviceIOBlock block);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProc);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID ioProc);
// Never waits for the IOProc's queue; a cycle already handed to the queue may
// still run after it returns.
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID ioProc);

// The audio host clock: monotonic nanoseconds.
std::uint64_t AudioGetCurrentHostTime();
std::uint64_t AudioConvertHostTimeToNanos(std::uint64_t hostTime);
std::uint64_t AudioConvertNanosToHostTime(std::uint64_t nanos);

}  // namespace platform::hal
