#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The voice program's process interface: one request on standard input, one
// reply line on standard output, log lines on standard error, status 0 or 1.
namespace VoiceProgram {

// The folder beside the executable that stands in for the bundle's resources.
inline constexpr const char* kResourcesFolderName = "KorvaneVoice.resources";

// Lowest processor priority (nice 19) and the idle I/O class for every thread
// of the process, those already running included, and so for every thread
// started after it. Call early, before the program starts threads of its own.
// Failures are ignored.
void enterBackgroundPriority();

// Everything up to end of file; nothing when a read fails.
std::optional<std::string> readToEnd(int descriptor);

// Writes every byte, continuing after short writes and interruptions. False
// when a write fails.
bool writeFully(int descriptor, std::string_view bytes);

// "KorvaneVoice.resources" in the executable's folder.
std::filesystem::path resourcesFolder();

// One whole run; gives the exit status. SIGPIPE must already be ignored.
int run();

}  // namespace VoiceProgram

}  // namespace korvane
