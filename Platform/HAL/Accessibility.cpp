/*
 * Answers accessibility requests from the element trees the simulated system keeps for each
 * application. An element holds only a pid, the window it hangs under and the child indices
 * leading down from that window, so AXUIElementCopyAttributeValue resolves it against the
 * application's current tree on every read. Elements read through another are copies of it with a
 * new window and path, so they keep its pid and messaging timeout.
 */
#include "Platform/HAL/Accessibility.hpp"

#include <cctype>
#include <chrono>
#include <thread>

#include "Platform/HAL/SimulatedSystemImpl.hpp"

namespace platform::hal {

// An element: the application element of a pid, or an element of one of its
// windows, named by the window and the child indices that lead to it.
class AXUIElement {
public:
    // none marks the application element itself; focused and main say which window the path starts
    // from.
    enum class Window { none, focused, main };

    std::int32_t pid = 0;
    Window window = Window::none;
    // Child indices from the window's root, empty for the window itself: {0, 2} names
    // root.children[0].children[2].
    std::vector<std::size_t> path;
    float timeout = kAXDefaultMessagingTimeout;
};

AXURL AXURL::fromText(std::string text) {
    AXURL url{std::move(text), std::nullopt};
    const auto& s = url.absoluteString;
    auto colon = s.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) {
        return url;
    }
    for (std::size_t i = 1; i < colon; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return url;
        }
    }
    url.scheme = s.substr(0, colon);
    return url;
}

AXUIElementRef AXUIElementCreateApplication(std::int32_t pid) {
    auto element = std::make_shared<AXUIElement>();
    element->pid = pid;
    return element;
}

AXError AXUIElementSetMessagingTimeout(const AXUIElementRef& element, float timeoutInSeconds) {
    // Written as !(t >= 0) so that NaN is refused along with negative timeouts.
    if (!element || !(timeoutInSeconds >= 0)) {
        return kAXErrorIllegalArgument;
    }
    element->timeout = timeoutInSeconds == 0 ? kAXDefaultMessagingTimeout : timeoutInSeconds;
    return kAXErrorSuccess;
}

namespace {

AXUIElementRef derived(const AXUIElement& from, AXUIElement::Window window, std::vector<std::size_t> path) {
    auto element = std::make_shared<AXUIElement>(from);
    element->window = window;
    element->path = std::move(path);
    return element;
}

}  // namespace

AXError AXUIElementCopyAttributeValue(const AXUIElementRef& element, std::string_view attribute, AXValue* value) {
    if (!element || value == nullptr) {
        return kAXErrorIllegalArgument;
    }
    *value = std::monostate{};
    // The value was cleared above, so each failure below leaves it empty.
    auto& sim = SimulatedSystem::shared().impl();
    if (!sim.accessibilityTrusted(false)) {
        return kAXErrorAPIDisabled;
    }
    // Recorded before the application is looked up, so reads of absent or unresponsive
    // applications are traced too.
    sim.recordAccessibility(element->pid, attribute);
    auto app = sim.application(element->pid);
    if (!app) {
        return kAXErrorCannotComplete;
    }
    if (app->unresponsive) {
        // The caller loses the element's whole timeout, 6 seconds unless set, before the failure.
        std::this_thread::sleep_for(std::chrono::duration<float>(element->timeout));
        return kAXErrorCannotComplete;
    }

    if (element->window == AXUIElement::Window::none) {
        if (attribute == "AXRole") {
            *value = std::string("AXApplication");
            return kAXErrorSuccess;
        }
        if (attribute == "AXFocusedWindow" || attribute == "AXMainWindow") {
            bool focused = attribute == "AXFocusedWindow";
            if (!(focused ? app->focusedWindow : app->mainWindow)) {
                return kAXErrorNoValue;
            }
            *value = derived(*element, focused ? AXUIElement::Window::focused : AXUIElement::Window::main, {});
            return kAXErrorSuccess;
        }
        if (attribute == "AXChildren") {
            std::vector<AXUIElementRef> windows;
            // Only the main window is listed; without one the array is empty.
            if (app->mainWindow) {
                windows.push_back(derived(*element, AXUIElement::Window::main, {}));
            }
            *value = std::move(windows);
            return kAXErrorSuccess;
        }
        return kAXErrorAttributeUnsupported;
    }

    // The tree may have changed since the element was read: an element whose
    // place no longer exists is invalid.
    const auto& root = element->window == AXUIElement::Window::focused ? app->focusedWindow : app->mainWindow;
    // A focused-window element follows whichever window is focused now, not the one focused when
    // it was read.
    if (!root) {
        return kAXErrorInvalidUIElement;
    }
    const AccessibilityElementDescription* desc = &*root;
    for (auto index : element->path) {
        if (index >= desc->children.size()) {
            return kAXErrorInvalidUIElement;
        }
        desc = &desc->children[index];
    }
    if (attribute == "AXRole") {
        if (!desc->role) {
            return kAXErrorNoValue;
        }
        *value = *desc->role;
        return kAXErrorSuccess;
    }
    if (attribute == "AXURL") {
        if (!desc->url) {
            return kAXErrorNoValue;
        }
        *value = AXURL::fromText(*desc->url);
        return kAXErrorSuccess;
    }
    if (attribute == "AXChildren") {
        std::vector<AXUIElementRef> children;
        for (std::size_t i = 0; i < desc->children.size(); ++i) {
            // Children of {0, 2} get {0, 2, 0}, {0, 2, 1} and so on.
            auto path = element->path;
            path.push_back(i);
            children.push_back(derived(*element, element->window, std::move(path)));
        }
        *value = std::move(children);
        return kAXErrorSuccess;
    }
    return kAXErrorAttributeUnsupported;
}

}  // namespace platform::hal
