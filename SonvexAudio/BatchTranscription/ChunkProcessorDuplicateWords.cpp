/*
 * Drops one of two neighbouring words that differ only in letter case and start within the seam
 * overlap's span of frames, preferring the lower-case copy. wordsOf groups the tokens into words,
 * opening one at each piece that starts a word, and records each word's trimmed text and whether
 * it ends a sentence. The main loop compares each word with a reference word and clears its keep
 * flag. The kept words' tokens are then joined again in their original order.
 */
#include <cmath>

#include "Platform/Unicode/UnicodeForms.hpp"
#include "Platform/Unicode/UnicodeText.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"

namespace sonvex {

namespace {

// One word of the joined list while the pass runs.
struct Word {
    std::vector<WindowToken> tokens;
    // The word's text without punctuation and blanks at either end.
    std::string core;
    std::int64_t startTimestamp = 0;
    bool endsSentence = false;
};

std::string_view pieceOf(const TokenVocabulary& vocabulary, int token) {
    const auto found = vocabulary.find(token);
    return found == vocabulary.end() ? std::string_view() : std::string_view(found->second);
}

std::vector<Word> wordsOf(const std::vector<WindowToken>& tokens, const TokenVocabulary& vocabulary) {
    std::vector<Word> words;
    std::vector<std::string> texts;
    for (const WindowToken& token : tokens) {
        const std::string_view piece = pieceOf(vocabulary, token.token);
        // The first token always opens a word, even when its piece does not start one, so every
        // token belongs to exactly one word.
        if (words.empty() || ASRConstants::startsWord(piece)) {
            words.push_back({{}, {}, token.timestamp, false});
            texts.emplace_back();
        }
        words.back().tokens.push_back(token);
        texts.back() += ASRConstants::droppingWordStart(piece);
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Pieces that are not UTF-8 are read with replacement characters
        // rather than failing the pass.
        const std::string text = platform::unicode::repairingUtf8(texts[i]);
        words[i].core = platform::unicode::trimmingPunctuationAndBlanks(text);
        const char last = text.empty() ? '\0' : text.back();
        // The untrimmed text's last byte is tested, so trailing blanks or other marks after the
        // period leave this false.
        words[i].endsSentence = last == '.' || last == '?' || last == '!' || last == ':';
    }
    return words;
}

bool beginsWithLetter(const std::string& text) {
    const std::u32string scalars = platform::unicode::scalars(text);
    return !scalars.empty() &&
           platform::unicode::majorCategory(platform::unicode::generalCategory(scalars.front())) == 'L';
}

}  // namespace

std::vector<WindowToken> ChunkProcessor::removeDuplicateWords(const std::vector<WindowToken>& tokens,
                                                              const TokenVocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    // Converts the overlap into frames of 0.08 s: an overlap of 1.0 s gives round(12.5) = 13
    // frames.
    const auto repetitionFrames = static_cast<std::int64_t>(std::round(overlapSeconds / 0.08));
    std::vector<Word> words = wordsOf(tokens, vocabulary);
    std::vector<bool> keep(words.size(), true);

    std::optional<std::size_t> reference;
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (!reference) {
            reference = w;
            continue;
        }
        const Word& earlier = words[*reference];
        const Word& word = words[w];
        // A word of only punctuation has an empty core and becomes the reference, so a mark
        // between two copies keeps them both.
        if (earlier.core.empty() || word.core.empty() || earlier.core == word.core) {
            reference = w;
            continue;
        }
        const std::string earlierLower = platform::unicode::lowercased(earlier.core);
        const std::string wordLower = platform::unicode::lowercased(word.core);
        // Only the same word in two letter cases, close together and not
        // across a sentence end (where the capital may be the sentence's).
        if (earlierLower != wordLower || !beginsWithLetter(word.core) || earlier.endsSentence ||
            word.startTimestamp - earlier.startTimestamp > repetitionFrames) {
            reference = w;
            continue;
        }
        // "Hello" then "hello" drops "Hello" and moves the reference on. "hello" then "Hello"
        // drops the later word and leaves the reference in place, so a third copy is checked
        // against the kept one.
        if (word.core != wordLower) {
            keep[w] = false;
        } else if (earlier.core != earlierLower) {
            keep[*reference] = false;
            reference = w;
        } else {
            keep[w] = false;
        }
    }

    std::vector<WindowToken> result;
    result.reserve(tokens.size());
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (keep[w]) result.insert(result.end(), words[w].tokens.begin(), words[w].tokens.end());
    }
    return result;
}

}  // namespace sonvex
