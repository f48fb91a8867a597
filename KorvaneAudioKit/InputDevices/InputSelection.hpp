#pragma once

#include <optional>
#include <string>
#include <variant>

namespace korvane {

// Which microphone the host asked for.
class InputSelection {
public:
    // The host chose the input device with this uid.
    struct Device {
        std::string uid;
        bool operator==(const Device&) const = default;
    };
    // The host chose no device: record the system's default input.
    struct SystemDefault {
        bool operator==(const SystemDefault&) const = default;
    };

    // A uid selects that device, nothing the system default.
    explicit InputSelection(std::optional<std::string> uid = std::nullopt);

    static InputSelection device(std::string uid) { return InputSelection(std::move(uid)); }
    static InputSelection systemDefault() { return InputSelection(); }

    // The device case's uid, or nothing.
    std::optional<std::string> uid() const;
    const std::variant<SystemDefault, Device>& value() const { return value_; }

    bool operator==(const InputSelection&) const = default;

private:
    std::variant<SystemDefault, Device> value_;
};

}  // namespace korvane
