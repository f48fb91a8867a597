#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Results/TokenTiming.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "Tests/Support/MultilingualSets/MultilingualToneStream.hpp"
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"

// Driving the multilingual recogniser's chunk decode with the encoder output
// of tone speech, for the decode tests.
namespace sonvex::testing {

using EncodedChunks = std::vector<korvane::test::multilingual::ToneStream::EncodedChunk>;

// The 1120 ms set's single encoder over the samples, chunk by chunk from
// fresh caches, with one chunk of silence after the last.
EncodedChunks encodeSpeech(const std::vector<float>& samples);

// A 1120 ms folder with metadata, tokenizer, "encoder.mlmodelc" and the
// named decode models compiled, shared by every test that asks for it.
std::filesystem::path decodeFolder(const std::string& name, const std::vector<std::string>& models,
                                   const korvane::tools::MultilingualSetOptions& options = {});

// What a stream decoded: every token id (tags included), and each timing.
struct StreamTokens {
    std::vector<std::int64_t> ids;
    std::vector<TokenTiming> timings;
    bool operator==(const StreamTokens&) const = default;
};
void PrintTo(const StreamTokens& tokens, std::ostream* out);

// What a stream gave: each utterance's text and timings.
struct Transcript {
    std::string text;
    std::vector<TokenTiming> timings;
    bool operator==(const Transcript&) const = default;
};
void PrintTo(const Transcript& transcript, std::ostream* out);

// Decodes every chunk through the recogniser's greedy decode, in order.
StreamTokens decodeChunks(StreamingNemotronMultilingualAsrManager& manager, const EncodedChunks& chunks);

// The encoder frame a timing lies on.
std::int64_t frameOf(const TokenTiming& timing);

}  // namespace sonvex::testing
