// Decodes arbitrary bytes as a voice request: decoding never throws, and a
// request it accepts has an absolute file and spans of finite, non-negative
// numbers. Any reply it could lead to writes as one line.
#include "KorvaneVoiceKit/VoiceWire.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto result = korvane::VoiceWire::decode(bytes);
    if (const auto* failure = std::get_if<korvane::VoiceFailure>(&result)) {
        if (*failure != korvane::VoiceFailure::invalidRequest) {
            std::abort();
        }
        return 0;
    }
    const auto& request = std::get<korvane::VoiceRequest>(result);
    const std::string file = request.file.string();
    if (file.empty() || file.front() != '/') {
        std::abort();
    }
    korvane::VoiceReply::Embeddings embeddings;
    for (const auto& span : request.spans) {
        if (!std::isfinite(span.start) || !std::isfinite(span.end) || span.start < 0 || span.end < 0) {
            std::abort();
        }
        // Within the float range: the conversion of a larger double is undefined.
        embeddings.push_back(std::vector<float>{static_cast<float>(std::fmin(span.start, 1e38)),
                                                static_cast<float>(std::fmin(span.end, 1e38))});
    }
    const std::string line = korvane::VoiceWire::encode(korvane::VoiceReply::embedded(file, embeddings));
    if (line.find('\n') != std::string::npos) {
        std::abort();
    }
    return 0;
}
