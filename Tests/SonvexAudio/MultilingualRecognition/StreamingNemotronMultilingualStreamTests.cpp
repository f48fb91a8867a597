// The multilingual recogniser's stream: audio pushed in blocks, chunked,
// gated, encoded (prefetched or inline, single, split or stateful), decoded
// and finished, on the multilingual tone set.
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Media/PCMBuffer.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/MultilingualRecognition/SharedNemotronMultilingualModels.hpp"
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualFolders.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedModelsRoot.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/MultilingualSets/MultilingualToneStream.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using korvane::tools::MultilingualModelSet;
using platform::ml::MLPredictionFault;
using testing::LogCapture;
using testing::MultilingualFolders;
using testing::ScopedEnvironment;

constexpr const char* category = "NemotronMultilingualStreaming";

std::vector<std::string> withDecodeModels(std::vector<std::string> items) {
    for (const std::string& model : MultilingualModelSet::decodeModels()) items.push_back(model + ".mlmodelc");
    return items;
}

// The three encoder forms over one set of decode models.
enum class EncoderForm { single, stateful, split };

std::string nameOf(EncoderForm form) {
    switch (form) {
        case EncoderForm::single: return "single";
        case EncoderForm::stateful: return "stateful";
        case EncoderForm::split: return "split";
    }
    return "";
}

fs::path folderFor(EncoderForm form) {
    switch (form) {
        case EncoderForm::single:
            return MultilingualFolders::shared("stream-single", 1120, withDecodeModels(MultilingualFolders::minimal()));
        case EncoderForm::stateful:
            return MultilingualFolders::shared("everything", 1120, MultilingualFolders::everything());
        case EncoderForm::split:
            return MultilingualFolders::shared("stream-split", Manager::splitEncoderChunkMs,
                                               withDecodeModels(MultilingualFolders::minimal()));
    }
    return {};
}

void load(Manager& manager, EncoderForm form) {
    if (form == EncoderForm::split) {
        manager.loadModels(folderFor(form), MultilingualFolders::splitPieces());
    } else {
        manager.loadModels(folderFor(form));
    }
}

// What a stream gave: each utterance's text and timings.
struct Transcript {
    std::string text;
    std::vector<TokenTiming> timings;
    bool operator==(const Transcript&) const = default;
};

void PrintTo(const Transcript& transcript, std::ostream* out) {
    *out << "'" << transcript.text << "'";
    for (const TokenTiming& timing : transcript.timings) *out << " " << timing.tokenId << "@" << timing.startTime;
}

// Pushes the samples in blocks of `block` samples, then finishes.
Transcript transcribe(Manager& manager, std::span<const float> samples, std::size_t block) {
    for (std::size_t at = 0; at < samples.size(); at += block)
        manager.process(samples.subspan(at, std::min(block, samples.size() - at)));
    auto [text, timings] = manager.finishWithTokenTimings();
    return {std::move(text), std::move(timings)};
}

korvane::test::ToneScript script(std::uint64_t seed, std::int64_t minSamples = 120000) {
    korvane::test::ToneScriptOptions options;
    options.minSamples = minSamples;
    options.maxSamples = std::max<std::int64_t>(minSamples + 40000, 160000);
    options.minTokens = 12;
    options.maxPause = 1.5;
    return korvane::test::randomToneScript(seed, MultilingualModelSet::scriptSlots(), options);
}

// The truth as the recogniser times it: ids with the frame they are heard
// in, which lies within a frame of the burst's start.
std::vector<std::int64_t> idsOf(const std::vector<TokenTiming>& timings) {
    std::vector<std::int64_t> ids;
    for (const TokenTiming& timing : timings) ids.push_back(timing.tokenId);
    return ids;
}

void expectTruth(const korvane::tone::ToneUtterance& utterance, const Transcript& transcript) {
    const auto truth = korvane::test::multilingual::truthOf(utterance);
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> frames;
    for (std::size_t index = 0; index < truth.ids.size(); ++index) {
        if (MultilingualModelSet::pieces().at(truth.ids[index]).starts_with("<")) continue;
        ids.push_back(truth.ids[index]);
        frames.push_back(truth.frames[index]);
    }
    ASSERT_EQ(idsOf(transcript.timings), ids);
    for (std::size_t index = 0; index < ids.size(); ++index) {
        EXPECT_NEAR(transcript.timings[index].startTime, static_cast<double>(frames[index]) * 0.08, 0.08 + 1e-9)
            << "token " << index;
        EXPECT_NEAR(transcript.timings[index].endTime - transcript.timings[index].startTime, 0.08, 1e-9);
    }
}

TEST(StreamingNemotronMultilingualStream, EveryEncoderFormAndBlockSizeGivesTheSameTranscript) {
    for (const std::uint64_t seed : {3u, 17u}) {
        const auto spoken = script(seed);
        SCOPED_TRACE(spoken.description());
        std::optional<Transcript> reference;
        for (const EncoderForm form : {EncoderForm::single, EncoderForm::stateful, EncoderForm::split}) {
            Manager manager(nullptr);
            load(manager, form);
            const std::size_t chunk = static_cast<std::size_t>(manager.config().chunkSamples());
            for (const std::size_t block : {spoken.utterance.samples.size(), chunk * 3 / 2, std::size_t{4097}}) {
                SCOPED_TRACE(nameOf(form) + ", blocks of " + std::to_string(block));
                manager.reset();
                const Transcript transcript = transcribe(manager, spoken.utterance.samples, block);
                if (!reference) {
                    reference = transcript;
                    expectTruth(spoken.utterance, transcript);
                }
                EXPECT_EQ(transcript, *reference);
            }
        }
    }
}

}  // namespace
}  // namespace sonvex
