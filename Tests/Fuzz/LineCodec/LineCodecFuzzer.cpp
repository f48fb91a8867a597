// Feeds arbitrary bytes to the command line reader as the command loop
// delivers them (raw and with their UTF-8 repaired). Decoding never throws;
// whatever the answer is, the line written for it is one JSON object on one
// line that echoes the command's id.
#include "KorvaneAudio/CommandLoop.hpp"
#include "KorvaneAudioKit/Protocol/LineCodec.hpp"
#include "Platform/Json/JsonDecoding.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace korvane;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void answerOnce(std::string_view line) {
    auto decoded = LineCodec::decodeCommand(line);
    std::optional<Event> answer;
    std::optional<CommandID> id;
    if (auto* error = std::get_if<LineError>(&decoded)) {
        check(error->detail.find('\n') == std::string::npos);
        if (!error->id) {
            return;
        }
        id = error->id;
        answer.emplace(Event{
            Event::Reply{*id, ReplyResult{ReplyResult::Failed{Failure{Failure::InvalidCommand{error->detail}}}}}});
    } else {
        id = std::get<Command>(decoded).id();
        answer.emplace(Event{Event::Reply{*id, ReplyResult{ReplyResult::Ok{ReplyBody{ReplyBody::Detecting{}}}}}});
    }
    auto text = LineCodec::encode(*answer);
    check(text.find('\n') == std::string::npos);
    auto parsed = platform::json::parse(text);
    check(parsed.is_object() && parsed.at("id").get<std::int64_t>() == id->rawValue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    answerOnce(bytes);
    auto repaired = repairedUtf8(bytes);
    check(repairedUtf8(repaired) == repaired);
    answerOnce(repaired);
    return 0;
}
