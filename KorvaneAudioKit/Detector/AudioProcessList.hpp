#pragma once

#include "KorvaneAudioKit/Detector/AudioProcess.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

/// The processes that use audio input or output now, with the input devices
/// each records from and the application that owns it, by ascending pid.
/// Never fails: what cannot be read shrinks the list.
std::vector<AudioProcess> readAudioProcesses();

/// The input devices that count as recorded: those that are not also output
/// devices of the process, or all of them when none is left.
std::vector<std::string> recordedInputs(const std::vector<std::string>& inputScope,
                                        const std::vector<std::string>& outputScope);

/// The executable name of a process, or none.
std::optional<std::string> executableName(std::int32_t pid);

/// The process responsible for `pid` as the system's lookup answers, or none
/// when the system offers no such lookup.
std::optional<std::int32_t> responsibleFor(std::int32_t pid);

/// Whether the system offers the responsible-process lookup.
bool hasResponsibleLookup();

}  // namespace korvane
