/*
 * Gives the normalizer one process-wide instance and a rule entry that only logs a warning, so
 * added rules are dropped.
 */
#include "SonvexAudio/Transducer/TextNormalizer.hpp"

#include "SonvexAudio/Core/Logging/AppLogger.hpp"

namespace sonvex {

namespace {

const AppLogger& itnLogger() {
    static const AppLogger logger(AppLogger::defaultSubsystem(), "ITN");
    return logger;
}

}  // namespace

TextNormalizer& TextNormalizer::shared() {
    // A function-local static, built once on the first call even when several threads call at
    // once.
    static TextNormalizer instance;
    return instance;
}

void TextNormalizer::addRule(const std::string& /*spoken*/, const std::string& /*written*/) const {
    itnLogger().warning("addRule ignored: NemoTextProcessing engine not linked");
}

}  // namespace sonvex
