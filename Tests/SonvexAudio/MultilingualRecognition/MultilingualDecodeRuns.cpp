/*
 * Helpers shared by the multilingual decode tests. They encode speech once through a single tone
 * stream of the 1120 ms set and build shared model folders with the named decode models. They feed
 * encoded chunks to a recogniser in order and collect what it accumulated. They also print
 * transcripts and token lists in gtest failure messages.
 */
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualDecodeRuns.hpp"

#include <cmath>

#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualFolders.hpp"

namespace sonvex::testing {

namespace multilingual = korvane::test::multilingual;

EncodedChunks encodeSpeech(const std::vector<float>& samples) {
    // A function-local static, so the tone stream over the 1120 ms folder is built once per
    // process and reused by every call. Its first construction is thread-safe under C++ static
    // initialisation.
    static const multilingual::ToneStream stream(multilingual::variantFolder(1120));
    return stream.encodeChunks(samples, stream.singleEncoder());
}

std::filesystem::path decodeFolder(const std::string& name, const std::vector<std::string>& models,
                                   const korvane::tools::MultilingualSetOptions& options) {
    std::vector<std::string> items = MultilingualFolders::minimal();
    // Each named decode model joins the minimal items as its compiled ".mlmodelc" folder.
    for (const std::string& model : models) items.push_back(model + ".mlmodelc");
    // The folder is keyed as "decode-<name>" plus the chunk length. A later call with the same
    // name therefore gets the folder written first, whatever models or options it passes.
    return MultilingualFolders::shared("decode-" + name, 1120, items, options);
}

void PrintTo(const Transcript& transcript, std::ostream* out) {
    *out << "'" << transcript.text << "'";
    for (const TokenTiming& timing : transcript.timings) *out << " " << timing.tokenId << "@" << timing.startTime;
}

void PrintTo(const StreamTokens& tokens, std::ostream* out) {
    // Prints the ids separated by single spaces with none before the first, then " |", then each
    // timing as id@start-end.
    for (std::size_t index = 0; index < tokens.ids.size(); ++index) *out << (index ? " " : "") << tokens.ids[index];
    *out << " |";
    for (const TokenTiming& timing : tokens.timings)
        *out << " " << timing.tokenId << "@" << timing.startTime << "-" << timing.endTime;
}

StreamTokens decodeChunks(StreamingNemotronMultilingualAsrManager& manager, const EncodedChunks& chunks) {
    // Chunks go in their given order because the manager accumulates tokens across calls. The
    // result is everything the manager has accumulated, including tokens from any decode made
    // before this call.
    for (const auto& chunk : chunks) manager.decodeEncoderOutput(chunk.encoded, chunk.projection);
    return {manager.accumulatedTokenIds(), manager.accumulatedTokenTimings()};
}

// Divides the start time by 0.08 and rounds to the nearest integer. For example, 0.24 gives 3 and
// 0.27 gives llround(3.375) = 3.
std::int64_t frameOf(const TokenTiming& timing) { return std::llround(timing.startTime / 0.08); }

}  // namespace sonvex::testing
