// World files and control lines come from outside the program: any text must
// give a world, an event or a WorldError, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Platform/HAL/World.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        platform::hal::parseWorld(text, "/nonexistent");
    } catch (const platform::hal::WorldError&) {}
    try {
        platform::hal::parseWorldEvent(text, "/nonexistent");
    } catch (const platform::hal::WorldError&) {}
    return 0;
}
