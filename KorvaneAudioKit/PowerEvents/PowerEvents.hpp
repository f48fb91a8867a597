#pragma once

#include <functional>
#include <memory>

#include "Platform/HAL/IOKitPower.hpp"

namespace korvane {

// Tells its owner, on the main thread, before the system goes to sleep; the
// system sleeps only once the handler has returned. Idle sleep is never
// vetoed, and nothing happens on wake.
class PowerEvents {
public:
    // Nothing when the system refuses the registration.
    static std::unique_ptr<PowerEvents> make(std::function<void()> willSleep);

    ~PowerEvents();
    PowerEvents(const PowerEvents&) = delete;
    PowerEvents& operator=(const PowerEvents&) = delete;

private:
    explicit PowerEvents(std::function<void()> willSleep);
    static void handle(void* context, platform::hal::io_service_t service, platform::hal::natural_t message,
                       void* argument);

    std::function<void()> willSleep_;
    platform::hal::io_connect_t root_ = platform::hal::MACH_PORT_NULL;
    platform::hal::IONotificationPortRef port_ = nullptr;
    platform::hal::io_object_t notifier_ = 0;
};

}  // namespace korvane
