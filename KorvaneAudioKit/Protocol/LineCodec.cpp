#include "KorvaneAudioKit/Protocol/LineCodec.hpp"

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

#include <nlohmann/json.hpp>

namespace korvane {

namespace {

using platform::json::DecodingError;

std::string describe(const DecodingError& error) {
    switch (error.kind()) {
        case DecodingError::Kind::typeMismatch:
        case DecodingError::Kind::valueNotFound:
            return "bad " + error.path();
        case DecodingError::Kind::keyNotFound:
            return "missing " + (error.codingPath().empty() ? std::string() : error.codingPath().back().text());
        case DecodingError::Kind::dataCorrupted:
            return error.description();
    }
    return error.what();
}

// The id of a line that failed as a whole, when its top object still has an
// integer "id".
std::optional<CommandID> readIdOnly(std::string_view line) {
    try {
        auto document = platform::json::parse(line);
        platform::json::Reader reader(document);
        return CommandID(reader.get<std::int64_t>("id"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::variant<Command, LineError> LineCodec::decodeCommand(std::string_view line) {
    std::string detail;
    try {
        auto document = platform::json::parse(line);
        return Command::decode(platform::json::Reader(document));
    } catch (const DecodingError& error) {
        detail = describe(error);
    } catch (const std::exception& error) {
        detail = error.what();
    }
    return LineError{readIdOnly(line), std::move(detail)};
}

std::string LineCodec::encode(const Event& event) { return platform::json::writeLine(event.toJson()); }

}  // namespace korvane
