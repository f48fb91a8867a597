#include "SonvexAudio/Core/Diarization/DiarizerConfig.hpp"

namespace sonvex {

const DiarizerConfig& DiarizerConfig::defaultConfig() {
    static const DiarizerConfig config{};
    return config;
}

}  // namespace sonvex
