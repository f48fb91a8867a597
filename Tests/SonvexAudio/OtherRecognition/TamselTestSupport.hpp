#pragma once

// What the Tamsel tests share: where the build put the tiny model sets, the
// classifier's error seen from a call, and the host's softmax to compare
// with.

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "SonvexAudio/OtherRecognition/TamselError.hpp"

namespace sonvex::testing {

// The folder TamselModelSet::writeAll filled at build time.
inline std::filesystem::path tamselSets() { return KORVANE_TAMSEL_MODELS; }
inline std::filesystem::path tamselBundle() {
    return tamselSets() / "served" / "tamsel" / "tamsel_fp16_options32.mlmodelc";
}
inline std::filesystem::path tamselPackage() {
    return tamselSets() / "package" / "tamsel" / "tamsel_fp16_options32.mlpackage";
}
inline std::filesystem::path tamselVariant(const std::string& bundle) { return tamselSets() / "variants" / bundle; }

// The TamselError a call throws, or none when it returns.
template <typename Call>
std::optional<TamselError> tamselErrorOf(Call&& call) {
    try {
        call();
    } catch (const TamselError& error) {
        return error;
    }
    return std::nullopt;
}

template <typename Call>
std::string tamselErrorText(Call&& call) {
    const auto error = tamselErrorOf(call);
    return error ? error->what() : "(no TamselError)";
}

// The softmax of live logits as the host must compute it: in double, then
// narrowed.
inline std::vector<float> hostSoftmax(const std::vector<float>& logits) {
    double largest = -std::numeric_limits<double>::infinity();
    for (const float logit : logits) largest = std::max(largest, static_cast<double>(logit));
    double sum = 0;
    for (const float logit : logits) sum += std::exp(logit - largest);
    std::vector<float> probabilities;
    for (const float logit : logits) probabilities.push_back(static_cast<float>(std::exp(logit - largest) / sum));
    return probabilities;
}

}  // namespace sonvex::testing
