#include "Platform/Log/LogSink.hpp"

#include <string>

int main()
{
    platform::writeStandardErrorLine(std::string("KorvaneVoice ") + KORVANE_VERSION);
    return 0;
}
