#pragma once

// Process information of the simulated system: the process-information
// library's name call and the run-time lookup of system functions that only
// some systems have. Both answer from the world's processes.

#include <cstdint>
#include <string_view>

namespace platform::hal {

// Writes the executable name of `pid`, zero-terminated and cut to fit, into
// `buffer`; returns the number of bytes of the name written, 0 when the
// process is unknown or has no name.
int proc_name(std::int32_t pid, void* buffer, std::uint32_t bufferSize);

// The system's responsible-process function: takes a process id and answers
// the id of the process responsible for it (itself when no other one is),
// or -1 for a process that does not exist.
using ResponsibleForFunction = std::int32_t (*)(std::int32_t pid);

// The run-time lookup in the default symbol scope. Knows
// "responsibility_get_pid_responsible_for_pid" (as a ResponsibleForFunction)
// when the world offers it (its "responsibilityLookup"); nothing else.
void* lookupDefaultSymbol(std::string_view name);

}  // namespace platform::hal
