#pragma once

#include <string>
#include <vector>

#include "Platform/HAL/CoreAudioTypes.hpp"

namespace platform::hal {

enum class CATapMuteBehavior {
    unmuted,          // the tapped audio still plays
    muted,            // the tapped audio is silenced while the tap exists
    mutedWhenTapped,  // silenced only while an IOProc reads the tap
};

// What a process tap captures. A mono global tap mixes the output of every
// process except those listed (process object ids) into one channel.
class CATapDescription {
public:
    static CATapDescription monoGlobalTapButExcludeProcesses(std::vector<AudioObjectID> processes);

    std::string name;
    bool isPrivate = false;
    CATapMuteBehavior muteBehavior = CATapMuteBehavior::unmuted;
    // Upper-case UUID text, fresh for every description; an aggregate
    // device names its taps by it.
    std::string uuid;
    bool isMono = false;
    // True when `processes` are the ones left out rather than the ones taken.
    bool isExclusive = false;
    std::vector<AudioObjectID> processes;
};

}  // namespace platform::hal
