#include "KorvaneAudioKit/Protocol/Command.hpp"

#include "Platform/Json/JsonDecoding.hpp"

#include <string>

namespace korvane {

CommandID Command::id() const {
    return std::visit([](const auto& command) { return command.id; }, value);
}

Command Command::decode(const platform::json::Reader& reader) {
    // Both are read before the tag is looked at, so a bad id fails even
    // beside a good tag.
    auto tag = reader.get<std::string>("_tag");
    CommandID id(reader.get<std::int64_t>("id"));

    if (tag == "Hello") {
        return Command{Hello{id, reader.get<std::int64_t>("protocol")}};
    }
    if (tag == "Permissions") {
        return Command{Permissions{id}};
    }
    if (tag == "RequestPermission") {
        return Command{RequestPermission{id, readPermissionKind(reader.member("kind"))}};
    }
    if (tag == "StartDetection") {
        return Command{StartDetection{id}};
    }
    if (auto capture = CaptureCommand::decode(tag, reader)) {
        return Command{Capture{id, std::move(*capture)}};
    }
    reader.member("_tag").corrupted("unknown command " + tag);
}

}  // namespace korvane
