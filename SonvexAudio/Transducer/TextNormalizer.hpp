#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "SonvexAudio/Core/Results/ASRResult.hpp"

namespace sonvex {

// The SDK's entry point for inverse text normalisation (spoken form to
// written form) and its custom rules. No normalisation engine is linked into
// this build: every operation gives its input back, the availability flags
// say so, and rules are accepted and ignored with a warning each, so callers
// keep working without normalisation. Any thread may call anything.
class TextNormalizer {
public:
    TextNormalizer() = default;

    // The process-wide instance, made on first use.
    static TextNormalizer& shared();

    bool isNativeAvailable() const noexcept { return isNativeAvailable_; }
    bool isTnAvailable() const noexcept { return false; }

    std::string normalize(const std::string& text) const { return text; }
    std::string tnNormalize(const std::string& text) const { return text; }
    std::string tnNormalizeSentence(const std::string& text) const { return text; }
    std::string normalizeSentence(const std::string& text) const { return text; }
    std::string normalizeSentence(const std::string& text, std::uint32_t /*maxSpanTokens*/) const { return text; }
    std::string normalizeSentence(const std::string& text, std::uint32_t /*maxSpanTokens*/,
                                  bool /*smallNumbersAsWords*/) const {
        return text;
    }
    ASRResult normalize(const ASRResult& result) const { return result; }

    // Logs "addRule ignored: NemoTextProcessing engine not linked" at warning
    // level on the "ITN" logger; nothing is stored.
    void addRule(const std::string& spoken, const std::string& written) const;
    bool removeRule(const std::string& /*spoken*/) const { return false; }
    void clearRules() const {}
    int ruleCount() const noexcept { return 0; }
    // The engine's version; none without an engine.
    std::optional<std::string> version() const { return std::nullopt; }

private:
    bool isNativeAvailable_ = false;
};

}  // namespace sonvex
