#pragma once

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// The fields of /proc/<pid>/task/<tid>/stat for every thread of a process,
// by thread id, starting at the third field (the state): the command name in
// parentheses before it may hold spaces, the fields after it are plain.
// A thread that ends while it is being read is left out.
std::map<pid_t, std::vector<std::string>> threadStatFields(pid_t pid);

}  // namespace testsupport
