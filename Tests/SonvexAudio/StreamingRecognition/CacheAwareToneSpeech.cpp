/*
 * Helpers shared by the cache-aware streaming recogniser tests. They give the model roots fixed at
 * build time, make seeded tone scripts and their token ids, and feed 16 kHz audio in chunks,
 * either as mono or resampled to 48 kHz stereo. They build buffers with unusable samples and check
 * that such buffers are refused. The harnesses run processing on a worker thread while the test
 * thread throws from callbacks, interrupts the work, or holds one numbered prediction of a model
 * bundle through MLPredictionHold, so that a reset, cleanup or second call arrives mid-encoder.
 */
#include "CacheAwareToneSpeech.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/ML/MLPredictionFault.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/Core/Audio/AudioConverter.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingAsrManager.hpp"

namespace sonvex::cache_aware_test {

namespace fs = std::filesystem;

// Both roots come from compile definitions, so tests cannot move them at run time.
fs::path builtRoot() { return KORVANE_STREAMING_MODELS_ROOT; }
fs::path variantsRoot() { return KORVANE_STREAMING_VARIANTS_ROOT; }

korvane::test::ToneScript script(const korvane::tone::ToneVocabulary& vocabulary, std::uint64_t seed, double maxSeconds,
                                 const std::vector<int>& leaveOut) {
    // Slots keep the vocabulary's order; any slot listed in leaveOut is dropped, and repeats in
    // leaveOut do no harm.
    std::vector<int> slots;
    for (const auto& token : vocabulary.tokens())
        if (std::find(leaveOut.begin(), leaveOut.end(), token.slot) == leaveOut.end()) slots.push_back(token.slot);
    korvane::test::ToneScriptOptions options;
    // Seconds become samples at 16 kHz, truncated: 2.5 s gives 40000.
    options.maxSamples = static_cast<std::int64_t>(maxSeconds * 16000);
    options.maxPause = 2.0;
    options.minTokens = 6;
    return korvane::test::randomToneScript(seed, slots, options);
}

std::vector<std::int64_t> idsOf(const korvane::tone::ToneVocabulary& vocabulary,
                                const korvane::tone::ToneUtterance& utterance) {
    std::vector<std::int64_t> ids;
    // One id per truth token, in truth order, found through the vocabulary's slot lookup.
    for (const auto& token : utterance.truth) ids.push_back(vocabulary.tokenOfSlot(token.slot)->tokenId);
    return ids;
}

void feed(std::span<const float> samples, std::size_t size,
          const std::function<void(const platform::PCMBuffer&)>& append, const std::function<void()>& afterEach,
          bool wide) {
    // A function-local static, so one converter is built on first use and shared by every later
    // call.
    static const AudioConverter up = AudioConverter::forSampleRate(48000.0);
    for (std::size_t first = 0; first < samples.size(); first += size) {
        // The last part takes what remains: 1000 samples in size 400 give parts of 400, 400 and
        // 200.
        const auto part = samples.subspan(first, std::min(size, samples.size() - first));
        if (wide) {
            // Each part is resampled on its own, then the same samples go to both channels so they
            // carry identical audio.
            const std::vector<float> high = up.resampleBuffer(platform::PCMBuffer::mono(part, 16000.0));
            platform::PCMBuffer stereo(2, high.size(), 48000.0);
            stereo.setFrameLength(high.size());
            std::copy(high.begin(), high.end(), stereo.channel(0));
            std::copy(high.begin(), high.end(), stereo.channel(1));
            append(stereo);
        } else {
            append(platform::PCMBuffer::mono(part, 16000.0));
        }
        // An empty afterEach is skipped.
        if (afterEach) afterEach();
    }
}

const std::vector<float>& unusableValues() {
    static const std::vector<float> values{
        std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), 1e30f, -std::nextafter(1e15f, 1e30f)};
    return values;
}

platform::PCMBuffer bufferHolding(float value, bool wide) {
    // 1600 samples are 0.1 s at 16 kHz, held at a low non-zero level around the spike at sample
    // 800.
    std::vector<float> samples(1600, 0.001f);
    if (!wide) {
        samples[800] = value;
        return platform::PCMBuffer::mono(samples, 16000.0);
    }
    // The resampler smooths a lone spike below the bound: a run of twice
    // the value stays past it once converted.
    const float held = std::isfinite(value) ? 2 * value : value;
    platform::PCMBuffer stereo(2, 4800, 48000.0);
    stereo.setFrameLength(4800);
    for (std::size_t index = 0; index < 4800; ++index) {
        // Frames 2300 to 2499 hold the value, centred near 2400 = 800 × 3, the mono spike's place;
        // every other frame repeats its 16 kHz sample three times.
        const float sample = index >= 2300 && index < 2500 ? held : samples[index / 3];
        stereo.channel(0)[index] = sample;
        stereo.channel(1)[index] = sample;
    }
    return stereo;
}

void expectUnusableRefused(const std::function<void()>& call) {
    // Only ASRError is caught, so any other exception type escapes and fails the test.
    try {
        call();
        ADD_FAILURE() << "unusable audio accepted";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
        EXPECT_STREQ(error.what(), "Invalid audio data provided. Audio contains non-finite or out-of-range samples.");
    }
}

int feedPastThrowingCallbacks(StreamingAsrManager& manager, std::span<const float> samples, std::size_t size,
                              int failures) {
    // Shared so the counter outlives this call, since the manager keeps the callback after it
    // returns.
    auto thrown = std::make_shared<int>(0);
    manager.setPartialTranscriptCallback([thrown, failures](const std::string&) {
        if (*thrown < failures) {
            ++*thrown;
            throw std::runtime_error("listener gone");
        }
    });
    int passedOn = 0;
    // Each buffer is appended and then processed; a throw is caught per processing call, so
    // feeding goes on to the end.
    feed(
        samples, size, [&](const platform::PCMBuffer& buffer) { manager.appendAudio(buffer); },
        [&] {
            try {
                manager.processBufferedAudio();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "listener gone");
                ++passedOn;
            }
        });
    // Every exception the callback threw must come out of exactly one processing call.
    EXPECT_EQ(passedOn, *thrown);
    return *thrown;
}

void interruptWhileProcessing(const std::function<void()>& process, const std::function<void(int)>& interrupt) {
    std::atomic<bool> stop{false};
    // The worker keeps calling process until stop is set; the twelve interrupt rounds here span
    // about 180 ms.
    std::thread worker([&] {
        while (!stop) process();
    });
    for (int round = 0; round < 12; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        interrupt(round);
    }
    // Stop is set only after the last round, and join waits for the process call under way to
    // return.
    stop = true;
    worker.join();
}

namespace {

// Runs `process` on another thread until the (skip + 1)-th prediction of
// `bundle` is under way, runs `whileHeld` meanwhile, then lets the
// prediction go on; returns when `process` has, rethrowing what it threw.
void whileModelCallHeld(const std::string& bundle, std::int64_t skip, const std::function<void()>& process,
                        const std::function<void()>& whileHeld) {
    // The hold exists before the worker starts, so prediction skip + 1 is caught even if it comes
    // at once.
    platform::ml::MLPredictionHold hold(bundle, skip);
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            process();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // When nothing is held, whileHeld is skipped but release and join still run, so the worker is
    // not left blocked.
    const bool held = hold.waitUntilHeld();
    EXPECT_TRUE(held) << "no prediction " << skip + 1 << " of " << bundle;
    if (held) whileHeld();
    hold.release();
    worker.join();
    // Whatever process threw is rethrown on the caller's thread, after the worker has finished.
    if (failure) std::rethrow_exception(failure);
}

platform::PCMBuffer mono(std::span<const float> samples) { return platform::PCMBuffer::mono(samples, 16000.0); }

}  // namespace

void interruptDuringEncoderCalls(const std::string& encoderBundle,
                                 const std::function<std::unique_ptr<StreamingAsrManager>()>& loaded,
                                 std::span<const float> first, std::span<const float> second,
                                 const std::function<void(StreamingAsrManager&, bool second)>& expectFinished,
                                 const std::function<void(StreamingAsrManager&)>& expectCleanedUp) {
    {
        SCOPED_TRACE("a second processing call");
        const auto manager = loaded();
        manager->appendAudio(mono(first));
        std::thread overlapping;
        whileModelCallHeld(
            encoderBundle, 1, [&] { manager->processBufferedAudio(); },
            [&] {
                // The second call starts while the first is paused in the encoder's second
                // prediction; the 50 ms sleep lets it reach the manager before release.
                overlapping = std::thread([&] { manager->processBufferedAudio(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            });
        // Joined only after the held call has returned.
        overlapping.join();
        expectFinished(*manager, false);
    }
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "a reset during a failing call" : "a reset");
        const auto manager = loaded();
        manager->appendAudio(mono(first));
        std::optional<platform::ml::MLPredictionFault> fault;
        // In the failing pass a fault is armed on the encoder bundle with the hold's index; in the
        // plain pass fault stays empty, so the check below reads false.
        if (failing) fault.emplace(encoderBundle, 2);
        EXPECT_NO_THROW(whileModelCallHeld(
            encoderBundle, 2, [&] { manager->processBufferedAudio(); },
            [&] {
                // The reset and the new audio arrive while the encoder's third prediction is held.
                manager->reset();
                manager->appendAudio(mono(second));
            }));
        EXPECT_EQ(fault && fault->fired(), failing);
        expectFinished(*manager, true);
    }
    SCOPED_TRACE("a clean-up");
    const auto manager = loaded();
    manager->appendAudio(mono(first));
    EXPECT_NO_THROW(whileModelCallHeld(
        encoderBundle, 0, [&] { manager->processBufferedAudio(); }, [&] { manager->cleanup(); }));
    expectCleanedUp(*manager);
    manager->appendAudio(mono(second));
    // After cleanup, processing new audio must fail with ASRError.
    EXPECT_THROW(manager->processBufferedAudio(), ASRError);
}

void copyFolder(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    // overwrite_existing lets a folder be copied over an earlier copy.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace sonvex::cache_aware_test
