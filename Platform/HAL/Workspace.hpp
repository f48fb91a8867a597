#pragma once

// The stand-in for the desktop workspace: opening an address (a settings
// pane, a web page) in the application that handles it. Nothing is opened;
// the request is recorded in the simulated system's trace as
// "workspace.open" with the address as detail.

#include <string_view>

namespace platform::hal {

// True when the address was handed over (always, for a non-empty address).
bool openURL(std::string_view url);

}  // namespace platform::hal
