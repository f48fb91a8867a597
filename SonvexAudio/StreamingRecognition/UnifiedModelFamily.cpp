/*
 * Picks the display name and model file names from the family's variant: the English Parakeet
 * names when it holds ParakeetEnglish, the multilingual Nemotron names otherwise.
 */
#include "SonvexAudio/StreamingRecognition/UnifiedModelFamily.hpp"

namespace sonvex {

std::string UnifiedModelFamily::displayName() const {
    const auto chosen = language();
    // An empty language means the English family, because language() gives one only for the
    // multilingual variant.
    if (!chosen) return "Parakeet Unified 0.6B";
    // For example, the multilingual family with de gives "Nemotron Unified ASR 0.6B (de)", taking
    // the text from the language table's raw value.
    return "Nemotron Unified ASR 0.6B (" + std::string(toString(*chosen)) + ")";
}

std::string UnifiedModelFamily::streamingEncoderFile(UnifiedEncoderPrecision precision,
                                                     std::string_view contextSuffix) const {
    return isParakeetEnglish() ? ModelNames::ParakeetUnified::streamingEncoderFile(precision, contextSuffix)
                               : ModelNames::NemotronUnified::streamingEncoderFile(precision, contextSuffix);
}

std::string UnifiedModelFamily::decoderFile() const {
    return std::string(isParakeetEnglish() ? ModelNames::ParakeetUnified::decoderFile
                                           : ModelNames::NemotronUnified::decoderFile);
}

std::string UnifiedModelFamily::jointDecisionFile() const {
    return std::string(isParakeetEnglish() ? ModelNames::ParakeetUnified::jointDecisionFile
                                           : ModelNames::NemotronUnified::jointDecisionFile);
}

}  // namespace sonvex
