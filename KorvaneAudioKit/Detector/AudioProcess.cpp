#include "KorvaneAudioKit/Detector/AudioProcess.hpp"

#include <nlohmann/json.hpp>

namespace korvane {

namespace {

nlohmann::json orNull(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json toJson(const AudioProcess& process) {
    return nlohmann::json{
        {"pid", process.pid},         {"bundleId", orNull(process.bundleId)},
        {"app", orNull(process.app)}, {"input", process.input},
        {"output", process.output},   {"inputs", process.inputs},
    };
}

}  // namespace korvane
