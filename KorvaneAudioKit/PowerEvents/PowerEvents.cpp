#include "KorvaneAudioKit/PowerEvents/PowerEvents.hpp"

#include "Platform/Dispatch/DispatchQueue.hpp"

namespace korvane {

namespace hal = platform::hal;

PowerEvents::PowerEvents(std::function<void()> willSleep) : willSleep_(std::move(willSleep)) {}

std::unique_ptr<PowerEvents> PowerEvents::make(std::function<void()> willSleep) {
    std::unique_ptr<PowerEvents> events(new PowerEvents(std::move(willSleep)));
    // The context is the object itself, not owned by the registration.
    events->root_ =
        hal::IORegisterForSystemPower(events.get(), &events->port_, &PowerEvents::handle, &events->notifier_);
    if (events->root_ == hal::MACH_PORT_NULL || events->port_ == nullptr) {
        if (events->port_ != nullptr) {
            hal::IONotificationPortDestroy(events->port_);
            events->port_ = nullptr;
        }
        events->root_ = hal::MACH_PORT_NULL;
        return nullptr;
    }
    hal::IONotificationPortSetDispatchQueue(events->port_, &platform::DispatchQueue::main());
    return events;
}

PowerEvents::~PowerEvents() {
    // The owner keeps the watcher for the life of the process; this only runs
    // when it goes earlier, and then no message may reach the freed object.
    if (root_ != hal::MACH_PORT_NULL) {
        hal::IODeregisterForSystemPower(&notifier_);
        hal::IOServiceClose(root_);
    }
    if (port_ != nullptr) {
        hal::IONotificationPortDestroy(port_);
    }
}

void PowerEvents::handle(void* context, hal::io_service_t, hal::natural_t message, void* argument) {
    auto* events = static_cast<PowerEvents*>(context);
    if (events == nullptr) {
        return;
    }
    auto notification = reinterpret_cast<std::intptr_t>(argument);
    switch (message) {
        case hal::kIOMessageCanSystemSleep:
            hal::IOAllowPowerChange(events->root_, notification);
            break;
        case hal::kIOMessageSystemWillSleep:
            if (events->willSleep_) {
                events->willSleep_();
            }
            hal::IOAllowPowerChange(events->root_, notification);
            break;
        default:
            break;
    }
}

}  // namespace korvane
