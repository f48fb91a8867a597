// The seam join and the duplicate-word pass take the token lists that window
// decodes of a downloaded model give, with the tables of its downloaded
// vocabulary: for any lists, tables and seam frames they must neither fail
// nor read out of range, and what they return must come from their input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Tests/Fuzz/FuzzInput.hpp"

namespace {

using korvane::fuzz::FuzzInput;

// Pieces that steer the word, case and punctuation rules, then arbitrary bytes.
const char* const palette[] = {"\xE2\x96\x81the",
                               "\xE2\x96\x81The",
                               "\xE2\x96\x81THE",
                               "s",
                               "ing",
                               ".",
                               ",",
                               "\xE2\x96\x81",
                               " ",
                               "",
                               "<unk>",
                               "\xE3\x81\xAF",
                               "\xE2\x96\x81.",
                               "3rd",
                               "\xFF\xFE",
                               "\xE2\x96\x81\x33RD",
                               "?",
                               "\xC3\x89t\xC3\xA9",
                               "$",
                               "\t"};

std::vector<sonvex::WindowToken> tokens(FuzzInput& reader) {
    std::vector<sonvex::WindowToken> list;
    const std::size_t count = reader.byte() % 40;
    std::int64_t frame = static_cast<std::int64_t>(reader.byte()) - 20;
    for (std::size_t index = 0; index < count; ++index) {
        // Mostly rising frames, sometimes a step back.
        frame += static_cast<std::int64_t>(reader.byte() % 8) - (reader.byte() % 16 == 0 ? 20 : 0);
        list.push_back({static_cast<int>(reader.byte() % 28) - 2, frame, 0.5f, reader.byte() % 5});
    }
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput reader(data, size);
    sonvex::TokenVocabulary vocabulary;
    const std::size_t pieces = reader.byte() % 26;
    for (std::size_t id = 0; id < pieces; ++id) {
        const std::uint8_t pick = reader.byte();
        if (pick < 200) {
            vocabulary[static_cast<int>(id)] = palette[pick % std::size(palette)];
        } else {
            vocabulary[static_cast<int>(id)] = reader.text(6);
        }
    }
    const std::uint8_t switches = reader.byte();
    const auto wordStarts = switches & 1 ? sonvex::ChunkProcessor::wordStartTokenIds(vocabulary) : std::nullopt;
    const auto caseGroups =
        switches & 2 ? sonvex::ChunkProcessor::caseInsensitiveTokenGroups(vocabulary) : std::nullopt;
    const auto punctuation = switches & 4 ? sonvex::ChunkProcessor::punctuationOnlyTokenIds(vocabulary) : std::nullopt;
    std::optional<sonvex::ChunkProcessor::SeamFrames> seam;
    if (switches & 8) {
        seam = sonvex::ChunkProcessor::SeamFrames{{0, static_cast<std::int64_t>(reader.byte())},
                                                  {static_cast<std::int64_t>(reader.byte()), 400}};
        // A right window that decodes a warm-up prefix before the frames it keeps.
        if (switches & 16) seam->right.firstKept = seam->right.decodeStart + reader.byte() % 64;
    }
    const auto left = tokens(reader);
    const auto right = tokens(reader);

    sonvex::ChunkProcessor processor(std::make_shared<sonvex::ArrayAudioSampleSource>(std::vector<float>{}));
    processor.overlapSeconds = 0.5 + static_cast<double>(reader.byte() % 8) / 2;
    const auto joined = processor.mergeWindowTokens(left, right, wordStarts, caseGroups, punctuation, seam);
    const auto known = [&](const sonvex::WindowToken& token) {
        const auto same = [&](const sonvex::WindowToken& other) { return other.token == token.token; };
        return std::any_of(left.begin(), left.end(), same) || std::any_of(right.begin(), right.end(), same);
    };
    if (!std::all_of(joined.begin(), joined.end(), known)) std::abort();
    if (joined.size() > left.size() + right.size()) std::abort();

    const auto monotonic = sonvex::ChunkProcessor::enforceMonotonicTimestamps(joined);
    const auto cleaned = processor.removeDuplicateWords(monotonic, vocabulary);
    if (cleaned.size() > monotonic.size()) std::abort();
    return 0;
}
