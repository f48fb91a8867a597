/*
 * Keeps one shared default TdtConfig, built on first use by a function-local static and returned
 * by reference to every caller. Also writes every field into one log line.
 */
#include "SonvexAudio/Core/ASR/TdtConfig.hpp"

#include "SonvexAudio/Core/System/FieldText.hpp"

namespace sonvex {

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig config{};
    return config;
}

std::string TdtConfig::toString() const {
    return FieldText("TdtConfig")
        .field("includeTokenDuration", includeTokenDuration)
        .field("maxSymbolsPerStep", maxSymbolsPerStep)
        .field("durationBins", durationBins)
        .field("blankId", blankId)
        .field("boundarySearchFrames", boundarySearchFrames)
        .field("maxTokensPerChunk", maxTokensPerChunk)
        .field("consecutiveBlankLimit", consecutiveBlankLimit)
        .str();
}

}  // namespace sonvex
