#pragma once

#include <filesystem>
#include <vector>

#include "SonvexAudio/OfflineDiarization/Span.hpp"

namespace korvane {

// One time span of the recording, in seconds from its first sample: the
// SDK's own span. A decoded span has both ends finite and not negative;
// start may exceed end.
using Span = sonvex::Span;

// What the host asks for: embeddings of `spans` of the recording at `file`
// (an absolute path, used as written).
struct VoiceRequest {
    std::filesystem::path file;
    std::vector<Span> spans;
    bool operator==(const VoiceRequest&) const = default;
};

}  // namespace korvane
