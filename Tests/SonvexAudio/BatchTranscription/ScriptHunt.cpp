// A long hunt for seeds that lose or invent a token, run by hand outside CI
// (in the optimised tree):
//
//   HUNT_KIND=seam HUNT_VERSION=v3 HUNT_REALIGN=1 HUNT_FIRST=1 HUNT_COUNT=1000 HUNT_WORKERS=1
//     SonvexAudioBatchTranscriptionTests --gtest_also_run_disabled_tests --gtest_filter=ScriptHunt.*
//
// (one command line, the variables before the program).
//
// HUNT_KIND: seam (crowded at the fixed grid's window edges, 40 to 70 s),
// soft (phrases, some 15 to 21 dB below the loudest, 40 to 150 s), phrase
// (random scripts of 40 to 150 s) or stream (phrase scripts with sentence
// marks, 40 to 150 s, fed to `transcribeWindow` in windows cut as a live
// caller cuts them, frames compared with the truth as the caller keeps
// them); HUNT_VERSION: v2, v3, tdtCtc110m or tdtJa; HUNT_REALIGN: the seam
// timing realignment, 1 or 0. Each failing seed is printed with the tokens
// it lost and the ones it gave instead, then the counts: tokens missing,
// given twice or invented, and given a frame or two off their truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "Tests/SonvexAudio/BatchTranscription/SeamLaidScript.hpp"
#include "Tests/SonvexAudio/BatchTranscription/StreamingCaller.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"

namespace sonvex {
namespace {

std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

AsrModelVersion versionNamed(const std::string& name) {
    if (name == "v2") return AsrModelVersion::v2;
    if (name == "tdtCtc110m") return AsrModelVersion::tdtCtc110m;
    if (name == "tdtJa") return AsrModelVersion::tdtJa;
    return AsrModelVersion::v3;
}

TEST(ScriptHunt, DISABLED_EverySeedReadsBackExactly) {
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    const std::string kind = env("HUNT_KIND", "seam");
    const AsrModelVersion version = versionNamed(env("HUNT_VERSION", "v3"));
    const std::uint64_t first = std::stoull(env("HUNT_FIRST", "1"));
    const std::uint64_t count = std::stoull(env("HUNT_COUNT", "10"));
    const int workers = std::stoi(env("HUNT_WORKERS", "1"));
    const bool realign = env("HUNT_REALIGN", "1") == "1";
    platform::ml::testing::ScratchFolder scratch;
    const AsrModels loaded = testing::loadThroughHub(version, scratch.path());
    const std::vector<int> slots = testing::toneSlots(version);
    AsrManager manager(ASRConfig({.parallelChunkConcurrency = workers, .seamTimingRealignment = realign}), loaded);
    int failed = 0;
    std::int64_t tokens = 0;
    std::int64_t lost = 0;
    std::int64_t extra = 0;
    std::int64_t shifted = 0;
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        testing::ScriptedText scripted;
        if (kind == "seam") {
            scripted = testing::seamLaidScript(version, seed, manager.usesMelChunkContext());
        } else if (kind == "soft") {
            scripted.script = korvane::test::softPhraseToneScript(seed, slots);
        } else if (kind != "stream") {
            korvane::test::ToneScriptOptions options;
            options.maxTokens = 5000;
            options.maxSamples = (40 + static_cast<std::int64_t>(seed % 12) * 10) * 16000;
            options.minSamples = options.maxSamples;
            options.minAmplitude = 0.02;
            options.maxAmplitude = 0.5;
            scripted.script = korvane::test::randomToneScript(seed, slots, options);
        }
        std::vector<std::pair<std::int64_t, std::int64_t>> got;
        std::vector<std::pair<std::int64_t, std::int64_t>> truth;
        if (kind == "stream") {
            scripted = testing::speakPhraseScript(version, seed);
            const auto& samples = scripted.spoken.utterance.samples;
            const auto transcript = testing::streamAsCaller(
                manager, samples, testing::streamingCallerWindows(seed, static_cast<std::int64_t>(samples.size())));
            for (std::size_t i = 0; i < transcript.tokens.size(); ++i)
                got.emplace_back(transcript.tokens[i], transcript.frames[i]);
            for (std::size_t i = 0; i < scripted.spoken.tokenIds.size(); ++i)
                truth.emplace_back(scripted.spoken.tokenIds[i], scripted.spoken.utterance.truth[i].frame);
        } else {
            scripted.spoken = testing::spokenTextOf(version, scripted.script.utterance);
            TdtDecoderState state(manager.decoderLayerCount());
            const ASRResult result = manager.transcribe(scripted.spoken.utterance.samples, state);
            for (const auto& timing : *result.tokenTimings)
                got.emplace_back(timing.tokenId, std::llround(timing.startTime / 0.08));
            for (std::size_t i = 0; i < scripted.spoken.tokenIds.size(); ++i)
                truth.emplace_back(scripted.spoken.tokenIds[i],
                                   std::max<std::int64_t>(scripted.spoken.utterance.truth[i].frame - 1, 0));
        }
        tokens += static_cast<std::int64_t>(truth.size());
        if (got == truth) continue;
        ++failed;
        // What the truth holds and the transcript lacks, and what is left over.
        std::vector<std::pair<std::int64_t, std::int64_t>> missing;
        std::vector<std::pair<std::int64_t, std::int64_t>> invented = got;
        for (const auto& token : truth) {
            const auto found = std::find(invented.begin(), invented.end(), token);
            if (found != invented.end())
                invented.erase(found);
            else
                missing.push_back(token);
        }
        // A token given a frame or two off the truth is neither lost nor extra.
        std::vector<std::pair<std::int64_t, std::int64_t>> moved;
        for (auto token = missing.begin(); token != missing.end();) {
            const auto near = std::find_if(invented.begin(), invented.end(), [&](const auto& other) {
                return other.first == token->first && std::abs(other.second - token->second) <= 2;
            });
            if (near == invented.end()) {
                ++token;
                continue;
            }
            moved.emplace_back(token->first, near->second - token->second);
            invented.erase(near);
            token = missing.erase(token);
            ++shifted;
        }
        lost += static_cast<std::int64_t>(missing.size());
        extra += static_cast<std::int64_t>(invented.size());
        std::ostringstream line;
        line << "FAIL seed " << seed << " (" << scripted.script.description() << "): missing";
        for (const auto& [id, frame] : missing) line << " " << id << "@" << frame;
        line << "; other";
        for (const auto& [id, frame] : invented) line << " " << id << "@" << frame;
        line << "; frames off";
        for (const auto& [id, off] : moved) line << " " << id << (off > 0 ? "+" : "") << off;
        std::printf("%s\n", line.str().c_str());
        std::fflush(stdout);
    }
    std::printf(
        "HUNT %s %s realign=%d workers=%d seeds %llu..%llu: %d failed, %lld tokens, %lld missing, %lld other, "
        "%lld a frame or two off\n",
        kind.c_str(), std::string(AsrModelVersions::caseName(version)).c_str(), realign ? 1 : 0, workers,
        static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + count - 1), failed,
        static_cast<long long>(tokens), static_cast<long long>(lost), static_cast<long long>(extra),
        static_cast<long long>(shifted));
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace sonvex
