// "manifest.json" lies in a directory the host owns; the finaliser reads
// whatever it finds there. Any bytes must decode or fail cleanly, and what
// decodes must encode and decode to the same manifest.

#include "KorvaneAudioKit/Session/Manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvane::Manifest manifest;
    try {
        manifest = korvane::Manifest::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    if (korvane::Manifest::decode(manifest.encoded()) != manifest) {
        std::abort();
    }
    return 0;
}
