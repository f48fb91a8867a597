#include "Platform/Log/LogSink.hpp"

#include <string>

int main()
{
    platform::writeStandardErrorLine(std::string("KorvaneAudio ") + KORVANE_VERSION);
    return 0;
}
