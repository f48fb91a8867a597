#pragma once

#include <span>
#include <string>
#include <vector>

#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

namespace sonvex {

// One scored tag: its name without "<|" and "|>" ("HAPPY") and its
// probability among the tags of its kind.
struct SenseVoiceTagScore {
    std::string tag;
    float probability = 0.0f;

    bool operator==(const SenseVoiceTagScore&) const = default;
};

// The language, emotion and event probabilities of one transcription, each
// list in descending probability.
struct SenseVoiceTagScores {
    std::vector<SenseVoiceTagScore> language;
    std::vector<SenseVoiceTagScore> emotion;
    std::vector<SenseVoiceTagScore> event;

    // Three empty lists.
    static const SenseVoiceTagScores& empty();
    bool operator==(const SenseVoiceTagScores&) const = default;
};

// Tag probabilities from the encoder's first output frames: the vocabulary's
// tag tokens are found once per manager, and each row is scored by a softmax
// over the candidates of one kind only. Pure functions; safe from any thread.
namespace SenseVoiceTagScoring {

struct Candidate {
    int id = 0;
    std::string tag;

    bool operator==(const Candidate&) const = default;
};

struct Candidates {
    std::vector<Candidate> language;
    std::vector<Candidate> emotion;
    std::vector<Candidate> event;

    bool operator==(const Candidates&) const = default;
};

// The fixed emotion and event tag lists, in candidate order.
const std::vector<std::string>& emotionTags();
const std::vector<std::string>& eventTags();

// Pieces "<|name|>" longer than four characters are tags. Emotion and event
// candidates follow the fixed lists (names the vocabulary lacks are left
// out); language candidates are the lower-case names without "itn", by id.
Candidates candidates(const TokenVocabulary& vocabulary);

// The candidates whose id lies inside the row and whose logit is finite,
// each with exp(logit - max) / sum in single precision, largest first
// (stable); empty when none is left or the sum is not positive.
std::vector<SenseVoiceTagScore> scores(std::span<const float> logits, const std::vector<Candidate>& candidates);

}  // namespace SenseVoiceTagScoring
}  // namespace sonvex
