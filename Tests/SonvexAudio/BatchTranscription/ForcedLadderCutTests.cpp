// A close repeat cut by a ladder seam at every frame around it: the
// planner's own windows with a pause cut forced there, decoded on the pool
// and joined as the long-audio transcription joins them. The natural plan
// seldom cuts through a burst; where it does, a window reads the part it
// holds a frame off, and only there may a token come back a frame from its
// truth. No token is lost or given twice, wherever the cut goes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"

namespace sonvex {
namespace {

constexpr std::int64_t frame = ChunkProcessor::frameSamples;

// Windows of 48 frames over 56 frames of audio: the first stops at the
// forced cut, the second (the last) starts there and reaches the end.
constexpr std::int64_t windowFrames = 48;
constexpr std::int64_t totalFrames = 56;

struct Repeat {
    const char* name;
    std::vector<std::string> pieces;
    // Index of the repeat's first token among the pieces.
    std::size_t first;
};

std::string described(const std::vector<std::pair<std::int64_t, std::int64_t>>& tokens) {
    std::string text;
    for (const auto& [id, at] : tokens) text += " " + std::to_string(id) + "@" + std::to_string(at);
    return text;
}

TEST(ForcedLadderCuts, ACloseRepeatCutAtAnyFrameComesBackOnceEachWithinAFrameOfItsTruth) {
    platform::ml::testing::ScratchFolder scratch;
    AsrManager manager(ASRConfig(), testing::loadThroughHub(AsrModelVersion::v3, scratch.path()));
    const Repeat repeats[] = {
        {"it it", {"\u2581the", "\u2581cat", "\u2581it", "\u2581it", "\u2581on", "\u2581mat"}, 2},
        {"sat ing ing", {"\u2581the", "\u2581sat", "ing", "ing", "\u2581on", "\u2581mat"}, 2},
        {". .", {"\u2581the", "\u2581cat", ".", ".", "\u2581on", "\u2581mat"}, 2},
    };
    const ChunkProcessor::WindowGeometry geometry{windowFrames * frame, windowFrames * frame, 0, 0};
    for (const Repeat& repeat : repeats) {
        for (const std::int64_t gap : {1, 2}) {
            for (const std::int64_t offset : {100, 500, 800, 1200}) {
                for (const double amplitude : {0.03, 0.35}) {
                    korvane::tone::ToneSpeechOptions options;
                    options.leadingSilence = 0.8;
                    options.trailingSilence = 0;
                    options.gapFrames = gap;
                    options.amplitude = amplitude;
                    options.startOffset = offset;
                    options.totalSamples = totalFrames * frame;
                    const testing::SpokenText spoken = testing::speak(AsrModelVersion::v3, repeat.pieces, options);
                    const auto& truth = spoken.utterance.truth;
                    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
                    for (std::size_t i = 0; i < truth.size(); ++i)
                        expected.emplace_back(spoken.tokenIds[i], truth[i].frame);
                    const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(spoken.utterance.samples));
                    const std::optional<float> threshold = processor.speechRmsThreshold();
                    const std::int64_t firstFrame = truth[repeat.first].frame;
                    const std::int64_t secondFrame = truth[repeat.first + 1].frame;
                    for (std::int64_t cut = firstFrame - 3; cut <= secondFrame + 4; ++cut) {
                        const ChunkProcessor::WindowPlan plan =
                            processor.planWindows({{0, false, false}, {cut * frame, false, true}}, geometry,
                                                  processor.totalSamples, false, true);
                        ASSERT_EQ(plan.windows.size(), 2u);
                        ChunkProcessor::WindowResults results(plan.windows.size());
                        processor.decodeWindowsInParallel({&manager}, plan, 2, AsrModelVersion::v3, threshold,
                                                          std::nullopt, {}, results, {});
                        // Whether the cut went through a burst: its samples lie on both sides.
                        bool throughABurst = false;
                        for (const auto& token : truth) {
                            throughABurst |=
                                token.startSample < cut * frame &&
                                cut * frame < token.startSample + korvane::tone::ToneSynthesiser::burstSamples;
                        }
                        for (const bool realignment : {true, false}) {
                            const std::vector<WindowToken> joined =
                                processor.joinWindowTokens(manager, plan, results, AsrModelVersion::v3, realignment);
                            std::vector<std::pair<std::int64_t, std::int64_t>> got;
                            for (const WindowToken& token : joined) got.emplace_back(token.token, token.timestamp);
                            const std::string where =
                                std::string(repeat.name) + " " + std::to_string(gap + 2) + " frames apart, offset " +
                                std::to_string(offset) + ", amplitude " + std::to_string(amplitude) + ", cut at " +
                                std::to_string(cut) + ", realignment " + (realignment ? "on" : "off") + ": got" +
                                described(got) + ", truth" + described(expected);
                            bool exact = got.size() == expected.size();
                            bool close = exact;
                            for (std::size_t i = 0; close && i < got.size(); ++i) {
                                close = close && got[i].first == expected[i].first &&
                                        std::llabs(got[i].second - expected[i].second) <= 1;
                                exact = exact && got[i] == expected[i];
                            }
                            EXPECT_TRUE(throughABurst ? close : exact) << where;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace sonvex
