#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/MLPredictionFault.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace sonvex {
class StreamingAsrManager;
}

// What the tests of the cache-aware live recognisers share: where the build
// put their model sets, scripts of their vocabularies, and feeding audio in
// buffers of chosen sizes and formats.
namespace sonvex::cache_aware_test {

std::filesystem::path builtRoot();
std::filesystem::path variantsRoot();

// A seeded random script over the vocabulary's slots (the end-of-utterance
// slot left out), at most `maxSeconds` long.
korvane::test::ToneScript script(const korvane::tone::ToneVocabulary& vocabulary, std::uint64_t seed, double maxSeconds,
                                 const std::vector<int>& leaveOut = {});
// The ids of a script's truth.
std::vector<std::int64_t> idsOf(const korvane::tone::ToneVocabulary& vocabulary,
                                const korvane::tone::ToneUtterance& utterance);

// Hands `samples` to `append` in buffers of `size` samples (the last one
// shorter), calling `afterEach` after every buffer; with `wide`, as 48 kHz
// stereo buffers of the same audio (the recogniser converts them back).
void feed(std::span<const float> samples, std::size_t size,
          const std::function<void(const platform::PCMBuffer&)>& append, const std::function<void()>& afterEach = {},
          bool wide = false);

// Sample values no recogniser takes in: NaN, the infinities, and values
// just past and far past the SDK's bound.
const std::vector<float>& unusableValues();
// A tenth of a second of quiet audio with `value` in its middle (as 48 kHz
// stereo with `wide`, where a short run holds it, doubled when finite).
platform::PCMBuffer bufferHolding(float value, bool wide = false);
// Runs `call`, which must fail with ASRError::invalidAudioData saying the
// audio holds unusable samples.
void expectUnusableRefused(const std::function<void()>& call);

// Feeds `samples` through `manager` in buffers of `size`, processing after
// each; before buffer `at`, a buffer holding `value` must be refused at
// appendAudio and at process (the first as 48 kHz stereo with `wide`, the
// second without) before any model runs, leaving the buffered audio as it was.
template <typename Manager>
void feedRefusingUnusableAt(Manager& manager, std::span<const float> samples, std::size_t size, std::size_t at,
                            float value, bool wide) {
    std::size_t index = 0;
    feed(
        samples, size,
        [&](const platform::PCMBuffer& buffer) {
            if (index++ == at) {
                const auto before = manager.bufferedSampleCount();
                platform::ml::MLPredictionTally tally;
                expectUnusableRefused([&] { manager.appendAudio(bufferHolding(value, wide)); });
                expectUnusableRefused([&] { manager.process(bufferHolding(value, !wide)); });
                EXPECT_EQ(tally.total(), 0);
                EXPECT_EQ(manager.bufferedSampleCount(), before);
            }
            manager.appendAudio(buffer);
        },
        [&] { manager.processBufferedAudio(); });
}

// Feeds `samples` through `manager` in buffers of `size`, processing after
// each, with a partial-text callback that throws on its first `failures`
// calls: each processing call that meets one must pass it on, and feeding
// goes on. Returns how many were thrown; the callback stays set.
int feedPastThrowingCallbacks(StreamingAsrManager& manager, std::span<const float> samples, std::size_t size,
                              int failures);

// Calls `process` over and over on another thread while this one calls
// `interrupt(round)` for rounds 0 to 11, 15 ms apart; returns when both
// have stopped.
void interruptWhileProcessing(const std::function<void()>& process, const std::function<void(int)>& interrupt);

// What a live recogniser meets while its encoder works on a step, each on a
// fresh recogniser from `loaded` that was handed `first` whole:
// - a second processing call, which waits; then `expectFinished(manager,
//   false)` checks the stream against an uninterrupted run of `first`;
// - a reset() with `second` appended meanwhile, the model call going on
//   well and then failing: the processing call ends normally, and
//   `expectFinished(manager, true)` checks against a run of `second`;
// - a cleanup(): the call ends normally, `expectCleanedUp` checks what is
//   left, and further audio is not decoded.
void interruptDuringEncoderCalls(const std::string& encoderBundle,
                                 const std::function<std::unique_ptr<StreamingAsrManager>()>& loaded,
                                 std::span<const float> first, std::span<const float> second,
                                 const std::function<void(StreamingAsrManager&, bool second)>& expectFinished,
                                 const std::function<void(StreamingAsrManager&)>& expectCleanedUp);

// Copies a model folder (recursively) to `to`.
void copyFolder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace sonvex::cache_aware_test
