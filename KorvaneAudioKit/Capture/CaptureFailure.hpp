#pragma once

#include "KorvaneAudioKit/Capture/CaptureVocabulary.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <variant>

namespace korvane {

/// The capture engine's failures, reported to the host; also thrown (the
/// finaliser throws `captureFailed`). `what()` is the detail of
/// `captureFailed`, or the tag and session id of the other cases.
class CaptureFailure : public std::exception {
public:
    struct CaptureFailed {  // "CaptureFailed"
        std::string detail;
        bool operator==(const CaptureFailed&) const = default;
    };
    struct NotCapturing {  // "NotCapturing"
        SessionID sessionId;
        bool operator==(const NotCapturing&) const = default;
    };
    struct Busy {  // "Busy"
        SessionID sessionId;
        bool operator==(const Busy&) const = default;
    };

    using Value = std::variant<CaptureFailed, NotCapturing, Busy>;

    explicit CaptureFailure(Value value);

    static CaptureFailure captureFailed(std::string detail) { return CaptureFailure(CaptureFailed{std::move(detail)}); }
    static CaptureFailure notCapturing(SessionID id) { return CaptureFailure(NotCapturing{std::move(id)}); }
    static CaptureFailure busy(SessionID id) { return CaptureFailure(Busy{std::move(id)}); }

    const Value& value() const noexcept { return value_; }
    std::string_view tag() const noexcept;
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const CaptureFailure& other) const { return value_ == other.value_; }

    void encode(nlohmann::json& object) const;

private:
    Value value_;
    std::string message_;
};

}  // namespace korvane
