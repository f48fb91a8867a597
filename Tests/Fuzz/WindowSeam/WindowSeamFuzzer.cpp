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

namespace {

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

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::int64_t frame() {
        const std::uint8_t kind = byte();
        if (kind == 0xFF) return INT64_MAX;
        if (kind == 0xFE) return INT64_MIN;
        return static_cast<std::int64_t>(kind) - 16;
    }
    std::string text() {
        std::string result;
        for (std::uint8_t length = byte() % 6; length > 0; --length) result.push_back(static_cast<char>(byte()));
        return result;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct Side {
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> frames;
};

Side side(Reader& reader) {
    Side result;
    const std::size_t count = reader.byte() % 24;
    std::int64_t frame = reader.frame();
    for (std::size_t index = 0; index < count; ++index) {
        result.tokens.push_back(static_cast<std::int64_t>(reader.byte() % 40) - 2);
        // Mostly rising frames, sometimes anything.
        if (reader.byte() % 8 == 0 || __builtin_add_overflow(frame, reader.byte() % 6, &frame)) frame = reader.frame();
        result.frames.push_back(frame);
    }
    if (reader.byte() % 8 == 0 && !result.frames.empty()) result.frames.pop_back();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const sonvex::AppLogger logger = [] {
        sonvex::AppLogger::setMinimumLevel(sonvex::AppLogger::Level::fault);
        return sonvex::AppLogger("ASR");
    }();
    Reader reader(data, size);
    sonvex::TokenVocabulary vocabulary;
    for (int id = 0; id < 36; ++id) {
        const std::uint8_t choice = reader.byte();
        vocabulary[id] = choice < 200 ? palette[choice % std::size(palette)] : reader.text();
    }
    const std::unordered_set<int> punctuation = {8, 9};
    const Side previous = side(reader);
    const Side window = side(reader);
    const Side suppressed = side(reader);
    const std::uint8_t flags = reader.byte();
    const bool isTdtJa = (flags & 1) != 0;
    const std::int64_t offset = reader.frame();
    const std::int64_t stable = reader.frame();
    const std::int64_t lastWindowTokenStart = reader.frame();

    const auto cut = sonvex::WindowSeam::trailingWordCut({.previousTokens = previous.tokens,
                                                          .previousTimestamps = previous.frames,
                                                          .vocabulary = &vocabulary,
                                                          .isTdtJa = isTdtJa,
                                                          .globalFrameOffset = offset,
                                                          .stableTokenCount = stable,
                                                          .lastWindowTokenStart = lastWindowTokenStart});
    if (cut && *cut >= previous.tokens.size()) std::abort();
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
    if (result.droppedCurrentCount > window.tokens.size()) std::abort();
    if (result.droppedPreviousCount > previous.tokens.size()) std::abort();

    const auto pieces = sonvex::TrailingWords::pieces(previous.tokens, vocabulary);
    const auto currentPieces = sonvex::TrailingWords::pieces(window.tokens, vocabulary);
    sonvex::TrailingWords::trailingWordStartIndex(previous.tokens, previous.frames, vocabulary, isTdtJa);
    sonvex::TrailingWords::beginsMidWord(window.tokens, vocabulary, isTdtJa);
    const std::size_t kept = reader.byte() % 30;
    if (sonvex::TrailingWords::realignJapaneseSeam(previous.tokens, pieces, previous.frames, kept, window.tokens,
                                                   currentPieces, window.frames, 5) > window.tokens.size())
        std::abort();
    return 0;
}
