#pragma once

#include <string>

namespace platform::media_detail {

/// The FFmpeg library's text for one of its negative error codes.
std::string ffmpegErrorText(int code);

/// Silences the libraries' own log output (once per process): standard error
/// belongs to the programs' log lines, and every failure reaches the caller
/// as a MediaError with the library's reason.
void quietFFmpegLogging();

}  // namespace platform::media_detail
