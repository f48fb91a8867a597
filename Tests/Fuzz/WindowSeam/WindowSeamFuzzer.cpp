// The window seam reads pieces of a downloaded vocabulary and token lists,
// frames and counts that streaming callers hand in: for any of them it must
// neither fail nor read out of range, and what it drops must lie inside the
// lists it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "SonvexAudio/BatchTranscription/TrailingWords.hpp"
#include "SonvexAudio/BatchTranscription/WindowSeam.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "Tests/Fuzz/FuzzInput.hpp"

namespace {

using korvane::fuzz::FuzzInput;

// Pieces that steer the word rules, then arbitrary bytes from the input.
const char* const palette[] = {"\xE2\x96\x81the",
                               "\xE2\x96\x81sat",
                               "s",
                               "ing",
                               "'",
                               "\xE2\x80\x99",
                               "-",
                               "\xE2\x96\x81-",
                               ".",
                               ",",
                               "\xE2\x96\x81",
                               " ",
                               "",
                               "<unk>",
                               "\xE3\x81\xAF",
                               "\xE3\x80\x82",
                               "\xCE\xA3",
                               "\xFF\xFE",
                               "\t",
                               "\xE2\x96\x81."};

// A frame near zero, or one of the extremes.
std::int64_t anyFrame(FuzzInput& reader) {
    // Consumes one byte. 0xFF and 0xFE give the two int64 extremes, and any other byte b gives b −
    // 16, so ordinary frames lie in −16..237 (byte 20 gives 4).
    const std::uint8_t kind = reader.byte();
    if (kind == 0xFF) return INT64_MAX;
    if (kind == 0xFE) return INT64_MIN;
    return static_cast<std::int64_t>(kind) - 16;
}

// A token list and its frame list. They run in parallel, except that side() may drop the last
// frame so that the frames are one shorter than the tokens.
struct Side {
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> frames;
};

// The count byte mod 24 gives 0..23 tokens. Ids are byte mod 40 − 2, so −2..37, which reaches
// negative ids and ids past the 36 vocabulary entries (0..35).
Side side(FuzzInput& reader) {
    Side result;
    const std::size_t count = reader.byte() % 24;
    std::int64_t frame = anyFrame(reader);
    for (std::size_t index = 0; index < count; ++index) {
        result.tokens.push_back(static_cast<std::int64_t>(reader.byte() % 40) - 2);
        // Mostly rising frames, sometimes anything.
        if (reader.byte() % 8 == 0 || __builtin_add_overflow(frame, reader.byte() % 6, &frame))
            frame = anyFrame(reader);
        // The `||` short-circuits. When the first byte is a multiple of 8, the step byte is not
        // consumed at all. On overflow, the wrapped sum that __builtin_add_overflow stored is
        // replaced by a fresh anyFrame, so frames climb by 0..5 until they restart.
        result.frames.push_back(frame);
    }
    // One list in eight loses its last frame, so the code under test sees timestamps shorter than
    // tokens.
    if (reader.byte() % 8 == 0 && !result.frames.empty()) result.frames.pop_back();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once per process, with the minimum level set before the logger is made. Every call
    // then shares one logger.
    static const sonvex::AppLogger logger = [] {
        sonvex::AppLogger::setMinimumLevel(sonvex::AppLogger::Level::fault);
        return sonvex::AppLogger("ASR");
    }();
    FuzzInput reader(data, size);
    sonvex::TokenVocabulary vocabulary;
    // Each of ids 0..35 gets a piece. A byte below 200 picks palette entry byte mod 20 (43 gives
    // index 3, "ing"). Otherwise the piece is six bytes of input text.
    for (int id = 0; id < 36; ++id) {
        const std::uint8_t choice = reader.byte();
        vocabulary[id] = choice < 200 ? palette[choice % std::size(palette)] : reader.text(6);
    }
    // Ids 8 and 9 count as punctuation whatever pieces the input gave them, so the set need not
    // match the text.
    const std::unordered_set<int> punctuation = {8, 9};
    const Side previous = side(reader);
    const Side window = side(reader);
    const Side suppressed = side(reader);
    // Bit 1 sets isTdtJa, bit 2 replaces the computed cut, bit 4 drops the previous timestamps,
    // and bit 8 marks a decoder state reset.
    const std::uint8_t flags = reader.byte();
    const bool isTdtJa = (flags & 1) != 0;
    const std::int64_t offset = anyFrame(reader);
    const std::int64_t stable = anyFrame(reader);
    const std::int64_t lastWindowTokenStart = anyFrame(reader);

    const auto cut = sonvex::WindowSeam::trailingWordCut({.previousTokens = previous.tokens,
                                                          .previousTimestamps = previous.frames,
                                                          .vocabulary = &vocabulary,
                                                          .isTdtJa = isTdtJa,
                                                          .globalFrameOffset = offset,
                                                          .stableTokenCount = stable,
                                                          .lastWindowTokenStart = lastWindowTokenStart});
    // A cut, when one is returned, must index into the previous tokens. An empty previous list can
    // therefore only give no cut.
    if (cut && *cut >= previous.tokens.size()) std::abort();
    // With bit 2 set, the seam gets a cut of 0..29 that can lie past the previous tokens.
    // deduplicate must then cope with a cut it did not compute.
    const auto givenCut = (flags & 2) != 0 ? std::optional<std::size_t>(reader.byte() % 30) : cut;

    sonvex::WindowSeam::Seam seam{
        .previousTokens = previous.tokens,
        .previousTimestamps =
            (flags & 4) != 0 ? std::nullopt : std::optional(std::span<const std::int64_t>(previous.frames)),
        .cutIndex = givenCut,
        .decoderStateReset = (flags & 8) != 0,
        .globalFrameOffset = offset,
        .stableTokenCount = stable,
        .isTdtJa = isTdtJa,
        .tokens = window.tokens,
        .timestamps = window.frames,
        .suppressedTokens = suppressed.tokens,
        .suppressedTimestamps = suppressed.frames,
        .vocabulary = &vocabulary,
        .punctuationTokenIds = &punctuation,
        .boundarySearchFrames = static_cast<std::int64_t>(reader.byte() % 24) - 2,
    };
    const auto result = sonvex::WindowSeam::deduplicate(seam, logger);
    // Whatever is dropped is counted against the list it came from and may not exceed that list.
    if (result.droppedCurrentCount > window.tokens.size()) std::abort();
    if (result.droppedPreviousCount > previous.tokens.size()) std::abort();

    const auto pieces = sonvex::TrailingWords::pieces(previous.tokens, vocabulary);
    const auto currentPieces = sonvex::TrailingWords::pieces(window.tokens, vocabulary);
    // The results of this call and the next are discarded. They are run only so that any input
    // reaches them.
    sonvex::TrailingWords::trailingWordStartIndex(previous.tokens, previous.frames, vocabulary, isTdtJa);
    sonvex::TrailingWords::beginsMidWord(window.tokens, vocabulary, isTdtJa);
    // kept is 0..29 and may exceed the previous token count. The realigned index must still fall
    // within the window tokens.
    const std::size_t kept = reader.byte() % 30;
    if (sonvex::TrailingWords::realignJapaneseSeam(previous.tokens, pieces, previous.frames, kept, window.tokens,
                                                   currentPieces, window.frames, 5) > window.tokens.size())
        std::abort();
    return 0;
}
