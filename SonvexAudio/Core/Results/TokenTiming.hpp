#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {
class Reader;
}

namespace sonvex {

// One decoded token with its time span in seconds from the start of the audio.
struct TokenTiming {
    // The piece text; a piece that begins a word starts with "▁" or a blank.
    std::string token{};
    int tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    // JSON under the field names; every member is required.
    nlohmann::json toJson() const;
    static TokenTiming fromJson(const platform::json::Reader& reader);

    bool operator==(const TokenTiming&) const = default;
};

}  // namespace sonvex
