#pragma once

#include <filesystem>
#include <vector>

namespace korvane {

// One time span of the recording, in seconds from its first sample. A decoded
// span has both ends finite and not negative; start may exceed end.
struct Span {
    double start = 0.0;
    double end = 0.0;
    bool operator==(const Span&) const = default;
};

// What the host asks for: embeddings of `spans` of the recording at `file`
// (an absolute path, used as written).
struct VoiceRequest {
    std::filesystem::path file;
    std::vector<Span> spans;
    bool operator==(const VoiceRequest&) const = default;
};

}  // namespace korvane
