// Any context and options either encode into ids the model can take (every
// kept byte plus 1, zero padding, one mask entry per option, truncation said
// as it happened) or are refused with the classifier's own input errors; any
// 32 logits and probabilities are either refused as invalid output or give
// probabilities within [0, 1] that sum to 1 and an index among the options.
//
// Input: a flags byte, 64 four-byte values (logits, then probabilities), then
// the context and the options separated by byte 0xFE.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SonvexAudio/OtherRecognition/TamselManager.hpp"

namespace {

using sonvex::TamselError;
using sonvex::TamselManager;

void checkEncoding(const std::string& context, const std::vector<std::string>& options) {
    sonvex::TamselEncodedInput encoded;
    try {
        encoded = TamselManager::encodeInputs(context, options);
    } catch (const TamselError& error) {
        const auto& value = error.value();
        if (std::holds_alternative<TamselError::InvalidModel>(value) ||
            std::holds_alternative<TamselError::InvalidOutput>(value))
            std::abort();
        return;
    }
    if (context.empty() || options.size() < 2 || options.size() > 32) std::abort();
    const auto idsMatch = [](const std::string& text, const std::int32_t* ids, std::size_t limit) {
        for (std::size_t index = 0; index < limit; ++index) {
            const std::int32_t expected = index < text.size() ? static_cast<unsigned char>(text[index]) + 1 : 0;
            if (ids[index] != expected) return false;
        }
        return true;
    };
    if (!idsMatch(context, encoded.contextIds.data(), 224) || encoded.contextWasTruncated != (context.size() > 224))
        std::abort();
    std::vector<std::int64_t> truncated;
    for (std::size_t slot = 0; slot < 32; ++slot) {
        const bool used = slot < options.size();
        if (encoded.optionMask[slot] != (used ? 1 : 0)) std::abort();
        if (!idsMatch(used ? options[slot] : std::string(), encoded.optionIds.data() + slot * 96, 96)) std::abort();
        if (used && options[slot].empty()) std::abort();
        if (used && options[slot].size() > 96) truncated.push_back(static_cast<std::int64_t>(slot));
    }
    if (encoded.truncatedOptionIndices != truncated) std::abort();
}

void checkDecision(const float* logits, const float* probabilities, std::int64_t count) {
    sonvex::TamselDecision decision;
    try {
        decision = TamselManager::decide({logits, 32}, {probabilities, 32}, count);
    } catch (const TamselError& error) {
        if (!std::holds_alternative<TamselError::InvalidOutput>(error.value())) std::abort();
        return;
    }
    if (count < 2 || count > 32) std::abort();
    const auto live = static_cast<std::size_t>(count);
    if (decision.probabilities.size() != live || decision.liveLogits.size() != live ||
        decision.liveRawProbabilities.size() != live)
        std::abort();
    if (decision.selectedIndex < 0 || decision.selectedIndex >= count) std::abort();
    double sum = 0;
    for (const float p : decision.probabilities) {
        if (!(p >= 0.0f && p <= 1.0f)) std::abort();
        if (p > decision.probabilities[static_cast<std::size_t>(decision.selectedIndex)]) std::abort();
        sum += p;
    }
    if (std::fabs(sum - 1.0) > 1e-5) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t valuesSize = 64 * 4;
    if (size < 1 + valuesSize) return 0;
    const std::uint8_t flags = data[0];
    float logits[32];
    float probabilities[32];
    std::uint32_t raw[64];
    std::memcpy(raw, data + 1, valuesSize);
    // Raw bit patterns reach every float; the plain forms give outputs a
    // model could send, so that accepted decisions are common too.
    for (std::size_t index = 0; index < 32; ++index) {
        if (flags & 1) {
            std::memcpy(&logits[index], &raw[index], 4);
        } else {
            logits[index] = static_cast<float>(static_cast<std::int32_t>(raw[index])) / 65536.0f;
        }
        if (flags & 2) {
            std::memcpy(&probabilities[index], &raw[32 + index], 4);
        } else {
            probabilities[index] = static_cast<float>(raw[32 + index] % 1001) / 1000.0f;
        }
    }

    std::string context;
    std::vector<std::string> options;
    std::string* field = &context;
    for (std::size_t at = 1 + valuesSize; at < size; ++at) {
        if (data[at] == 0xFE) {
            options.emplace_back();
            field = &options.back();
        } else {
            field->push_back(static_cast<char>(data[at]));
        }
    }
    const auto count = static_cast<std::int64_t>(options.size());
    if (!(flags & 2)) {
        // Padded slots hold nothing unless the flags say otherwise.
        for (std::int64_t index = count; index < 32 && !(flags & 4); ++index)
            probabilities[static_cast<std::size_t>(index)] = 0.0f;
    }
    checkEncoding(context, options);
    checkDecision(logits, probabilities, (flags & 8) ? static_cast<std::int64_t>(flags >> 4) * 3 - 4 : count);
    return 0;
}
