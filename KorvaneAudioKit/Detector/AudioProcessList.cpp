#include "KorvaneAudioKit/Detector/AudioProcessList.hpp"

#include "KorvaneAudioKit/CoreAudio/HAL.hpp"
#include "KorvaneAudioKit/Detector/OwnerRules.hpp"
#include "Platform/HAL/AudioHardware.hpp"
#include "Platform/HAL/ProcessInfo.hpp"
#include "Platform/HAL/RunningApplications.hpp"

#include <algorithm>
#include <array>

namespace korvane {

namespace hal = platform::hal;

namespace {

std::vector<AudioObjectID> objects(AudioObjectID object, AudioObjectPropertySelector selector) {
    return HAL::objects(object, HAL::address(selector));
}

// Unlike HAL::string, an empty text counts as none.
std::optional<std::string> string(AudioObjectID object, AudioObjectPropertySelector selector) {
    auto text = HAL::string(object, selector);
    if (text && text->empty()) {
        return std::nullopt;
    }
    return text;
}

template <class T>
std::optional<T> scalar(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    T value{};
    std::uint32_t size = sizeof value;
    if (hal::AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != 0) {
        return std::nullopt;
    }
    return value;
}

bool flag(AudioObjectID object, AudioObjectPropertySelector selector) {
    return scalar<std::uint32_t>(object, HAL::address(selector)).value_or(0) != 0;
}

// An input device worth listing: it has input streams, is no aggregate, is
// not hidden and has a uid and a name.
bool listable(AudioObjectID device) {
    auto streams = HAL::address(hal::kAudioDevicePropertyStreams, hal::kAudioObjectPropertyScopeInput);
    if (HAL::count(device, streams, sizeof(AudioObjectID)) < 1) {
        return false;
    }
    if (auto transport = scalar<std::uint32_t>(device, HAL::address(hal::kAudioDevicePropertyTransportType))) {
        if (*transport == hal::kAudioDeviceTransportTypeAggregate ||
            *transport == hal::kAudioDeviceTransportTypeAutoAggregate) {
            return false;
        }
    }
    if (flag(device, hal::kAudioDevicePropertyIsHidden)) {
        return false;
    }
    return string(device, hal::kAudioDevicePropertyDeviceUID) && string(device, hal::kAudioObjectPropertyName);
}

std::vector<std::string> inputsOf(AudioObjectID process) {
    std::vector<std::string> inputIds;
    auto inputScope = HAL::address(hal::kAudioProcessPropertyDevices, hal::kAudioObjectPropertyScopeInput);
    for (auto device : HAL::objects(process, inputScope)) {
        if (!listable(device)) {
            continue;
        }
        if (auto uid = string(device, hal::kAudioDevicePropertyDeviceUID)) {
            inputIds.push_back(*uid);
        }
    }
    std::vector<std::string> outputIds;
    auto outputScope = HAL::address(hal::kAudioProcessPropertyDevices, hal::kAudioObjectPropertyScopeOutput);
    for (auto device : HAL::objects(process, outputScope)) {
        if (auto uid = string(device, hal::kAudioDevicePropertyDeviceUID)) {
            outputIds.push_back(*uid);
        }
    }
    return recordedInputs(inputIds, outputIds);
}

std::optional<std::string> responsibleBundleId(std::int32_t pid) {
    auto responsible = responsibleFor(pid);
    if (!responsible || *responsible < 1 || *responsible == pid) {
        return std::nullopt;
    }
    auto app = hal::runningApplication(*responsible);
    return app ? app->bundleIdentifier : std::nullopt;
}

// Invalid UTF-8 sequences become U+FFFD, as a lossy decoding would.
std::string validUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        }
        if (ok && length > 1) {
            // Overlong forms, surrogates and values past U+10FFFF are invalid.
            std::uint32_t cp = c & (0xFF >> (length + 1));
            for (std::size_t k = 1; k < length; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            }
            static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= minimum[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> recordedInputs(const std::vector<std::string>& inputScope,
                                        const std::vector<std::string>& outputScope) {
    std::vector<std::string> kept;
    for (const auto& id : inputScope) {
        if (std::find(outputScope.begin(), outputScope.end(), id) == outputScope.end()) {
            kept.push_back(id);
        }
    }
    return kept.empty() ? inputScope : kept;
}

std::optional<std::string> executableName(std::int32_t pid) {
    std::array<char, 1024> buffer{};
    if (hal::proc_name(pid, buffer.data(), static_cast<std::uint32_t>(buffer.size())) <= 0) {
        return std::nullopt;
    }
    return validUtf8(std::string_view(buffer.data()));
}

bool hasResponsibleLookup() {
    return hal::lookupDefaultSymbol("responsibility_get_pid_responsible_for_pid") != nullptr;
}

std::optional<std::int32_t> responsibleFor(std::int32_t pid) {
    // Looked up on every call rather than once per process: the simulated
    // system can be replaced under a running test, and the lookup is cheap.
    auto* symbol = hal::lookupDefaultSymbol("responsibility_get_pid_responsible_for_pid");
    if (symbol == nullptr) {
        return std::nullopt;
    }
    return reinterpret_cast<hal::ResponsibleForFunction>(symbol)(pid);
}

std::vector<AudioProcess> readAudioProcesses() {
    std::vector<AudioProcess> list;
    for (auto object : objects(hal::kAudioObjectSystemObject, hal::kAudioHardwarePropertyProcessObjectList)) {
        bool input = flag(object, hal::kAudioProcessPropertyIsRunningInput);
        bool output = flag(object, hal::kAudioProcessPropertyIsRunningOutput);
        if (!input && !output) {
            continue;
        }
        auto pid = scalar<std::int32_t>(object, HAL::address(hal::kAudioProcessPropertyPID));
        if (!pid) {
            continue;
        }
        AudioProcess process;
        process.pid = *pid;
        process.bundleId = string(object, hal::kAudioProcessPropertyBundleID);
        process.input = input;
        process.output = output;
        if (input) {
            process.inputs = inputsOf(object);
        }
        ProcessIdentity identity{process.bundleId, executableName(*pid), responsibleBundleId(*pid)};
        process.app = owningApp(identity);
        list.push_back(std::move(process));
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const AudioProcess& a, const AudioProcess& b) { return a.pid < b.pid; });
    return list;
}

}  // namespace korvane
