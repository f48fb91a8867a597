/*
 * Forwards each power-notification call to the simulated system; allowing and cancelling a power
 * change share one reply path that differs only in a flag.
 */
#include "Platform/HAL/IOKitPower.hpp"

#include "Platform/HAL/SimulatedSystemImpl.hpp"

namespace platform::hal {

io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier) {
    return sim().registerPower(refcon, thePortRef, callback, notifier);
}

void IONotificationPortSetDispatchQueue(IONotificationPortRef port, DispatchQueue* queue) {
    sim().setPortQueue(port, queue);
}

// Allow and cancel both go to replyPower: true here, false below.
IOReturn IOAllowPowerChange(io_connect_t kernelPort, std::intptr_t notificationID) {
    return sim().replyPower(kernelPort, notificationID, true);
}

IOReturn IOCancelPowerChange(io_connect_t kernelPort, std::intptr_t notificationID) {
    return sim().replyPower(kernelPort, notificationID, false);
}

IOReturn IODeregisterForSystemPower(io_object_t* notifier) { return sim().deregisterPower(notifier); }

// Closing the connection does nothing and reports success; deregistration and port destruction do
// the cleanup.
IOReturn IOServiceClose(io_connect_t) { return kIOReturnSuccess; }

void IONotificationPortDestroy(IONotificationPortRef port) { sim().destroyPort(port); }

}  // namespace platform::hal
