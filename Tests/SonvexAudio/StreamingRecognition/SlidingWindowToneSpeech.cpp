/*
 * Builds test material for the sliding-window recogniser and drives one streaming job through it.
 * randomScript draws seeded pieces from a tone set's vocabulary and speaks them into samples, and
 * monoBuffers cuts those samples into 16 kHz mono buffers. streamAndFinish feeds the buffers to a
 * manager and collects its transcription updates and, when subscribed, its token revisions. It
 * replays those revisions into a mirrored token list, which must equal the manager's accumulated
 * tokens after each buffer's windows have landed and again after finish.
 */
#include "Tests/SonvexAudio/StreamingRecognition/SlidingWindowToneSpeech.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "Platform/System/PlatformError.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace sonvex::testing {

namespace {

using korvane::tools::TransducerModelSet;

// rfind from position 0 tests only the prefix, so a piece starts a word when it begins with
// U+2581.
bool startsWord(const std::string& piece) { return piece.rfind("\u2581", 0) == 0; }

// The next value of a stream, failing the test instead of waiting for ever.
template <typename T>
std::optional<T> nextWithin(platform::StreamReader<T>& reader,
                            std::chrono::seconds timeout = std::chrono::seconds(300)) {
    // The timer waits on a predicate that is never true, so it ends only on timeout or when the
    // jthread is stopped. Leaving this function destroys the jthread, which requests its stop and
    // joins, so a value that arrived in time never triggers the stop.
    std::stop_source stop;
    std::jthread timer([&stop, timeout](std::stop_token cancelled) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, cancelled, timeout, [] { return false; });
        if (!cancelled.stop_requested()) stop.request_stop();
    });
    return reader.next(stop.get_token());
}

// The revision must start from the mirror's current size. The mirror is cut to the retained count,
// clamped so it never grows, and then takes the revision's token IDs: a mirror of 4 with retained
// 2 and two tokens ends at 4 again.
void applyRevision(std::vector<std::int64_t>& mirrored, const SlidingWindowTokenUpdate& update) {
    EXPECT_EQ(update.revision.previousTokenCount, static_cast<std::int64_t>(mirrored.size()));
    mirrored.resize(static_cast<std::size_t>(
        std::min<std::int64_t>(update.revision.retainedTokenCount, static_cast<std::int64_t>(mirrored.size()))));
    for (const auto& token : update.tokens) mirrored.push_back(token.tokenId);
}

}  // namespace

SpokenText randomScript(AsrModelVersion version, std::uint32_t seed, std::int64_t totalSamples, double wordPause) {
    const auto& tokens = TransducerModelSet::toneVocabulary(toneSetOf(version)).tokens();
    std::mt19937 random(seed);
    // Pieces beginning with the word mark, from which word starts are drawn for inner pieces.
    std::vector<std::string> wordStarts;
    for (const auto& token : tokens) {
        if (startsWord(token.piece)) wordStarts.push_back(token.piece);
    }
    // Every piece once in a shuffled first deck, then random picks.
    std::vector<std::string> deck;
    for (const auto& token : tokens) deck.push_back(token.piece);
    // The deck holds every vocabulary piece once in shuffled order, followed by 400 uniform random
    // picks.
    std::shuffle(deck.begin(), deck.end(), random);
    for (int extra = 0; extra < 400; ++extra) deck.push_back(tokens[random() % tokens.size()].piece);
    std::vector<std::string> pieces;
    for (const auto& piece : deck) {
        // An inner piece gets a random word start before it when the script is still empty, so the
        // script opens with a word start whenever one exists. Otherwise this happens with chance 1
        // in 3.
        if (!startsWord(piece) && !wordStarts.empty() && (pieces.empty() || random() % 3 == 0))
            pieces.push_back(wordStarts[random() % wordStarts.size()]);
        pieces.push_back(piece);
    }
    korvane::tone::ToneSpeechOptions options;
    options.wordPause = wordPause;
    options.trailingSilence = 1.0;
    // The speech starts 1 to 600 samples in, so word boundaries do not fall on a fixed grid.
    options.startOffset = 1 + static_cast<std::int64_t>(random() % 600);
    options.totalSamples = totalSamples;
    // As many pieces as fit: at most one per three frames.
    const auto most = static_cast<std::size_t>(totalSamples / (3 * 1280));
    // When speak throws ToneSpeechError the count shrinks by 4 while above 8, then by 1: 13 tries
    // 9, 5, 4, 3, 2, 1.
    for (std::size_t count = std::min(pieces.size(), most); count > 0; count = count > 8 ? count - 4 : count - 1) {
        try {
            return speak(version, std::vector<std::string>(pieces.begin(), pieces.begin() + count), options);
        } catch (const korvane::tone::ToneSpeechError&) {}
    }
    // Fails the test and returns an empty script when not even one piece fits.
    ADD_FAILURE() << "no script fits " << totalSamples << " samples";
    return {};
}

std::vector<platform::PCMBuffer> monoBuffers(const std::vector<float>& samples, std::size_t size) {
    std::vector<platform::PCMBuffer> buffers;
    for (std::size_t at = 0; at < samples.size(); at += size) {
        // The last buffer takes whatever remains, so it may be shorter than size.
        const std::size_t count = std::min(size, samples.size() - at);
        buffers.push_back(platform::PCMBuffer::mono(std::span(samples).subspan(at, count), 16000));
    }
    return buffers;
}

StreamedRun streamAndFinish(SlidingWindowAsrManager& manager, const std::vector<platform::PCMBuffer>& buffers,
                            const std::vector<std::int64_t>& samplesOf, bool subscribe) {
    StreamedRun run;
    std::optional<SlidingWindowAsrManager::TokenUpdates> tokens;
    // Both subscriptions are taken before startStreaming.
    if (subscribe) tokens.emplace(manager.tokenUpdates());
    auto updates = manager.transcriptionUpdates();
    manager.startStreaming(AudioSource::microphone);
    const std::int64_t chunk = manager.config().chunkSamples();
    // The first window is due once a chunk plus the right context has been fed, and each later one
    // after another chunk. With chunk C and right context R, feeding 2C + R samples makes two
    // windows due.
    std::int64_t trigger = chunk + manager.config().rightContextSamples();
    std::int64_t fed = 0;
    std::size_t due = 0;
    for (std::size_t index = 0; index < buffers.size(); ++index) {
        manager.streamAudio(buffers[index]);
        fed += samplesOf[index];
        while (fed >= trigger) {
            ++due;
            trigger += chunk;
        }
        // Buffers that complete no new window are not waited on.
        if (run.updates.size() == due) continue;
        while (run.updates.size() < due) {
            // Each transcription update is paired with one token revision when subscribed, and the
            // revision is replayed into the mirror before it is stored.
            auto update = nextWithin(updates);
            if (!update) {
                ADD_FAILURE() << "the updates ended after " << run.updates.size() << " windows";
                return run;
            }
            run.updates.push_back(std::move(*update));
            if (tokens) {
                auto tokenUpdate = nextWithin(*tokens);
                if (!tokenUpdate) {
                    ADD_FAILURE() << "the token revisions ended early";
                    return run;
                }
                applyRevision(run.mirrored, *tokenUpdate);
                run.tokenUpdates.push_back(std::move(*tokenUpdate));
            }
        }
        // Every window these buffers completed has landed and no other runs.
        if (tokens) {
            // Only now, with every due window received and nothing else running, can the mirror be
            // compared with the manager.
            EXPECT_EQ(run.mirrored, manager.accumulatedTokens()) << "after window " << due;
        }
    }
    // After finish, both streams are drained until nextWithin returns nothing, which picks up the
    // terminal revision.
    run.text = manager.finish();
    while (auto update = nextWithin(updates)) run.updates.push_back(std::move(*update));
    if (tokens) {
        while (auto tokenUpdate = nextWithin(*tokens)) {
            applyRevision(run.mirrored, *tokenUpdate);
            run.tokenUpdates.push_back(std::move(*tokenUpdate));
        }
    }
    run.tokens = manager.accumulatedTokens();
    run.frames = manager.accumulatedTokenTimestamps();
    if (tokens) {
        EXPECT_EQ(run.mirrored, run.tokens) << "after the terminal revision";
    }
    return run;
}

}  // namespace sonvex::testing
