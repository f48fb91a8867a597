#pragma once

// The system power notifications of the simulated system: registration, the
// can-sleep / will-sleep / wake messages and the replies. Sleep is requested
// by world events ("canSleep", "sleep", "wake").

#include <cstdint>

namespace platform {
class DispatchQueue;
}

namespace platform::hal {

using io_object_t = std::uint32_t;
using io_service_t = std::uint32_t;
using io_connect_t = std::uint32_t;
using natural_t = std::uint32_t;
using IOReturn = std::int32_t;

constexpr io_connect_t MACH_PORT_NULL = 0;
constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xe00002c2);
constexpr IOReturn kIOReturnNotFound = static_cast<IOReturn>(0xe00002f0);

constexpr natural_t kIOMessageCanSystemSleep = 0xe0000270;
constexpr natural_t kIOMessageSystemWillSleep = 0xe0000280;
constexpr natural_t kIOMessageSystemWillNotSleep = 0xe0000290;
constexpr natural_t kIOMessageSystemHasPoweredOn = 0xe0000300;
constexpr natural_t kIOMessageSystemWillPowerOn = 0xe0000320;

struct IONotificationPort;
using IONotificationPortRef = IONotificationPort*;

// `messageArgument` carries the notification id that a reply names.
using IOServiceInterestCallback = void (*)(void* refcon, io_service_t service, natural_t messageType,
                                           void* messageArgument);

// Returns the root power domain connection, or MACH_PORT_NULL (and a null
// port) when the system refuses the registration. Messages are delivered
// only once the port has a dispatch queue.
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier);
void IONotificationPortSetDispatchQueue(IONotificationPortRef port, DispatchQueue* queue);
IOReturn IOAllowPowerChange(io_connect_t kernelPort, std::intptr_t notificationID);
IOReturn IOCancelPowerChange(io_connect_t kernelPort, std::intptr_t notificationID);
IOReturn IODeregisterForSystemPower(io_object_t* notifier);
IOReturn IOServiceClose(io_connect_t connect);
void IONotificationPortDestroy(IONotificationPortRef port);

}  // namespace platform::hal
