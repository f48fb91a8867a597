/*
 * Simulates a live streaming caller so that tests can check window-by-window transcription against
 * the synthesised truth. `streamingCallerWindows` draws a seeded sequence of overlapping
 * encoder-frame windows. `streamAsCaller` feeds each window's samples, one shared decoder state
 * and the running transcript to `AsrManager::transcribeWindow`, then withdraws and appends tokens
 * as each call reports. `speakPhraseScript` builds the seeded phrase script and its audio, and
 * `firstDifference` reports where a streamed transcript first leaves the spoken ids and frames.
 * Throughout, a transcript's `tokens` and `frames` stay the same length, and its frames are
 * absolute.
 */
#include "StreamingCaller.hpp"

#include <algorithm>
#include <sstream>

#include "SonvexAudio/Core/ASR/ASRConstants.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"
#include "Tools/ModelWeights/ModelWeights.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace sonvex::testing {
namespace {

// Samples per encoder frame; a frame index times this gives the window's sample offset in
// `streamAsCaller`.
constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
// 1 s and 6 s on, 6 s and 15 s back, 2 s shared, in frames (1 s = 12.5).
constexpr std::int64_t leastAdvance = 13;
constexpr std::int64_t mostAdvance = 75;
constexpr std::int64_t leastReach = 75;
constexpr std::int64_t mostReach = 187;
// The new start is clamped to at most the previous end minus this, so consecutive windows overlap
// by at least 25 frames.
constexpr std::int64_t leastShared = 25;

// Draws an inclusive value in [low, high] by taking the generator's output modulo the range size.
// For example, 13..75 spans 63 values, so the result is 13 + next() % 63. This needs high >= low.
std::int64_t drawInt(korvane::tools::SeededRandom& random, std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(random.next() % static_cast<std::uint64_t>(high - low + 1));
}

}  // namespace

std::vector<StreamWindow> streamingCallerWindows(std::uint64_t seed, std::int64_t totalSamples) {
    // The working generator is seeded with the first draw of a generator seeded from seed * 2 + 1,
    // so a given seed always yields the same windows.
    korvane::tools::SeededRandom random(korvane::tools::SeededRandom(seed * 2 + 1).next());
    // Ceiling division: one frame's samples plus one more sample count as 2 frames, and 0 samples
    // give 0 frames.
    const std::int64_t totalFrames = (totalSamples + frameSamples - 1) / frameSamples;
    std::vector<StreamWindow> windows;
    // The first window starts at frame 0 and reaches 75 to 187 frames, capped at the total. If
    // that already covers the audio, it is the only window.
    StreamWindow window{0, std::min(totalFrames, drawInt(random, leastReach, mostReach))};
    windows.push_back(window);
    // Each pass moves the end forward by at least 13 frames or to totalFrames, so the loop stops
    // once a window reaches the last frame.
    while (window.endFrame < totalFrames) {
        const std::int64_t end = std::min(totalFrames, window.endFrame + drawInt(random, leastAdvance, mostAdvance));
        // The start lies strictly after the previous start and at most 25 frames before the
        // previous end. With previous {0, 100}, end 120 and a reach of 150, 120 - 150 = -30 clamps
        // up to 1, while a reach of 80 gives 40. The bounds stay ordered because each start is at
        // most its predecessor's end minus 25 and ends strictly grow.
        const std::int64_t start = std::clamp(end - drawInt(random, leastReach, mostReach), window.startFrame + 1,
                                              window.endFrame - leastShared);
        window = {start, end};
        windows.push_back(window);
    }
    return windows;
}

StreamedTranscript streamAsCaller(AsrManager& manager, std::span<const float> samples,
                                  const std::vector<StreamWindow>& windows) {
    const auto total = static_cast<std::int64_t>(samples.size());
    StreamedTranscript transcript;
    // One decoder state is carried through every window, as a live caller would carry it.
    TdtDecoderState state(manager.decoderLayerCount());
    // Index in the running transcript where the previous window's tokens began; it is 0 for the
    // first window.
    std::int64_t lastWindowTokenStart = 0;
    for (const StreamWindow& window : windows) {
        const std::int64_t start = window.startFrame * frameSamples;
        // The last window's frame end can lie past the samples because of the ceiling in the frame
        // count, so the end is capped at the sample total.
        const std::int64_t end = std::min(window.endFrame * frameSamples, total);
        // Counts every transcript token whose absolute frame lies before this window's start;
        // these are passed as stable.
        const auto stable = static_cast<std::int64_t>(std::count_if(transcript.frames.begin(), transcript.frames.end(),
                                                                    [&](auto f) { return f < window.startFrame; }));
        // The flag end == total marks the window that reaches the end of the audio. Frames are
        // passed absolute, together with the window's start frame.
        const WindowTranscription decoded = manager.transcribeWindow(
            samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), state,
            transcript.tokens, std::span<const std::int64_t>(transcript.frames), window.startFrame, end == total,
            std::nullopt, stable, lastWindowTokenStart);
        // The window withdraws `droppedPreviousCount` tokens from the tail. For example, 10 tokens
        // with 3 dropped keep 7, and both vectors are cut to that length.
        const auto kept = transcript.tokens.size() - static_cast<std::size_t>(decoded.droppedPreviousCount);
        transcript.tokens.resize(kept);
        transcript.frames.resize(kept);
        // The next window is told that this window's tokens begin here, after what was kept.
        lastWindowTokenStart = static_cast<std::int64_t>(kept);
        transcript.tokens.insert(transcript.tokens.end(), decoded.tokens.begin(), decoded.tokens.end());
        // Decoded timestamps are relative to the window, so they are shifted by its start: start
        // 40 and timestamp 3 give frame 43.
        for (const std::int64_t frame : decoded.timestamps) transcript.frames.push_back(frame + window.startFrame);
    }
    return transcript;
}

// Every slot of the version's tone vocabulary is offered to the script, and the slots whose piece
// is ".", "?" or "!" are also offered as sentence marks.
ScriptedText speakPhraseScript(AsrModelVersion version, std::uint64_t seed,
                               const korvane::test::PhraseScriptOptions& options) {
    std::vector<int> slots;
    std::vector<int> marks;
    for (const auto& token : korvane::tools::TransducerModelSet::toneVocabulary(toneSetOf(version)).tokens()) {
        slots.push_back(token.slot);
        if (token.piece == "." || token.piece == "?" || token.piece == "!") marks.push_back(token.slot);
    }
    auto script = korvane::test::phraseToneScript(seed, slots, marks, options);
    SpokenText spoken = spokenTextOf(version, script.utterance);
    return {std::move(spoken), std::move(script)};
}

std::string firstDifference(const StreamedTranscript& transcript, const SpokenText& spoken) {
    const auto& truth = spoken.utterance.truth;
    std::size_t at = 0;
    // Advances while both the id and the frame agree. This indexes `spoken.tokenIds` by the
    // truth's length, so the two must be equally long.
    while (at < transcript.tokens.size() && at < truth.size() && transcript.tokens[at] == spoken.tokenIds[at] &&
           transcript.frames[at] == truth[at].frame)
        ++at;
    // Returns an empty string only when both sides run out together with no mismatch.
    if (at == transcript.tokens.size() && at == truth.size()) return "";
    // Formats up to 3 entries before the diverging index, that index in brackets, and up to 3
    // after, clipped to the side's length. With at = 1 and 10 entries, it prints indices 0 to 4. A
    // side that has already ended at `at` shows no bracket.
    const auto around = [at](std::size_t count, auto idAt, auto frameAt) {
        std::ostringstream text;
        for (std::size_t index = at >= 3 ? at - 3 : 0; index < std::min(count, at + 4); ++index)
            text << (index == at ? " [" : " ") << idAt(index) << "@" << frameAt(index) << (index == at ? "]" : "");
        return text.str();
    };
    return "token " + std::to_string(at) + ": heard" +
           around(
               transcript.tokens.size(), [&](std::size_t i) { return transcript.tokens[i]; },
               [&](std::size_t i) { return transcript.frames[i]; }) +
           "; spoken" +
           around(
               truth.size(), [&](std::size_t i) { return spoken.tokenIds[i]; },
               [&](std::size_t i) { return truth[i].frame; });
}

}  // namespace sonvex::testing
