#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"

namespace sonvex::testing {

// One window of a stream, in encoder frames: [startFrame, endFrame); the
// last window ends at the end of the samples, wherever that falls.
struct StreamWindow {
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
};

// Windows as a live caller cuts them, drawn from the seed: each ends 1 to
// 6 s after the one before and reaches back 6 to 15 s, never before the
// previous window's start, and shares at least 2 s with it.
std::vector<StreamWindow> streamingCallerWindows(std::uint64_t seed, std::int64_t totalSamples);

struct StreamedTranscript {
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> frames;
};

// A caller that keeps its own running transcript: each window goes to
// `transcribeWindow` with the tokens so far and their frames, the tokens
// before the window's start counted stable; the caller withdraws what the
// window asks and appends the rest.
StreamedTranscript streamAsCaller(AsrManager& manager, std::span<const float> samples,
                                  const std::vector<StreamWindow>& windows);

// A seeded phrase script over the version's whole vocabulary whose phrases
// begin now and then with a sentence mark (none for tdtJa, which has no marks).
ScriptedText speakPhraseScript(AsrModelVersion version, std::uint64_t seed,
                               const korvane::test::PhraseScriptOptions& options = {});

// Where a transcript parts from the truth: "" when it holds exactly the
// spoken ids at their frames, else the first difference, with the tokens
// around it on both sides ("id@frame").
std::string firstDifference(const StreamedTranscript& transcript, const SpokenText& spoken);

}  // namespace sonvex::testing
