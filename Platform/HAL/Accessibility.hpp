#pragma once

// The accessibility interface of the simulated system: elements of other
// applications and their attributes, answered from the trees the world gives
// each running application ("accessibility" of an application). Requests to
// an application marked unresponsive wait for the element's messaging timeout
// and then fail. Every attribute request is recorded in the trace as
// "ax.read" with "<pid> <attribute>" as detail. The trust check itself is in
// Privacy.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::hal {

using AXError = std::int32_t;
constexpr AXError kAXErrorSuccess = 0;
constexpr AXError kAXErrorFailure = -25200;
constexpr AXError kAXErrorIllegalArgument = -25201;
constexpr AXError kAXErrorInvalidUIElement = -25202;
constexpr AXError kAXErrorCannotComplete = -25204;
constexpr AXError kAXErrorAttributeUnsupported = -25205;
constexpr AXError kAXErrorAPIDisabled = -25211;
constexpr AXError kAXErrorNoValue = -25212;

// How long a request waits for an application that does not answer, unless
// the element was given a timeout of its own.
constexpr float kAXDefaultMessagingTimeout = 6.0f;

class AXUIElement;
using AXUIElementRef = std::shared_ptr<AXUIElement>;

// A URL value: the text as given and its scheme (as written, letter case
// kept), none for text without one.
struct AXURL {
    std::string absoluteString;
    std::optional<std::string> scheme;

    static AXURL fromText(std::string text);
};

// An attribute's value: text, a URL, an element, or an array of elements.
using AXValue = std::variant<std::monostate, std::string, AXURL, AXUIElementRef, std::vector<AXUIElementRef>>;

// The application element of `pid`; it exists whether or not such an
// application runs (requests then fail).
AXUIElementRef AXUIElementCreateApplication(std::int32_t pid);

// Sets how long requests through `element` wait for an answer; elements
// read through it inherit the timeout. 0 restores the default.
AXError AXUIElementSetMessagingTimeout(const AXUIElementRef& element, float timeoutInSeconds);

// Reads an attribute: "AXRole", "AXURL", "AXChildren", and on application
// elements "AXFocusedWindow" and "AXMainWindow". Blocks while the
// application takes to answer.
AXError AXUIElementCopyAttributeValue(const AXUIElementRef& element, std::string_view attribute, AXValue* value);

}  // namespace platform::hal
