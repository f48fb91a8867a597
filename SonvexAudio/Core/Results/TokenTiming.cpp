/*
 * Converts one token timing to and from JSON. Every one of its five fields is always written and
 * always read back.
 */
#include "SonvexAudio/Core/Results/TokenTiming.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

namespace sonvex {

nlohmann::json TokenTiming::toJson() const {
    return {
        {"token", token},
        {"tokenId", tokenId},
        {"startTime", startTime},
        {"endTime", endTime},
        {"confidence", platform::json::float32(confidence)},
    };
}

TokenTiming TokenTiming::fromJson(const platform::json::Reader& reader) {
    TokenTiming timing;
    timing.token = reader.get<std::string>("token");
    // The id is read as an int, matching the field's type.
    timing.tokenId = reader.get<int>("tokenId");
    timing.startTime = reader.get<double>("startTime");
    timing.endTime = reader.get<double>("endTime");
    timing.confidence = reader.get<float>("confidence");
    return timing;
}

}  // namespace sonvex
