// Sleep and wake of the simulated system, and the power notifications its
// clients register for.
#include <algorithm>

#include "Platform/Dispatch/DispatchQueue.hpp"
#include "Platform/HAL/SimulatedSystemImpl.hpp"

namespace platform::hal {

// Reports sleep, and also completes a will-sleep notice whose reply deadline has passed. With a
// pending willSleep notice due at 100, a call with now at 100 or later clears the notice, marks
// the system asleep and returns true; an earlier call returns false. A pending can-sleep query
// never leads to sleep here, whatever its deadline.
bool SimulatedSystem::Impl::asleep(std::uint64_t now) {
    if (state_.asleep) {
        return true;
    }
    if (state_.pending && state_.pending->willSleep && now >= state_.pending->deadline) {
        // Nobody answered in time: the system sleeps all the same.
        state_.pending.reset();
        state_.asleep = true;
        record("power.asleep", 0, "timeout");
        return true;
    }
    return false;
}

// Registers a power client and hands back its notification port and notifier through the out
// parameters. The returned root identifies the client in replies and in posted messages. A null
// argument returns MACH_PORT_NULL before the out parameters are touched.
io_connect_t SimulatedSystem::Impl::registerPower(void* refcon, IONotificationPortRef* port,
                                                  IOServiceInterestCallback callback, io_object_t* notifier) {
    if (port == nullptr || notifier == nullptr || callback == nullptr) {
        return MACH_PORT_NULL;
    }
    ensureLoaded();
    std::lock_guard lock(mutex_);
    *port = nullptr;
    *notifier = 0;
    // An injected fault for this call refuses the registration, and the out parameters stay
    // zeroed.
    if (callFault("IORegisterForSystemPower")) {
        record("power.refused");
        return MACH_PORT_NULL;
    }
    PowerClient client;
    // Roots and notifiers come from two separate counters. Each client therefore gets a new value
    // of each, and values freed by deregistration are not handed out again.
    client.root = state_.nextRoot++;
    client.notifier = state_.nextNotifier++;
    // The port is allocated here and deleted in destroyPort, which also clears this pointer in
    // every client that holds it.
    client.port = new IONotificationPort;
    client.refcon = refcon;
    client.callback = callback;
    *port = client.port;
    *notifier = client.notifier;
    record("power.register", client.root);
    state_.power.push_back(client);
    return client.root;
}

// Until its port has a queue, a client is skipped by postPower, so messages posted before this
// call never reach it.
void SimulatedSystem::Impl::setPortQueue(IONotificationPortRef port, DispatchQueue* queue) {
    if (port == nullptr) {
        return;
    }
    std::lock_guard lock(mutex_);
    port->queue = queue;
}

// Posts one message, asynchronously, to each client whose port has a queue.
void SimulatedSystem::Impl::postPower(natural_t message, std::intptr_t notification) {
    for (const auto& client : state_.power) {
        if (client.port == nullptr || client.port->queue == nullptr) {
            continue;
        }
        // The closure captures the root, not the client, and looks the client up again under the
        // lock when it runs. A client that deregisters in the meantime therefore receives nothing.
        client.port->queue->async([this, root = client.root, message, notification] {
            void* refcon = nullptr;
            IOServiceInterestCallback callback = nullptr;
            {
                std::lock_guard lock(mutex_);
                auto found = std::find_if(state_.power.begin(), state_.power.end(),
                                          [&](const PowerClient& c) { return c.root == root; });
                if (found == state_.power.end()) {
                    return;
                }
                refcon = found->refcon;
                callback = found->callback;
                // Known messages are recorded by name and any other by its four-character text. A
                // non-zero notification is appended to the name, as in "willSleep 7".
                std::string name = message == kIOMessageCanSystemSleep       ? "canSleep"
                                   : message == kIOMessageSystemWillSleep    ? "willSleep"
                                   : message == kIOMessageSystemWillPowerOn  ? "willPowerOn"
                                   : message == kIOMessageSystemHasPoweredOn ? "hasPoweredOn"
                                                                             : fourCharText(message);
                if (notification != 0) {
                    name.append(" ").append(std::to_string(notification));
                }
                record("power.message", root, name);
            }
            // The callback runs after the lock is released. A callback that replies or deregisters
            // at once does not find the mutex already held by this closure.
            callback(refcon, 0, message, reinterpret_cast<void*>(notification));
        });
    }
}

// Counts a reply from root towards the pending notification. A reply is ignored when nothing is
// pending or when it names another notification. Both callers hold the mutex.
void SimulatedSystem::Impl::finishPending(std::intptr_t notification, io_connect_t root, bool allow) {
    if (!state_.pending || state_.pending->notification != notification) {
        return;
    }
    auto& pending = *state_.pending;
    // Erasing a root that is not awaited, as on a second reply, changes nothing.
    std::erase(pending.awaiting, root);
    // On a can-sleep query, one cancel ends the query at once, with no sleep. On a will-sleep
    // notice, a cancel counts as an allow.
    if (!pending.willSleep && !allow) {
        // Idle sleep vetoed.
        state_.pending.reset();
        return;
    }
    // The system goes to sleep only when the last awaited client of a will-sleep notice has
    // replied. A can-sleep query that every client allowed is simply cleared.
    if (pending.awaiting.empty()) {
        bool sleeps = pending.willSleep;
        state_.pending.reset();
        if (sleeps) {
            state_.asleep = true;
            record("power.asleep");
        }
    }
}

IOReturn SimulatedSystem::Impl::replyPower(io_connect_t root, std::intptr_t notification, bool allow) {
    ensureLoaded();
    std::lock_guard lock(mutex_);
    auto found = std::find_if(state_.power.begin(), state_.power.end(),
                              [&](const PowerClient& client) { return client.root == root; });
    if (found == state_.power.end()) {
        // An unknown root is rejected before anything is recorded.
        return kIOReturnBadArgument;
    }
    record(allow ? "power.allow" : "power.cancel", root, std::to_string(notification));
    finishPending(notification, root, allow);
    return kIOReturnSuccess;
}

// Finds the client by notifier and zeroes the caller's notifier on success.
IOReturn SimulatedSystem::Impl::deregisterPower(io_object_t* notifier) {
    if (notifier == nullptr) {
        return kIOReturnBadArgument;
    }
    ensureLoaded();
    std::lock_guard lock(mutex_);
    auto found = std::find_if(state_.power.begin(), state_.power.end(),
                              [&](const PowerClient& client) { return client.notifier == *notifier; });
    if (found == state_.power.end()) {
        return kIOReturnNotFound;
    }
    auto root = found->root;
    state_.power.erase(found);
    *notifier = 0;
    record("power.deregister", root);
    if (state_.pending) {
        // A departing client is counted as having allowed, so it no longer holds up the pending
        // notification. Its leaving can complete a sleep.
        finishPending(state_.pending->notification, root, true);
    }
    return kIOReturnSuccess;
}

// Detaches the port from every client that uses it before deleting it. postPower then skips those
// clients instead of reaching a freed port. The clients stay registered.
void SimulatedSystem::Impl::destroyPort(IONotificationPortRef port) {
    if (port == nullptr) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& client : state_.power) {
            if (client.port == port) {
                client.port = nullptr;
            }
        }
    }
    delete port;
}

}  // namespace platform::hal
