#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {
class Reader;
}

namespace sonvex {

// One word of a Nemotron 3.5 Zaruzuvozu Dare transcription: its text without
// the word-start marker, its start in seconds from the beginning of the
// audio, and, in an attributed transcription, its speaker slot (0 to 7).
//
// JSON: {"speaker": 1, "start": 0.48, "text": "hello"}; "speaker" is left
// out when absent. Decoding needs "text" and "start", reads a missing or null
// "speaker" as absent and ignores other keys; a value of another type throws
// platform::json::DecodingError.
struct NemotronTranscribeLiteWord {
    std::string text;
    double start = 0.0;
    std::optional<int> speaker;

    bool operator==(const NemotronTranscribeLiteWord&) const = default;

    nlohmann::json toJson() const;
    static NemotronTranscribeLiteWord fromJson(const platform::json::Reader& reader);
    // One line of compact JSON, and its inverse (which also throws
    // DecodingError for text that is not JSON).
    std::string encodeJson() const;
    static NemotronTranscribeLiteWord decodeJson(std::string_view text);
};

// What one transcription gives: the words in the order of their starts, the
// audio's length and the wall-clock time of each stage.
struct NemotronTranscribeLiteResult {
    struct Timings {
        // Front end and encoder.
        double encoderSeconds = 0.0;
        // CTC head, collapse and word building.
        double ctcSeconds = 0.0;
        // Diarizer loading and diarization; only in an attributed transcription.
        std::optional<double> diarizerSeconds;
        double totalSeconds = 0.0;

        bool operator==(const Timings&) const = default;
    };

    // Consecutive words of one speaker (or of no speaker).
    struct Turn {
        std::optional<int> speaker;
        double start = 0.0;
        std::vector<NemotronTranscribeLiteWord> words;

        std::string text() const;
        bool operator==(const Turn&) const = default;
    };

    std::vector<NemotronTranscribeLiteWord> words;
    // Sample count / 16000.
    double durationSeconds = 0.0;
    Timings timings;

    // The words' texts joined by one blank.
    std::string text() const;
    // A new turn wherever the speaker differs from the speaker of the
    // current turn's first word (absent equals absent only); none without
    // words.
    std::vector<Turn> turns() const;
    // Audio seconds per second of work; 0 when no time was measured.
    double rtfx() const;
};

}  // namespace sonvex
