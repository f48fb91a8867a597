#include "KorvaneAudioKit/Protocol/LineCodec.hpp"

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>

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

// A decoding error's text can quote the host's own values ("unknown command
// ..."): control characters in them are written as escapes, so that the text
// stays one line in the log and cannot pass for lines of its own.
std::string printable(std::string text) {
    const auto control = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    };
    if (std::none_of(text.begin(), text.end(), control)) {
        return text;
    }
    std::string escaped;
    for (const char c : text) {
        if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (control(c)) {
            char code[7];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            escaped += code;
        } else {
            escaped += c;
        }
    }
    return escaped;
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
    return LineError{readIdOnly(line), printable(std::move(detail))};
}

std::string LineCodec::encode(const Event& event) { return platform::json::writeLine(event.toJson()); }

}  // namespace korvane
