#pragma once

#include "KorvaneAudioKit/Capture/CaptureVocabulary.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane {

/// The capture engine's answers. `encode` writes "_tag" and the case's
/// fields into an object the caller has opened (an absent text as null).
struct CaptureReply {
    struct Started {  // "Started"
        std::int64_t sampleRate = 0;
        std::vector<LaneReport> lanes;
        bool operator==(const Started&) const = default;
    };
    struct Paused {  // "Paused"
        std::uint64_t samples = 0;
        bool operator==(const Paused&) const = default;
    };
    struct Resumed {  // "Resumed"
        std::uint64_t samples = 0;
        bool operator==(const Resumed&) const = default;
    };
    struct Stopped {  // "Stopped"
        std::uint64_t samples = 0;
        bool operator==(const Stopped&) const = default;
    };
    struct Finalized {  // "Finalized"
        std::uint64_t samples = 0;
        std::optional<std::string> file;
        bool operator==(const Finalized&) const = default;
    };
    struct Inputs {  // "Inputs"
        InputsReport inputs;
        bool operator==(const Inputs&) const = default;
    };

    using Value = std::variant<Started, Paused, Resumed, Stopped, Finalized, Inputs>;
    Value value;

    bool operator==(const CaptureReply&) const = default;

    std::string_view tag() const noexcept;
    void encode(nlohmann::json& object) const;
};

}  // namespace korvane
