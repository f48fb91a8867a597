// Processes of the simulated system (what they play and on which devices)
// and the privacy permissions it grants.
#include <algorithm>

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/HAL/SimulatedSystemImpl.hpp"

namespace platform::hal {

// Works on the state passed in rather than on state_, and takes no lock. processOrder keeps
// creation order for listing, and the map gives lookup by id.
void SimulatedSystem::Impl::addProcess(State& state, const ProcessDescription& desc, bool self) {
    Process process;
    process.id = state.nextId++;
    process.desc = desc;
    process.output = Signal(desc.output);
    process.self = self;
    state.processOrder.push_back(process.id);
    state.processes.emplace(process.id, std::move(process));
}

// Linear search by pid: the first match is returned, or nullptr when no process has that pid.
// Callers hold the mutex.
SimulatedSystem::Impl::Process* SimulatedSystem::Impl::processByPid(std::int32_t pid) {
    for (auto& [id, process] : state_.processes) {
        if (process.desc.pid == pid) {
            return &process;
        }
    }
    return nullptr;
}

// For the process marked self, devices come from running IO procs. It reports only input devices,
// each once, and its output list is always empty. For other processes, devices come from the
// description: nothing unless the process runs in that direction, otherwise the listed uids or the
// default device.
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
        // An explicitly listed empty list stays empty. The default is used only when no list is
        // given at all.
        uids = *listed;
    } else if (const auto& fallback = input ? state_.defaultInput : state_.defaultOutput) {
        uids.push_back(*fallback);
    }
    for (const auto& uid : uids) {
        // A uid that names no device is skipped, so the result can be shorter than the list.
        if (auto* device = deviceByUid(uid)) {
            ids.push_back(device->id);
        }
    }
    return ids;
}

std::optional<ProcessDescription> SimulatedSystem::Impl::process(std::int32_t pid) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    auto* process = processByPid(pid);
    return process ? std::optional(process->desc) : std::nullopt;
}

// Returns descriptions in creation order and leaves out the self process.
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

AuthorizationStatus SimulatedSystem::Impl::microphoneAuthorization() {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    return state_.permissions.microphone;
}

// Once the permission is decided, the completion is still called asynchronously on the prompts
// queue, never from inside this call. While undecided, the prompt is recorded, and with no
// scripted answer the completion is never called.
void SimulatedSystem::Impl::requestMicrophoneAccess(std::function<void(bool)> completion) {
    ensureLoaded();
    std::unique_lock lock(mutex_);
    // The prompts queue is created on the first request and reused afterwards.
    if (!prompts_) {
        prompts_ = std::make_unique<DispatchQueue>("com.omrek.korvane.sim.prompts");
    }
    // Both branches hand the same completion to a queued closure through this shared pointer,
    // rather than copying the function.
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
    // Seconds become nanoseconds: an answer after 0.25 seconds is queued with a delay of
    // 250,000,000 ns.
    auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(state_.permissions.microphoneAnswerAfter * 1e9));
    prompts_->asyncAfter(delay, [this, shared, epoch, status = *answer] {
        bool granted;
        {
            std::lock_guard lock(mutex_);
            // A prompt of a world that has been replaced goes unanswered.
            if (state_.epoch != epoch) {
                return;
            }
            // Only the first answer is stored. If the status was settled in the meantime, that
            // status is kept and reported instead.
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

// Only records the request; nothing is opened.
void SimulatedSystem::Impl::openURL(std::string_view url) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    record("workspace.open", 0, std::string(url));
}

}  // namespace platform::hal
