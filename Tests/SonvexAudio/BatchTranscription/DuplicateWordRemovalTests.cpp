/*
 * Checks ChunkProcessor::removeDuplicateWords on hand-built token lists. A small shared vocabulary
 * maps ids to pieces, and kept() turns (id, frame) pairs into WindowTokens and returns the ids
 * that survive. The cases fix which of two nearby case variants of one word is dropped and how
 * close "nearby" is. They also fix which inputs pass through untouched: one token, an empty
 * vocabulary, unknown ids and pieces that are not UTF-8.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"

namespace sonvex {
namespace {

// Built once on first use and shared by every case. Pieces that begin with U+2581 start a word,
// and the others continue the word before them, as the Re/ad/re/ad case shows.
const TokenVocabulary& vocabulary() {
    static const TokenVocabulary pieces = {
        {1, "\u2581The"},
        {2, "\u2581the"},
        {3, "\u2581THE"},
        {4, "\u2581the."},
        {5, "\u2581The?"},
        {6, "\u2581,"},
        {7, "\u2581Re"},
        {8, "\u2581re"},
        {9, "ad"},
        {10, "\u25813rd"},
        {11, "\u25813RD"},
        {12, " cat"},
        {13, "\u2581Cat"},
        {14, "\u2581dog"},
        {15, "\u2581\u00C9t\u00E9"},
        {16, "\u2581\u00E9t\u00E9"},
    };
    return pieces;
}

// Words as (id, frame) tokens; the result as the ids left.
std::vector<int> kept(const std::vector<std::pair<int, std::int64_t>>& tokens,
                      const TokenVocabulary& pieces = vocabulary()) {
    std::vector<WindowToken> list;
    // Confidence is the same 0.9 for every token, so only ids and frames differ between cases.
    for (const auto& [id, frame] : tokens) list.push_back({id, frame, 0.9f, 1});
    // The audio source is empty, because only the token list and the vocabulary feed
    // removeDuplicateWords.
    const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}));
    std::vector<int> ids;
    for (const WindowToken& token : processor.removeDuplicateWords(list, pieces)) ids.push_back(token.token);
    return ids;
}

TEST(DuplicateWordRemoval, KeepsTheLowerCaseFormOfANearbyRepetition) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::int64_t>> tokens;
        std::vector<int> expected;
    };
    // Traced: ids 1 and 2 at frames 0 and 25 drop id 1, but at 0 and 26 both stay. All-capital and
    // lower case keep the lower case, and initial capital with all-capital keeps the initial
    // capital. Identical forms and forms after a full stop or question mark keep both. A
    // multi-piece word is dropped whole.
    const Case cases[] = {
        {"capital then lower case", {{1, 0}, {2, 10}, {14, 14}}, {2, 14}},
        {"lower case then capital", {{2, 0}, {1, 10}, {14, 14}}, {2, 14}},
        {"25 frames apart", {{1, 0}, {2, 25}}, {2}},
        {"26 frames apart", {{1, 0}, {2, 26}}, {1, 2}},
        {"the same lower-case word twice", {{2, 0}, {2, 5}}, {2, 2}},
        {"the same capitalised word twice", {{1, 0}, {1, 5}}, {1, 1}},
        {"after a full stop", {{4, 0}, {1, 5}}, {4, 1}},
        {"after a question mark", {{5, 0}, {2, 5}}, {5, 2}},
        {"a punctuation word between", {{1, 0}, {6, 3}, {2, 5}}, {1, 6, 2}},
        {"digits first", {{10, 0}, {11, 5}}, {10, 11}},
        {"initial capital then capitals", {{1, 0}, {3, 5}}, {1}},
        {"capitals then lower case", {{3, 0}, {2, 5}}, {2}},
        {"words of several pieces", {{7, 0}, {9, 2}, {8, 6}, {9, 8}}, {8, 9}},
        {"a space for a word mark", {{13, 0}, {12, 4}}, {12}},
        {"letters beyond ASCII", {{15, 0}, {16, 4}}, {16}},
        {"different words", {{1, 0}, {14, 4}}, {1, 14}},
    };
    for (const Case& c : cases) EXPECT_EQ(kept(c.tokens), c.expected) << c.what;
}

TEST(DuplicateWordRemoval, ShortListsEmptyVocabulariesAndUnknownIdsPassThrough) {
    EXPECT_EQ(kept({{1, 0}}), (std::vector<int>{1}));
    // With an empty vocabulary no piece can be compared, so nothing is removed.
    EXPECT_EQ(kept({{1, 0}, {2, 5}}, {}), (std::vector<int>{1, 2}));
    // An id without a piece joins the word before it, and goes with it.
    EXPECT_EQ(kept({{1, 0}, {99, 2}, {2, 5}}), (std::vector<int>{2}));
    // An unknown id with no word before it stands alone and stays, while the later pair still
    // loses its capital form.
    EXPECT_EQ(kept({{99, 0}, {1, 2}, {2, 5}}), (std::vector<int>{99, 2}));
    // A piece that is not UTF-8 fails nothing.
    EXPECT_EQ(kept({{1, 0}, {2, 5}}, {{1, "\u2581\xFF"}, {2, "\u2581\xFE"}}), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace sonvex
