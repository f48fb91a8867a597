#include "SonvexAudio/Core/ASR/TdtConfig.hpp"

namespace sonvex {

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig config{};
    return config;
}

}  // namespace sonvex
