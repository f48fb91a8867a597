/*
 * Serialises one transcribed word to and from JSON and derives three views of a whole result: its
 * joined text, its speaker turns and its speed ratio. A turn's text and the result's text both
 * come from the same joining helper, so they are built the same way.
 */
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteResult.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/Json/JsonWriter.hpp"

namespace sonvex {

namespace {

// Puts one blank between neighbours and none at either end: words "a", "b", "c" give "a b c", and
// no words give an empty string.
std::string joinedTexts(const std::vector<NemotronTranscribeLiteWord>& words) {
    std::string text;
    for (std::size_t index = 0; index < words.size(); ++index) {
        if (index > 0) text += ' ';
        text += words[index].text;
    }
    return text;
}

}  // namespace

nlohmann::json NemotronTranscribeLiteWord::toJson() const {
    nlohmann::json json = {{"text", text}, {"start", start}};
    // An absent speaker leaves the key out instead of writing null; fromJson reads either form
    // back as absent.
    if (speaker) json["speaker"] = *speaker;
    return json;
}

NemotronTranscribeLiteWord NemotronTranscribeLiteWord::fromJson(const platform::json::Reader& reader) {
    NemotronTranscribeLiteWord word;
    word.text = reader.get<std::string>("text");
    word.start = reader.get<double>("start");
    word.speaker = reader.getOptional<int>("speaker");
    return word;
}

std::string NemotronTranscribeLiteWord::encodeJson() const { return platform::json::writeLine(toJson()); }

NemotronTranscribeLiteWord NemotronTranscribeLiteWord::decodeJson(std::string_view text) {
    const nlohmann::json document = platform::json::parse(text);
    return fromJson(platform::json::Reader(document));
}

std::string NemotronTranscribeLiteResult::Turn::text() const { return joinedTexts(words); }

std::string NemotronTranscribeLiteResult::text() const { return joinedTexts(words); }

std::vector<NemotronTranscribeLiteResult::Turn> NemotronTranscribeLiteResult::turns() const {
    std::vector<Turn> turns;
    for (const auto& word : words) {
        // std::optional compares absent with absent as equal, and an absent
        // speaker with a present one as different.
        if (turns.empty() || turns.back().speaker != word.speaker) {
            // Each turn takes its first word's speaker and start. For example, speakers 1, 1,
            // absent, 1 give three turns of two, one and one words.
            turns.push_back({word.speaker, word.start, {}});
        }
        turns.back().words.push_back(word);
    }
    return turns;
}

double NemotronTranscribeLiteResult::rtfx() const {
    // For example, 60 s of audio in 3 s of work gives 20. A zero total time gives 0 instead of
    // dividing by zero.
    return timings.totalSeconds > 0 ? durationSeconds / timings.totalSeconds : 0.0;
}

}  // namespace sonvex
