/*
 * Tags and encodes the capture engine's replies with one visitor lambda per case, so std::visit
 * fails to compile if a new alternative gets no lambda.
 */
#include "KorvaneAudioKit/Capture/CaptureReply.hpp"

#include "Platform/System/Visitor.hpp"

#include <nlohmann/json.hpp>

namespace korvane {

std::string_view CaptureReply::tag() const noexcept {
    // Each lambda returns a view of a string literal, so the returned view never dangles.
    return std::visit(platform::Visitor{
                          [](const Started&) { return std::string_view("Started"); },
                          [](const Paused&) { return std::string_view("Paused"); },
                          [](const Resumed&) { return std::string_view("Resumed"); },
                          [](const Stopped&) { return std::string_view("Stopped"); },
                          [](const Finalized&) { return std::string_view("Finalized"); },
                          [](const Inputs&) { return std::string_view("Inputs"); },
                      },
                      value);
}

void CaptureReply::encode(nlohmann::json& object) const {
    // The tag is written first, then the case's fields. Paused, Resumed and Stopped all write only
    // "samples".
    object["_tag"] = std::string(tag());
    std::visit(platform::Visitor{
                   [&](const Started& started) {
                       object["sampleRate"] = started.sampleRate;
                       // Starting from an explicit array makes an empty lane list encode as []
                       // rather than null.
                       nlohmann::json lanes = nlohmann::json::array();
                       for (const auto& lane : started.lanes) {
                           lanes.push_back(toJson(lane));
                       }
                       object["lanes"] = std::move(lanes);
                   },
                   [&](const Paused& paused) { object["samples"] = paused.samples; },
                   [&](const Resumed& resumed) { object["samples"] = resumed.samples; },
                   [&](const Stopped& stopped) { object["samples"] = stopped.samples; },
                   [&](const Finalized& finalized) {
                       object["samples"] = finalized.samples;
                       // A finalize without a file writes "file": null, so the key is always
                       // present.
                       object["file"] = finalized.file ? nlohmann::json(*finalized.file) : nlohmann::json(nullptr);
                   },
                   [&](const Inputs& inputs) { object["inputs"] = toJson(inputs.inputs); },
               },
               value);
}

}  // namespace korvane
