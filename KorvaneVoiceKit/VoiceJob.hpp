#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "KorvaneVoiceKit/VoiceReply.hpp"

namespace korvane {

// The voice program's one run: request bytes in, one reply out.
namespace VoiceJob {

using LogFunction = std::function<void(const std::string&)>;

// Decodes the request, opens the recording's system lane, loads the embedder
// from `resources` (the folder holding "speaker-diarization") and embeds the
// spans. Never throws: each failure becomes a Failed reply. Calls `log`
// exactly once, with the summary line of the run.
VoiceReply run(std::string_view requestBytes, const std::filesystem::path& resources, const LogFunction& log);

// Whole milliseconds of a duration in nanoseconds, truncated.
std::int64_t milliseconds(std::int64_t nanoseconds);

}  // namespace VoiceJob

}  // namespace korvane
