// SenseVoice tag candidates come from a downloaded vocabulary and its scores
// from model logits: for any pieces (tags or not, any bytes) and any row
// (NaN, infinities, ids past its end) neither may fail, every candidate must
// be a tag of the vocabulary of its kind, and a scored list must be empty or
// sum to one in descending order.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "SonvexAudio/OtherRecognition/SenseVoiceManager.hpp"
#include "SonvexAudio/OtherRecognition/SenseVoiceTagScoring.hpp"
#include "Tests/Fuzz/FuzzInput.hpp"

namespace {

using korvane::fuzz::FuzzInput;

const char* const palette[] = {"<|zh|>",    "<|en|>",      "<|HAPPY|>", "<|SAD|>", "<|Speech|>", "<|BGM|>",
                               "<|woitn|>", "<|withitn|>", "<||>",      "<|a|>",   "<|Zh|>",     "<|\xC3\x89t|>",
                               "<|\xFF|>",  "hello",       "<|",        "|>",      "<|x|y|>",    "\xE2\x96\x81"};

const char* const utf8Palette[] = {"<|zh|>",
                                   "<|ja|>",
                                   "<|HAPPY|>",
                                   "<||>",
                                   "<|",
                                   "|>",
                                   "|",
                                   " ",
                                   "\t",
                                   "\n",
                                   "a",
                                   ("\xE2\x96\x81"
                                    "b"),
                                   "\xE4\xBD\xA0",
                                   "<|x|y|>",
                                   "\xE3\x80\x80"};

// Any float, NaN and infinities among them: four bytes of its bits.
float anyFloat(FuzzInput& reader) {
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits = bits << 8 | reader.byte();
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void check(const std::vector<sonvex::SenseVoiceTagScore>& scores) {
    if (scores.empty()) return;
    float sum = 0.0f;
    for (std::size_t index = 0; index < scores.size(); ++index) {
        const float p = scores[index].probability;
        if (!(p >= 0.0f && p <= 1.0f)) std::abort();
        if (index > 0 && p > scores[index - 1].probability) std::abort();
        sum += p;
    }
    if (std::fabs(sum - 1.0f) > 1e-3f) std::abort();
}

void checkKind(const std::vector<sonvex::SenseVoiceTagScoring::Candidate>& candidates,
               const sonvex::TokenVocabulary& vocabulary) {
    for (const auto& candidate : candidates) {
        const auto found = vocabulary.find(candidate.id);
        if (found == vocabulary.end() || found->second != "<|" + candidate.tag + "|>") std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput reader(data, size);
    sonvex::TokenVocabulary vocabulary;
    const std::size_t pieces = reader.byte() % 32;
    for (std::size_t index = 0; index < pieces; ++index) {
        const int id = static_cast<int>(reader.byte()) - 8;
        const std::uint8_t pick = reader.byte();
        if (pick < 200) {
            vocabulary[id] = palette[pick % std::size(palette)];
        } else {
            vocabulary[id] = "<|" + reader.text(6) + (pick % 2 ? "|>" : "");
        }
    }
    const auto candidates = sonvex::SenseVoiceTagScoring::candidates(vocabulary);
    checkKind(candidates.language, vocabulary);
    checkKind(candidates.emotion, vocabulary);
    checkKind(candidates.event, vocabulary);

    std::vector<float> row(reader.byte() % 64);
    for (float& value : row) {
        const std::uint8_t kind = reader.byte() % 8;
        value = kind == 0   ? std::numeric_limits<float>::quiet_NaN()
                : kind == 1 ? std::numeric_limits<float>::infinity() * (reader.byte() % 2 ? 1.0f : -1.0f)
                : kind == 2 ? anyFloat(reader)
                            : static_cast<float>(static_cast<int>(reader.byte()) - 128) / 8.0f;
    }
    check(sonvex::SenseVoiceTagScoring::scores(row, candidates.language));
    check(sonvex::SenseVoiceTagScoring::scores(row, candidates.emotion));
    check(sonvex::SenseVoiceTagScoring::scores(row, candidates.event));

    // Decoded text (pieces of a JSON vocabulary are UTF-8) splits without
    // failing, and names a language exactly when it holds a tag.
    std::string decoded;
    for (std::size_t count = reader.byte() % 16; count > 0; --count) {
        const char* piece = utf8Palette[reader.byte() % std::size(utf8Palette)];
        decoded += piece;
    }
    const auto split = sonvex::SenseVoiceManager::splitTags(decoded);
    if (split.tags.empty() != !split.language.has_value()) std::abort();
    return 0;
}
