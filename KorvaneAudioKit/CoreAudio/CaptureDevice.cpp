/*
 * Creates and runs the private aggregate device one capture session records from. build() finds
 * the requested microphone by uid, creates a process tap of global audio minus this process when
 * system audio is wanted, joins them into an aggregate, then checks that every input stream
 * delivers 32-bit float and that a sample rate is known. Its DeviceLayout records which input
 * buffers belong to the mic and which to the tap. start() registers one IO block on the given
 * queue, stop() pauses it, and destroy() releases everything once; the destructor calls it too.
 */
#include "KorvaneAudioKit/CoreAudio/CaptureDevice.hpp"

#include <algorithm>

#include <unistd.h>
#include <uuid/uuid.h>

#include <nlohmann/json.hpp>

#include "KorvaneAudioKit/Capture/CaptureError.hpp"
#include "KorvaneAudioKit/CoreAudio/HAL.hpp"
#include "Platform/HAL/AudioHardware.hpp"
#include "Platform/Json/FloatFormat.hpp"

namespace korvane {

namespace hal = platform::hal;

namespace {

const char* const tapName = "Korvane system audio";
const char* const aggregateName = "Korvane capture";
const char* const aggregateUidPrefix = "com.omrek.korvane.capture.";

// Each build gets a fresh random upper-case uid suffix (36 characters plus the terminator), so
// every aggregate it creates is named with a new uid.
std::string newUuid() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    char text[37];
    uuid_unparse_upper(bytes, text);
    return text;
}

struct Microphone {
    AudioObjectID id = 0;
    std::optional<std::string> uid;
    std::optional<std::string> name;
};

// Linear scan of every system device; the first whose uid equals `uid` wins. A device whose uid
// cannot be read never matches. The returned uid and name are read again and may be empty.
std::optional<Microphone> findMicrophone(const std::string& uid) {
    auto devices = HAL::objects(hal::kAudioObjectSystemObject, HAL::address(hal::kAudioHardwarePropertyDevices));
    for (auto device : devices) {
        if (HAL::string(device, hal::kAudioDevicePropertyDeviceUID) == uid) {
            return Microphone{device, HAL::string(device, hal::kAudioDevicePropertyDeviceUID),
                              HAL::string(device, hal::kAudioObjectPropertyName)};
        }
    }
    return std::nullopt;
}

// A failed read or a short size counts as "not float". Only the format id, the float flag and the
// 32-bit width are checked; channel count and interleaving are not.
bool deliversFloat32(AudioObjectID stream) {
    auto where = HAL::address(hal::kAudioStreamPropertyVirtualFormat);
    hal::AudioStreamBasicDescription format;
    std::uint32_t size = sizeof format;
    if (hal::AudioObjectGetPropertyData(stream, &where, 0, nullptr, &size, &format) != 0 || size != sizeof format) {
        return false;
    }
    return format.mFormatID == hal::kAudioFormatLinearPCM &&
           (format.mFormatFlags & hal::kAudioFormatFlagIsFloat) != 0 && format.mBitsPerChannel == 32;
}

}  // namespace

CaptureDevice::CaptureDevice(DeviceLayout layout, std::optional<std::string> requested, AudioObjectID aggregate,
                             std::optional<AudioObjectID> tap)
    : layout_(std::move(layout)), requested_(std::move(requested)), aggregate_(aggregate), tap_(tap) {}

CaptureDevice::~CaptureDevice() { destroy(); }

std::unique_ptr<CaptureDevice> CaptureDevice::build(const std::optional<std::string>& input, bool systemAudio,
                                                    const Log& log) {
    std::optional<Microphone> microphone;
    if (input) {
        microphone = findMicrophone(*input);
        // A missing microphone is only logged here. build() still succeeds with the tap alone, and
        // throws below only if there is no tap either.
        if (!microphone) {
            log("input " + *input + " is not connected");
        }
    } else if (systemAudio) {
        log("no microphone to record, recording system audio only");
    }

    // Leave our own process out of the tap, so nothing we play comes back.
    std::vector<AudioObjectID> excluded;
    // If this process has no audio object, nothing is excluded and the tap also hears this
    // process's own output.
    if (auto self = HAL::processObject(static_cast<std::int32_t>(::getpid()))) {
        excluded.push_back(*self);
    }
    auto description = hal::CATapDescription::monoGlobalTapButExcludeProcesses(excluded);
    description.name = tapName;
    description.isPrivate = true;
    description.muteBehavior = hal::CATapMuteBehavior::unmuted;

    std::optional<AudioObjectID> tap;
    if (systemAudio) {
        AudioObjectID created = hal::kAudioObjectUnknown;
        auto status = hal::AudioHardwareCreateProcessTap(description, &created);
        if (status == 0) {
            tap = created;
        } else {
            log("could not create the system audio tap (" + std::to_string(status) + ")");
        }
    }
    // Nothing has been created yet when this throws, so there is nothing to release.
    if (!microphone && !tap) {
        throw CaptureError("there is no input device and no system audio tap");
    }

    nlohmann::json dictionary = {
        {"name", aggregateName},
        {"uid", aggregateUidPrefix + newUuid()},
        {"private", true},
        {"tapautostart", false},
    };
    // A microphone whose uid cannot be read cannot be named as a sub-device.
    if (microphone && microphone->uid) {
        // The microphone becomes the clock master. The tap entry below sets "drift" so it is
        // resampled against it.
        dictionary["master"] = *microphone->uid;
        dictionary["subdevices"] = nlohmann::json::array({{{"uid", *microphone->uid}}});
    }
    if (tap) {
        dictionary["taps"] = nlohmann::json::array({{{"uid", description.uuid}, {"drift", true}}});
    }

    AudioObjectID aggregate = hal::kAudioObjectUnknown;
    auto status = hal::AudioHardwareCreateAggregateDevice(dictionary, &aggregate);
    if (status != 0) {
        // The tap already exists, so it is destroyed before throwing; otherwise it would outlive
        // the failed build.
        if (tap) {
            hal::AudioHardwareDestroyProcessTap(*tap);
        }
        throw CaptureError("creating the aggregate device failed with " + std::to_string(status));
    }

    // The mic's streams count only if the aggregate actually made it an active sub-device.
    // Otherwise micStreams stays 0 and every aggregate stream is given to the tap.
    std::uint32_t micStreams = 0;
    if (microphone) {
        auto active = HAL::objects(aggregate, HAL::address(hal::kAudioAggregateDevicePropertyActiveSubDeviceList));
        if (std::find(active.begin(), active.end(), microphone->id) != active.end()) {
            micStreams = HAL::count(microphone->id,
                                    HAL::address(hal::kAudioDevicePropertyStreams, hal::kAudioObjectPropertyScopeInput),
                                    sizeof(AudioObjectID));
        }
    }
    auto streams =
        HAL::objects(aggregate, HAL::address(hal::kAudioDevicePropertyStreams, hal::kAudioObjectPropertyScopeInput));
    // The layout assumes the mic's streams come first, then the tap's. With 1 mic stream and a
    // tap, total is 2: micBuffers is [0,1) and systemBuffers is [1,2). With the mic inactive it is
    // [0,2) for the tap alone.
    std::size_t total = streams.size();
    double sampleRate = 0;
    {
        auto where = HAL::address(hal::kAudioDevicePropertyNominalSampleRate);
        std::uint32_t size = sizeof sampleRate;
        // A failed read leaves 0, which the check below turns into an error.
        if (hal::AudioObjectGetPropertyData(aggregate, &where, 0, nullptr, &size, &sampleRate) != 0) {
            sampleRate = 0;
        }
    }

    DeviceLayout layout;
    layout.sampleRate = sampleRate;
    if (micStreams > 0) {
        layout.micBuffers = BufferRange{0, micStreams};
    }
    if (tap && micStreams < total) {
        layout.systemBuffers = BufferRange{micStreams, total};
    }
    if (microphone) {
        layout.inputName = microphone->name;
        // inputName is kept even when the mic contributes no streams, but inputUID only when it
        // does.
        if (micStreams > 0) {
            layout.inputUID = microphone->uid;
        }
    }
    // The device object exists before the checks below so that destroy() can release both the
    // aggregate and the tap on failure.
    std::unique_ptr<CaptureDevice> device(new CaptureDevice(layout, input, aggregate, tap));

    for (auto stream : streams) {
        if (!deliversFloat32(stream)) {
            device->destroy();
            throw CaptureError("the aggregate device does not deliver 32-bit float samples");
        }
    }
    if (!(sampleRate > 0)) {
        device->destroy();
        throw CaptureError("the aggregate device reports no sample rate");
    }

    auto range = [](const std::optional<BufferRange>& r) { return r ? r->description() : std::string("-"); };
    log("capture device: " + (microphone ? microphone->name.value_or("no input") : std::string("no input")) + " " +
        range(layout.micBuffers) + ", tap " + range(layout.systemBuffers) + ", " + std::to_string(total) +
        " streams at " + platform::formatDouble(sampleRate) + " Hz");
    return device;
}

void CaptureDevice::start(platform::DispatchQueue& queue, Callback callback) {
    // The IO block is created only once. A later start() reuses it, and the callback passed on
    // that call is dropped.
    if (!proc_) {
        hal::AudioDeviceIOProcID proc = 0;
        auto status = hal::AudioDeviceCreateIOProcIDWithBlock(
            &proc, aggregate_, &queue,
            [callback = std::move(callback)](const hal::AudioTimeStamp*, const hal::AudioBufferList* input,
                                             const hal::AudioTimeStamp* inputTime, hal::AudioBufferList*,
                                             const hal::AudioTimeStamp*) {
                // Cycles without input buffers or an input time are skipped, so the callback
                // always gets both.
                if (input != nullptr && inputTime != nullptr) {
                    callback(*input, *inputTime);
                }
            });
        if (status != 0 || proc == 0) {
            throw CaptureError("creating the IOProc failed with " + std::to_string(status));
        }
        proc_ = proc;
    }
    auto status = hal::AudioDeviceStart(aggregate_, *proc_);
    // If starting fails, the IO block stays registered and running_ stays false; destroy() still
    // removes it.
    if (status != 0) {
        throw CaptureError("starting the aggregate device failed with " + std::to_string(status));
    }
    running_ = true;
}

void CaptureDevice::stop() {
    // Stops only a running device, so repeated calls and a stop before start do nothing. The
    // platform status is ignored.
    if (running_ && proc_) {
        hal::AudioDeviceStop(aggregate_, *proc_);
        running_ = false;
    }
}

void CaptureDevice::destroy() {
    if (destroyed_) {
        return;
    }
    // The flag is set first, so the destructor's later call returns at once. The aggregate, which
    // lists the tap, is destroyed before the tap.
    destroyed_ = true;
    stop();
    if (proc_) {
        hal::AudioDeviceDestroyIOProcID(aggregate_, *proc_);
        proc_.reset();
    }
    hal::AudioHardwareDestroyAggregateDevice(aggregate_);
    if (tap_) {
        hal::AudioHardwareDestroyProcessTap(*tap_);
    }
}

}  // namespace korvane
