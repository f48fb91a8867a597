// World events of the simulated system: applied at once, or on their
// schedule by the world thread.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Platform/HAL/SimulatedSystemImpl.hpp"

namespace platform::hal {

namespace {

// Device transport, hidden state and uid, as the capture code filters them.
bool listedInput(const DeviceDescription& desc) {
    // Rejects hidden devices, devices without input streams and both kinds of aggregate transport.
    // RemoveDevice below uses this same test to pick a new default input.
    return !desc.hidden && !desc.input.empty() && desc.transportType != kAudioDeviceTransportTypeAggregate &&
           desc.transportType != kAudioDeviceTransportTypeAutoAggregate;
}

}  // namespace

// Ends the world thread, then closes both descriptors. With no thread running it only closes
// whichever descriptor is still open, and a second call finds both at -1 and does nothing.
void SimulatedSystem::Impl::stopWorld() {
    if (worldThread_.joinable()) {
        // Writing 1 to the wake eventfd makes it readable, which runWorld's poll takes as the
        // request to return; the join then waits for that.
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(worldWake_, &one, sizeof one);
        worldThread_.join();
    }
    // The descriptors are closed only after the join, so the thread never polls or reads a closed
    // descriptor.
    if (worldWake_ >= 0) {
        ::close(worldWake_);
        worldWake_ = -1;
    }
    if (worldPipe_ >= 0) {
        ::close(worldPipe_);
        worldPipe_ = -1;
    }
}

// Runs on the world thread until woken. It applies scripted events when their time comes and,
// between them, waits on the wake descriptor and the optional control pipe, applying each JSON
// line read from the pipe. A failed event or line is reported through complain and the loop goes
// on; only a failed poll or the wake ends it.
void SimulatedSystem::Impl::runWorld(std::vector<TimedEvent> events, int pipe, int wake, std::uint64_t epoch) {
    // A stable sort keeps events with the same "at" in file order.
    std::stable_sort(events.begin(), events.end(),
                     [](const TimedEvent& a, const TimedEvent& b) { return a.at < b.at; });
    std::size_t next = 0;
    std::string pending;
    constexpr std::size_t maxLine = 1 << 20;
    for (;;) {
        int timeout = -1;
        if (next < events.size()) {
            // Event times are seconds after epoch, scaled to nanoseconds: at 1.5 gives epoch +
            // 1,500,000,000.
            auto due = epoch + static_cast<std::uint64_t>(events[next].at * 1e9);
            auto now = hostNow();
            // Every overdue event is applied here in turn without polling, because the continue
            // re-checks the next event at once.
            if (now >= due) {
                try {
                    apply(events[next].event);
                } catch (const WorldError& error) {
                    // A failed scripted event is reported and skipped; next still advances, so the
                    // event is never retried.
                    complain("scripted event " + eventTypeName(events[next].event) + " failed: " + error.what());
                }
                ++next;
                continue;
            }
            // Milliseconds until the next event, rounded up so poll never wakes before the event
            // is due, and capped at 60 s. For example, 1,500,001 ns left gives 2 ms, and 10
            // minutes left gives 60000.
            timeout = static_cast<int>(std::min<std::uint64_t>((due - now + 999999) / 1000000, 60000));
        }
        pollfd fds[2] = {{wake, POLLIN, 0}, {pipe, POLLIN, 0}};
        // The pipe is polled only when one is open. With no event left the timeout stays -1, and
        // poll waits for the wake or for a line.
        int ready = ::poll(fds, pipe >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) {
            complain(std::string("waiting for events failed: ") + std::strerror(errno));
            return;
        }
        // Any event on the wake descriptor, readiness or an error flag, ends the thread.
        if (fds[0].revents != 0) {
            return;
        }
        if (pipe >= 0 && (fds[1].revents & POLLIN)) {
            char buffer[4096];
            ssize_t got;
            // Drains whatever the pipe holds into pending; the loop stops when read returns 0 or
            // fails.
            while ((got = ::read(pipe, buffer, sizeof buffer)) > 0) {
                pending.append(buffer, static_cast<std::size_t>(got));
            }
            std::size_t newline;
            // Only complete lines are applied; a partial line stays in pending until its newline
            // arrives with a later read.
            while ((newline = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                // Lines made only of spaces, tabs or carriage returns are skipped without a
                // complaint.
                if (line.find_first_not_of(" \t\r") == std::string::npos) {
                    continue;
                }
                try {
                    applyJson(line);
                } catch (const WorldError& error) {
                    // A bad line is reported and dropped; the lines after it are still applied.
                    complain(std::string("control line ignored: ") + error.what());
                }
            }
            // This runs after the complete lines are taken out, so pending holds one unfinished
            // line. Past 1,048,576 bytes that line is discarded, and the rest of it, when its
            // newline comes, is read as a line of its own.
            if (pending.size() > maxLine) {
                complain("control line longer than 1 MiB ignored");
                pending.clear();
            }
        }
    }
}

// Parses one control line, resolving relative paths against base_, and applies it; a WorldError
// from either step reaches the caller.
void SimulatedSystem::Impl::applyJson(std::string_view line) { apply(parseWorldEvent(line, base_)); }

// Applies one event to the shared state under mutex_. The event is recorded in the trace,
// dispatched by type to Applier, and the listeners are scanned afterwards.
void SimulatedSystem::Impl::apply(const WorldEvent& worldEvent) {
    ensureLoaded();
    // Signal files load before the lock is taken.
    std::optional<Signal> processOutput;
    std::vector<Signal> newSignals;
    // Only process and signal events carry signal descriptions, so only those build Signal objects
    // here. AddProcess and UpdateProcess below rely on processOutput having been set by this step.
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
    // Holds the handlers for each event type, which run with the lock held and share now and the
    // signals prepared above.
    struct Applier {
        Impl& self;
        std::uint64_t now;
        std::optional<Signal>& processOutput;
        std::vector<Signal>& newSignals;

        void operator()(const event::AddDevice& e) {
            // Keeps uids unique: adding a second device with a known uid fails before anything
            // changes.
            if (self.deviceByUid(e.device.uid) != nullptr) {
                throw WorldError("a device with uid \"" + e.device.uid + "\" exists already");
            }
            State& state = self.state_;
            self.addDevice(state, e.device);
        }
        void operator()(const event::RemoveDevice& e) {
            auto* device = self.deviceByUid(e.uid);
            // Aggregate devices are refused as if they did not exist.
            if (device == nullptr || device->aggregate) {
                throw WorldError("no device has uid \"" + e.uid + "\"");
            }
            self.removeDevice(device->id);
            // Like the real system, the defaults move on to another device.
            auto& state = self.state_;
            // For each direction whose default named the removed device, the default becomes the
            // first device in deviceOrder that fits, or stays empty when none does.
            for (bool input : {true, false}) {
                auto& current = input ? state.defaultInput : state.defaultOutput;
                if (current != e.uid) {
                    continue;
                }
                current.reset();
                for (auto id : state.deviceOrder) {
                    const auto& other = state.devices.at(id);
                    // An input fits by listedInput; an output must be visible, have output streams
                    // and not be flagged aggregate.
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
            // An absent uid clears the default; a named uid must belong to a known device.
            if (uid && self.deviceByUid(*uid) == nullptr) {
                throw WorldError("no device has uid \"" + *uid + "\"");
            }
            slot = uid;
        }
        void operator()(const event::SetDefaultInput& e) { setDefault(self.state_.defaultInput, e.uid); }
        void operator()(const event::SetDefaultOutput& e) { setDefault(self.state_.defaultOutput, e.uid); }
        void operator()(const event::StallCallbacks& e) {
            // Without seconds, the stall lasts until a matching resumeCallbacks; 0.5 s gives now +
            // 500,000,000. An absent device is stored as an empty uid.
            auto until = e.seconds ? now + static_cast<std::uint64_t>(*e.seconds * 1e9) : UINT64_MAX;
            self.state_.stalls.push_back(Stall{e.device.value_or(""), until});
        }
        void operator()(const event::ResumeCallbacks& e) {
            // Without a device, every stall is removed; with one, only stalls for that uid go. So
            // a stall stored for every device survives a resume that names a device.
            std::erase_if(self.state_.stalls, [&](const Stall& stall) { return !e.device || stall.uid == *e.device; });
        }
        void operator()(const event::CanSleep&) {
            // Each power notification takes a fresh id, which startPending stores in the pending
            // entry and postPower sends with the message.
            auto id = self.state_.nextNotification++;
            startPending(id, false);
            self.postPower(kIOMessageCanSystemSleep, id);
        }
        void operator()(const event::Sleep&) {
            // A second sleep while already asleep is ignored.
            if (self.state_.asleep) {
                return;
            }
            auto id = self.state_.nextNotification++;
            startPending(id, true);
            // With no client able to reply, sleep completes at once instead of waiting for
            // replies.
            if (self.state_.pending->awaiting.empty()) {
                self.state_.pending.reset();
                self.state_.asleep = true;
                self.record("power.asleep");
                return;
            }
            self.postPower(kIOMessageSystemWillSleep, id);
        }
        // Replaces any earlier pending notification. Only power clients with a port and a queue
        // are awaited, and the deadline is sleepReplyTimeout seconds from now: 30 gives now +
        // 30,000,000,000.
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
            // Acts only while asleep or while a will-sleep is pending. It cancels the pending
            // sleep and posts the two power-on messages in order.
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
            // Keeps pids unique, as uids are for devices.
            if (self.processByPid(e.process.pid) != nullptr) {
                throw WorldError("a process with pid " + std::to_string(e.process.pid) + " exists already");
            }
            self.addProcess(self.state_, e.process, false);
            // The new process is taken as the last entry of processOrder, and its prepared output
            // signal is moved in.
            self.state_.processes.at(self.state_.processOrder.back()).output = std::move(*processOutput);
        }
        void operator()(const event::UpdateProcess& e) {
            auto* process = self.processByPid(e.process.pid);
            // A process flagged self cannot be updated or removed; it is refused as if missing.
            if (process == nullptr || process->self) {
                throw WorldError("no process has pid " + std::to_string(e.process.pid));
            }
            // The whole description is replaced, and with it the output signal prepared before the
            // lock.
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
            // The stream index counts input streams only, so index 1 on a device with one input
            // stream fails.
            if (device == nullptr || device->aggregate || e.stream >= device->inputStreams.size()) {
                throw WorldError("no device \"" + e.device + "\" with input stream " + std::to_string(e.stream));
            }
            auto& stream = self.state_.streams.at(device->inputStreams[e.stream]);
            // One signal serves every channel, while a longer list must match the channel count: 2
            // signals on a 2-channel stream pass, and 3 fail.
            if (newSignals.size() > 1 && newSignals.size() != stream.channels) {
                throw WorldError("\"signals\" needs one signal per channel");
            }
            stream.signals = std::move(newSignals);
        }
        void operator()(const event::UpdateApplication& e) {
            auto& apps = self.state_.applications;
            // Matches by pid: a new pid appends the application, and a known pid replaces it
            // whole.
            auto found = std::find_if(apps.begin(), apps.end(),
                                      [&](const ApplicationDescription& app) { return app.pid == e.application.pid; });
            if (found == apps.end()) {
                apps.push_back(e.application);
            } else {
                *found = e.application;
            }
        }
        void operator()(const event::RemoveApplication& e) {
            // erase_if returns the number of entries removed; zero means no application had the
            // pid.
            if (std::erase_if(self.state_.applications,
                              [&](const ApplicationDescription& app) { return app.pid == e.pid; }) == 0) {
                throw WorldError("no application has pid " + std::to_string(e.pid));
            }
        }
    };
    // The event is traced before it runs, so a failed event shows as "event" followed by
    // "event.failed".
    record("event", 0, eventTypeName(worldEvent));
    try {
        std::visit(Applier{*this, now, processOutput, newSignals}, worldEvent);
    } catch (const WorldError& error) {
        // After this record the error is rethrown, and scanListeners below is then skipped.
        record("event.failed", 0, error.what());
        throw;
    }
    scanListeners();
}

}  // namespace platform::hal
