/*
 * Turns the protocol's reply and event variants into JSON objects that each carry a "_tag" naming
 * their case. Event::toJson opens the top object; a Reply nests its ReplyResult under "result",
 * which nests the body or failure under "body" or "reason". Capture and detection cases delegate
 * to their own encoders, which write into the same object rather than a nested one.
 */
#include "KorvaneAudioKit/Protocol/Event.hpp"

#include "Platform/System/Visitor.hpp"

#include <nlohmann/json.hpp>

namespace korvane {

void ReplyBody::encode(nlohmann::json& object) const {
    std::visit(platform::Visitor{
                   [&](const Hello& hello) {
                       object["_tag"] = "Hello";
                       object["protocol"] = hello.protocol;
                       object["version"] = hello.version;
                   },
                   [&](const Permissions& permissions) {
                       object["_tag"] = "Permissions";
                       object["permissions"] = korvane::toJson(permissions.permissions);
                   },
                   [&](const Capture& capture) { capture.reply.encode(object); },
                   [&](const Detecting&) { object["_tag"] = "Detecting"; },
               },
               value);
}

void Failure::encode(nlohmann::json& object) const {
    std::visit(platform::Visitor{
                   [&](const InvalidCommand& invalid) {
                       object["_tag"] = "InvalidCommand";
                       object["detail"] = invalid.detail;
                   },
                   [&](const Capture& capture) { capture.failure.encode(object); },
               },
               value);
}

void ReplyResult::encode(nlohmann::json& object) const {
    // Starting from an empty object keeps "body" or "reason" an object even when the inner encode
    // adds nothing.
    nlohmann::json inner = nlohmann::json::object();
    if (const auto* ok = std::get_if<Ok>(&value)) {
        object["_tag"] = "Ok";
        ok->body.encode(inner);
        object["body"] = std::move(inner);
    } else {
        object["_tag"] = "Failed";
        // The else branch runs only for Failed, the variant's other case, so std::get cannot throw
        // here.
        std::get<Failed>(value).reason.encode(inner);
        object["reason"] = std::move(inner);
    }
}

nlohmann::json Event::toJson() const {
    nlohmann::json object = nlohmann::json::object();
    std::visit(platform::Visitor{
                   [&](const Reply& reply) {
                       object["_tag"] = "Reply";
                       object["id"] = reply.id.rawValue;
                       nlohmann::json result = nlohmann::json::object();
                       reply.result.encode(result);
                       // For example, Reply id 7 with a Hello body gives
                       // {"_tag":"Reply","id":7,"result":{"_tag":"Ok","body":{"_tag":"Hello","protocol":5,"version":...}}}.
                       object["result"] = std::move(result);
                   },
                   [&](const PermissionsChanged& changed) {
                       object["_tag"] = "PermissionsChanged";
                       object["permissions"] = korvane::toJson(changed.permissions);
                   },
                   [&](const Detection& detection) { detection.event.encode(object); },
                   [&](const Capture& capture) { capture.notice.encode(object); },
               },
               value);
    return object;
}

}  // namespace korvane
