#pragma once

namespace sonvex {

/// The live input stream a recogniser is fed from.
enum class AudioSource {
    microphone,
    system,
};

}  // namespace sonvex
