/*
 * Decodes a capture command from its tag and the reader's object into the matching variant case.
 */
#include "KorvaneAudioKit/Capture/CaptureCommand.hpp"

#include "Platform/Json/JsonDecoding.hpp"

namespace korvane {

std::optional<CaptureCommand> CaptureCommand::decode(std::string_view tag, const platform::json::Reader& reader) {
    // These are deferred so that each case reads only its own members, in the order its statements
    // run. That order decides which missing member is reported first.
    auto sessionId = [&] { return readSessionID(reader.member("sessionId")); };
    auto directory = [&] { return reader.get<std::string>("directory"); };
    auto input = [&] { return reader.getNullable<std::string>("input"); };

    // StartCapture reads sessionId, directory, input and then systemAudio.
    if (tag == "StartCapture") {
        Start start;
        start.sessionId = sessionId();
        start.directory = directory();
        start.input = input();
        start.systemAudio = reader.get<bool>("systemAudio");
        return CaptureCommand{std::move(start)};
    }
    if (tag == "SelectInput") {
        return CaptureCommand{SelectInput{input()}};
    }
    if (tag == "Pause") {
        return CaptureCommand{Pause{sessionId()}};
    }
    if (tag == "Resume") {
        return CaptureCommand{Resume{sessionId()}};
    }
    if (tag == "StopCapture") {
        return CaptureCommand{Stop{sessionId()}};
    }
    if (tag == "Finalize") {
        Finalize finalize;
        finalize.sessionId = sessionId();
        finalize.directory = directory();
        return CaptureCommand{std::move(finalize)};
    }
    // An unknown tag reads no members and gives nothing.
    return std::nullopt;
}

}  // namespace korvane
