#include <csignal>
#include <cstdlib>

#include "KorvaneVoiceKit/VoiceProgram.hpp"

int main() {
    // Before anything else, so that every thread the SDK starts inherits it.
    korvane::VoiceProgram::enterBackgroundPriority();
    // A host that has gone away must give a write error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::exit(korvane::VoiceProgram::run());
}
