/*
 * Builds the encoder ladder: the functions of a multi-function encoder bundle named
 * enc_<milliseconds>ms, each loaded as its own model and paired with the length of its mel input,
 * then sorted by duration. The default model is reused for the function whose length it already
 * has. A function that fails to load is logged and left out, so the ladder may be empty.
 */
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelAsset.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/System/OperatingSystemVersion.hpp"
#include "SonvexAudio/Transducer/AsrModels.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

namespace sonvex {

using platform::ml::MLComputeUnits;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;

namespace {

// The last dimension of the model's "mel" input, when it declares one.
std::optional<std::int64_t> melFrames(const MLModel& model) {
    // A missing "mel" input, a missing array constraint or an empty shape each give nullopt,
    // leaving the caller to fall back.
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    const auto mel = inputs.find("mel");
    if (mel == inputs.end() || !mel->second.multiArrayConstraint || mel->second.multiArrayConstraint->shape.empty()) {
        return std::nullopt;
    }
    return mel->second.multiArrayConstraint->shape.back();
}

}  // namespace

// Accepts "enc_", then an optionally signed decimal integer, then "ms". "enc_5000ms" gives 5000
// and "enc_-20ms" gives -20, while "enc_ms", "enc_--5ms", "enc_5.5ms" and "enc_x" give nullopt.
std::optional<std::int64_t> AsrModels::ladderFunctionMilliseconds(std::string_view name) noexcept {
    constexpr std::string_view prefix = "enc_";
    constexpr std::string_view suffix = "ms";
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return std::nullopt;
    }
    std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (number.empty()) return std::nullopt;
    const bool negative = number.front() == '-';
    if (number.front() == '+' || number.front() == '-') number.remove_prefix(1);
    if (number.empty() || number.front() == '+' || number.front() == '-') return std::nullopt;
    std::int64_t value = 0;
    // from_chars refuses a number past the range instead of wrapping it.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc{} || end != number.data() + number.size()) {
        // "-9223372036854775808" is in range only with its sign.
        if (negative && number == "9223372036854775808") return std::numeric_limits<std::int64_t>::min();
        return std::nullopt;
    }
    // value is never negative here, so negating it cannot overflow.
    return negative ? -value : value;
}

std::vector<EncoderLadderFunction> AsrModels::loadEncoderLadder(const std::filesystem::path& encoderURL,
                                                                MLComputeUnits computeUnits,
                                                                const std::shared_ptr<MLModel>& defaultModel) {
    std::vector<EncoderLadderFunction> ladder;
    // Multi-function bundles need the runtime of macOS 15.
    if (!OperatingSystemVersion::isAtLeast({15, 0, 0})) return ladder;
    std::shared_ptr<platform::ml::MLModelAsset> asset;
    try {
        // A bundle that cannot be opened, or a null asset, just means no ladder.
        asset = platform::ml::MLModelAsset::make(encoderURL);
    } catch (...) {
        return ladder;
    }
    if (!asset) return ladder;
    const std::optional<std::int64_t> defaultLength = defaultModel ? melFrames(*defaultModel) : std::nullopt;
    // Read once: gcc cannot see that the optional is engaged inside the loop.
    const bool hasDefaultLength = defaultLength.has_value();
    const std::int64_t defaultFrames = defaultLength.value_or(0);

    for (const auto& name : asset->functionNames()) {
        const auto milliseconds = ladderFunctionMilliseconds(name);
        if (!milliseconds) continue;
        const double seconds = static_cast<double>(*milliseconds) / 1000.0;
        // Mel length expected for the duration, truncated: enc_5000ms gives 5.0 s and 501, while
        // enc_1234ms gives 123.4, truncated to 123, then 124.
        const auto expectedLength = static_cast<std::int64_t>(seconds * 100.0) + 1;
        // The function matching the default model's length reuses that model instead of loading it
        // a second time.
        if (hasDefaultLength && defaultFrames == expectedLength) {
            ladder.push_back({seconds, defaultFrames, defaultModel});
            continue;
        }
        // Each other function gets its own configuration naming it, on the encoder's compute units
        // with low-precision GPU accumulation allowed; its load time is logged in whole
        // milliseconds.
        MLModelConfiguration configuration;
        configuration.setComputeUnits(computeUnits);
        configuration.setAllowLowPrecisionAccumulationOnGPU(true);
        configuration.setFunctionName(name);
        const auto started = std::chrono::steady_clock::now();
        try {
            auto model = MLModel::load(encoderURL, configuration);
            const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
            // A model whose mel length cannot be read keeps the length its name implies.
            const auto length = melFrames(*model).value_or(expectedLength);
            ladder.push_back({seconds, length, std::move(model)});
            char milliText[64];
            std::snprintf(milliText, sizeof milliText, "%.0f", elapsed.count());
            logger().info("Loaded encoder function " + name + " in " + milliText + " ms");
        } catch (const std::exception& error) {
            logger().warning("Encoder function " + name + " failed to load: " + error.what());
        }
    }
    // stable_sort keeps functions of equal duration in the order the asset listed them.
    std::stable_sort(ladder.begin(), ladder.end(), [](const EncoderLadderFunction& a, const EncoderLadderFunction& b) {
        return a.seconds < b.seconds;
    });
    return ladder;
}

}  // namespace sonvex
