#pragma once

#include <string_view>

namespace sonvex {

/// The live input stream a recogniser is fed from.
enum class AudioSource {
    microphone,
    system,
};

/// The case name, as messages write a source.
constexpr std::string_view caseName(AudioSource source) {
    return source == AudioSource::microphone ? "microphone" : "system";
}

}  // namespace sonvex
