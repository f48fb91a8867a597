// The unified family's value types, front end and greedy decoder: names and
// geometry of the configurations, refused geometries, the per-band
// normalised mel, and one window of tone speech through the set's encoder,
// prediction network and joint decision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedConfig.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedFeatureProviders.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/UnifiedRnntDecoder.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/UnifiedModels/UnifiedModelSet.hpp"
#include "UnifiedToneSpeech.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::UnifiedModelSet;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Family = UnifiedModelFamily;

// Each family derives its file names from its own prefix; only the int8 precision adds a suffix,
// so the fp16 streaming encoder name has no precision part.
TEST(UnifiedModelFamilyTests, NamesFilesBlanksAndPromptsOfBothFamilies) {
    const Family english = Family::parakeetEnglish();
    const Family german = Family::nemotronMultilingual(NemotronUnifiedLanguage::de);
    EXPECT_EQ(english.displayName(), "Parakeet Unified 0.6B");
    EXPECT_EQ(Family::nemotronMultilingual(NemotronUnifiedLanguage::auto_).displayName(),
              "Nemotron Unified ASR 0.6B (auto)");
    EXPECT_EQ(english.streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
              "parakeet_unified_encoder_streaming_70_13_13.mlmodelc");
    EXPECT_EQ(Family::nemotronMultilingual(NemotronUnifiedLanguage::fr)
                  .streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              "nemotron_unified_encoder_streaming_70_13_13_int8.mlmodelc");
    EXPECT_EQ(german.decoderFile(), "nemotron_unified_decoder.mlmodelc");
    EXPECT_EQ(english.jointDecisionFile(), "parakeet_unified_joint_decision_single_step.mlmodelc");
    EXPECT_EQ(german.vocab(), "vocab.json");
    EXPECT_EQ(german.metadata(), "metadata.json");
    EXPECT_EQ(english.blankIdx(), 1024);
    EXPECT_EQ(german.blankIdx(), 4095);
    // The English family takes no prompt input, while each Nemotron language, including auto,
    // carries its own prompt id.
    EXPECT_EQ(english.promptId(), std::nullopt);
    EXPECT_EQ(german.promptId(), 9);
    EXPECT_EQ(Family::nemotronMultilingual(NemotronUnifiedLanguage::auto_).promptId(), 127);
    EXPECT_EQ(english.repo(), Repo::parakeetUnified);
    EXPECT_EQ(german.repo(), Repo::nemotronUnified);
    // Equality compares the language as well as the family, so two German instances match but
    // German and English Nemotron do not.
    EXPECT_EQ(german, Family::nemotronMultilingual(NemotronUnifiedLanguage::de));
    EXPECT_NE(german, Family::nemotronMultilingual(NemotronUnifiedLanguage::en));
    EXPECT_NE(german, english);
    // Raw precision names are matched exactly, so an upper-case spelling is not read as int8.
    EXPECT_EQ(fromRaw<UnifiedEncoderPrecision>("INT8"), std::nullopt);
}

// Each expected value follows from 1280-sample frames at 16 kHz with 70 left frames: the window is
// (70 + chunk + right) × 1280, e.g. 96 × 1280 = 122880, and the latency is (chunk + right) × 1280
// / 16 ms, e.g. 26 × 80 = 2080.
TEST(UnifiedConfigTests, DerivesWindowLatencyAndSuffixOfEachConfiguration) {
    struct Case {
        std::int64_t chunk, right, latency, window;
        const char* suffix;
    };
    for (const Case& c : {Case{13, 13, 2080, 122880, "70_13_13"}, Case{7, 7, 1120, 107520, "70_7_7"},
                          Case{2, 2, 320, 94720, "70_2_2"}, Case{7, 1, 640, 99840, "70_7_1"}}) {
        const auto config = UnifiedConfig::live(Family::parakeetEnglish(), c.chunk, c.right);
        EXPECT_EQ(config.latencyMs(), c.latency);
        EXPECT_EQ(config.windowSamples(), c.window);
        EXPECT_EQ(config.contextSuffix(), c.suffix);
        EXPECT_EQ(config.chunkSamples(), c.chunk * 1280);
        EXPECT_EQ(config.rightSamples(), c.right * 1280);
        EXPECT_NO_THROW(config.validate());
    }
    const auto german = Family::nemotronMultilingual(NemotronUnifiedLanguage::de);
    // With no explicit blank, blank() falls back to the family's blank, so the German live config
    // reports 4095 while its blankIdx field stays empty.
    EXPECT_EQ(UnifiedConfig::live(german, 13, 13).blank(), 4095);
    EXPECT_EQ(UnifiedConfig::live(german, 13, 13).blankIdx, std::nullopt);
    // An explicit blankIdx passed to make overrides the family's blank.
    EXPECT_EQ(UnifiedConfig::make(70, 13, 13, 16000, 1280, 128, 2, 640, 7, 10, true, german).blankIdx, 7);
    // Built empty, the blank follows whatever family it is given later.
    UnifiedConfig built;
    EXPECT_EQ(built.blank(), 1024);
    built.family = german;
    EXPECT_EQ(built.blank(), 4095);
    built.blankIdx = 7;
    EXPECT_EQ(built.blank(), 7);
    // Truncated: one 1000-sample frame at 48 kHz is 20.8 ms.
    EXPECT_EQ(UnifiedConfig::make(0, 1, 0, 48000, 1000, 128, 2, 640, std::nullopt, 0, false, german).latencyMs(), 20);
}

// Each row breaks one field of a default config and expects validate to throw processingFailed,
// with the field's name in the message.
TEST(UnifiedConfigTests, RefusesGeometriesTheRecognisersCannotRun) {
    struct Case {
        const char* field;
        void (*change)(UnifiedConfig&);
        // The whole message, where a row pins it.
        const char* what = nullptr;
    };
    // Rows without a message only check the field name, because the wording of those messages is
    // left free.
    const Case cases[] = {
        {"chunkFrames", [](UnifiedConfig& c) { c.chunkFrames = 0; }},
        // More bands than the front end's FFT has bins: refused before a
        // filter bank is sized from them or the count is narrowed.
        {"melFeatures", [](UnifiedConfig& c) { c.melFeatures = 258; },
         "ASR processing failed: Invalid UnifiedConfig.melFeatures: must be at most 257, got 258"},
        {"melFeatures", [](UnifiedConfig& c) { c.melFeatures = 5000000; },
         "ASR processing failed: Invalid UnifiedConfig.melFeatures: must be at most 257, got 5000000"},
        {"melFeatures", [](UnifiedConfig& c) { c.melFeatures = 2147483647; },
         "ASR processing failed: Invalid UnifiedConfig.melFeatures: must be at most 257, got 2147483647"},
        {"melFeatures", [](UnifiedConfig& c) { c.melFeatures = std::int64_t{1} << 32; },
         "ASR processing failed: Invalid UnifiedConfig.melFeatures: must be at most 257, got 4294967296"},
        {"melFeatures", [](UnifiedConfig& c) { c.melFeatures = (std::int64_t{1} << 32) + 128; },
         "ASR processing failed: Invalid UnifiedConfig.melFeatures: must be at most 257, got 4294967424"},
        {"frameSamples", [](UnifiedConfig& c) { c.frameSamples = 0; }},
        {"sampleRate", [](UnifiedConfig& c) { c.sampleRate = 0; }},
        {"leftFrames", [](UnifiedConfig& c) { c.leftFrames = -1; }},
        {"rightFrames", [](UnifiedConfig& c) { c.rightFrames = -1; }},
        {"frameSamples", [](UnifiedConfig& c) { c.frameSamples = 15 * 16000 + 1; }},
        {"frameSamples",
         [](UnifiedConfig& c) {
             // The frame lasts only half a second here, so the refusal has to come from the size
             // of the count itself: 2^58 times 32 frames already reaches 2^63, past INT64_MAX.
             c.sampleRate = std::int64_t{1} << 59;
             c.frameSamples = std::int64_t{1} << 58;
         }},
        {"leftFrames", [](UnifiedConfig& c) { c.leftFrames = INT64_MAX; }},
        {"sampleRate", [](UnifiedConfig& c) { c.sampleRate = INT64_MAX / 2; }},
    };
    // Each case starts from a fresh default config, so only the one changed field can cause the
    // refusal.
    for (const Case& c : cases) {
        UnifiedConfig config;
        c.change(config);
        try {
            config.validate();
            // Reached only if validate returned normally; a thrown type other than ASRError
            // escapes the loop and fails the test.
            ADD_FAILURE() << c.field << " accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_NE(std::string(error.what()).find(std::string("UnifiedConfig.") + c.field), std::string::npos)
                << error.what();
            if (c.what) {
                EXPECT_STREQ(error.what(), c.what);
            }
        }
    }
    // These are the boundary values that must still pass: no left or right context, no symbols per
    // frame, and exactly as many bands as the FFT has bins.
    UnifiedConfig edges;
    edges.leftFrames = 0;
    edges.rightFrames = 0;
    edges.maxSymbolsPerFrame = 0;
    edges.melFeatures = 257;
    EXPECT_NO_THROW(edges.validate());
}

// The mel array is laid out as [1, bands, frames] in row-major order, so a band's frames form one
// contiguous run starting at band × frames.
std::vector<float> bandValues(const MLMultiArray& mel, std::int64_t band) {
    const std::int64_t frames = mel.shape()[2];
    return {mel.data<float>() + band * frames, mel.data<float>() + (band + 1) * frames};
}

TEST(UnifiedMelExtractorTests, NormalisesEachBandOverTheValidFramesOnly) {
    // 122880 samples at a hop of 160 make 768 frames, and the extractor adds one more, giving 769.
    UnifiedMelExtractor extractor(128, 122880);
    ASSERT_EQ(extractor.totalFrames(), 769);
    const auto speech = korvane::tone::ToneSynthesiser::speakSlots({3, 9, 3, 20});
    std::vector<float> block(122880, 0.0f);
    std::copy(speech.samples.begin(), speech.samples.end(), block.begin());
    const auto valid = static_cast<std::int64_t>(speech.samples.size());

    // Only the first `valid` samples hold speech; the zero tail must not take part in the per-band
    // statistics.
    const auto [mel, length] = extractor.extract(block, valid);
    ASSERT_EQ(mel->shape(), (std::vector<std::int64_t>{1, 128, 769}));
    // The reported length is valid / 160 with the remainder dropped.
    const std::int64_t frames = valid / 160;
    EXPECT_EQ(length->data<std::int32_t>()[0], frames);
    for (const std::int64_t band : {0, 20, 60, 127}) {
        const auto values = bandValues(*mel, band);
        double mean = 0;
        for (std::int64_t f = 0; f < frames; ++f) mean += values[static_cast<std::size_t>(f)];
        mean /= static_cast<double>(frames);
        double squares = 0;
        for (std::int64_t f = 0; f < frames; ++f) squares += std::pow(values[static_cast<std::size_t>(f)] - mean, 2);
        EXPECT_NEAR(mean, 0.0, 1e-5) << band;
        // A band that heard a tone spreads by one; the deviation floor keeps
        // a band of nearly nothing (the top one) below that.
        const double spread = std::sqrt(squares / static_cast<double>(frames - 1));
        if (band == 20 || band == 60) {
            EXPECT_NEAR(spread, 1.0, 1e-3) << band;
        }
        EXPECT_LE(spread, 1.0 + 1e-6) << band;
        // Frames past the valid count are written as exact zeros, not normalised padding.
        for (std::int64_t f = frames; f < 769; ++f) ASSERT_EQ(values[static_cast<std::size_t>(f)], 0.0f) << band;
    }

    // Every sample valid: 768 frames, the last (padding) one 0.
    std::vector<float> loud(122880);
    // A sine over the whole block, so every frame holds signal and the length is limited only by
    // the block.
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    const auto [full, fullLength] = extractor.extract(loud, 122880);
    EXPECT_EQ(fullLength->data<std::int32_t>()[0], 768);
    for (std::int64_t band = 0; band < 128; ++band) EXPECT_EQ(bandValues(*full, band)[768], 0.0f);
}

// The expected lengths fit valid / 160 with the remainder dropped, clamped below at 0 and above at
// the 209 total frames (33280 / 160 + 1): -5 gives 0, 319 gives 1, and 1000000 gives 6250, capped
// to 209.
TEST(UnifiedMelExtractorTests, EdgeCountsOfValidSamples) {
    UnifiedMelExtractor extractor(128, 33280);
    const std::vector<float> block(33280, 0.25f);
    struct Case {
        std::int64_t valid;
        std::int32_t length;
    };
    for (const Case& c : {Case{0, 0}, Case{-5, 0}, Case{160, 1}, Case{319, 1}, Case{1000000, 209}}) {
        const auto [mel, length] = extractor.extract(block, c.valid);
        EXPECT_EQ(length->data<std::int32_t>()[0], c.length) << c.valid;
        // No frame, or one frame (no spread): every value is 0.
        if (c.length <= 1) {
            for (std::int64_t i = 0; i < mel->count(); ++i) ASSERT_EQ(mel->data<float>()[i], 0.0f) << c.valid;
        }
    }
    // A block shorter than the window size given at construction is refused rather than read past
    // its end.
    EXPECT_THROW(extractor.extract(std::vector<float>(100), 100), ASRError);
}

// An extractor told each window's start offset may carry work between calls; its features must
// match, bit for bit, those of an extractor that sees every window cold.
TEST(UnifiedMelExtractorTests, WindowsOverSharedAudioGiveTheSameFeaturesAsFreshOnes) {
    const auto spoken = unified_test::script(std::nullopt, 17, 24.0);
    const auto& samples = spoken.utterance.samples;
    for (const auto& [chunk, right] : {std::pair{13, 13}, std::pair{2, 2}}) {
        const auto config = UnifiedConfig::live(Family::parakeetEnglish(), chunk, right);
        const auto window = config.windowSamples();
        UnifiedMelExtractor carried(128, window);
        UnifiedMelExtractor fresh(128, window);
        std::size_t compared = 0;
        // Whole windows a chunk apart, one that jumps two chunks, one over
        // other audio, and a short last one.
        std::vector<std::int64_t> starts;
        for (std::int64_t start = 0; start + window <= static_cast<std::int64_t>(samples.size());
             start += config.chunkSamples())
            starts.push_back(start);
        ASSERT_GE(starts.size(), 6u);
        // Removing the fourth start makes window 3 begin two chunks after window 2, so the carried
        // extractor meets a gap it cannot bridge with shared audio.
        starts.erase(starts.begin() + 3);
        for (std::size_t index = 0; index < starts.size(); ++index) {
            std::vector<float> block(samples.begin() + starts[index], samples.begin() + starts[index] + window);
            // Window 4 changes one sample, so audio at an offset that was seen before now differs,
            // and any reuse keyed only on the offset would show up as a mismatch.
            if (index == 4) block[block.size() / 2] += 0.25f;
            const auto [kept, keptLength] = carried.extract(block, window, starts[index]);
            const auto [made, madeLength] = fresh.extract(block, window);
            ASSERT_EQ(keptLength->data<std::int32_t>()[0], madeLength->data<std::int32_t>()[0]);
            // memcmp demands identical bits, not just nearly equal values.
            ASSERT_EQ(std::memcmp(kept->data<float>(), made->data<float>(),
                                  static_cast<std::size_t>(kept->count()) * sizeof(float)),
                      0)
                << "window " << index << " at " << starts[index];
            ++compared;
        }
        std::vector<float> last(static_cast<std::size_t>(window), 0.0f);
        std::copy(samples.end() - 20000, samples.end(), last.begin());
        // A short last window: 20000 valid samples taken from the end of the utterance and padded
        // with zeros to the full window.
        const auto [kept, keptLength] = carried.extract(last, 20000, static_cast<std::int64_t>(samples.size()) - 20000);
        const auto [made, madeLength] = fresh.extract(last, 20000);
        EXPECT_EQ(std::memcmp(kept->data<float>(), made->data<float>(),
                              static_cast<std::size_t>(kept->count()) * sizeof(float)),
                  0);
        EXPECT_EQ(compared, starts.size());
    }
}

// One window of a set through its encoder, as a recogniser's first window runs it.
struct Window {
    // The encoder output with its frames axis last (shape[2] is used as the frame count
    // elsewhere).
    std::shared_ptr<MLMultiArray> encoder;
    // The encoder's own count of real frames, read from "encoder_length", which bounds the range
    // given to the decoder.
    std::int64_t validFrames = 0;
};

fs::path familyFolder(const Family& family, const fs::path& root = unified_test::builtRoot()) {
    return root / folderName(family.repo());
}

Window encode(const Family& family, const std::vector<float>& samples, const fs::path& root = unified_test::builtRoot(),
              std::optional<int> promptOverride = std::nullopt) {
    // Every decoder test runs the 70/13/13 geometry with the int8 streaming encoder.
    const auto config = UnifiedConfig::live(family, 13, 13);
    const auto encoder = MLModel::load(familyFolder(family, root) /
                                       family.streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"));
    UnifiedMelExtractor extractor(128, config.windowSamples());
    std::vector<float> block(static_cast<std::size_t>(config.windowSamples()), 0.0f);
    std::copy(samples.begin(), samples.end(), block.begin());
    auto [mel, length] = extractor.extract(block, static_cast<std::int64_t>(samples.size()));
    std::shared_ptr<MLMultiArray> prompt;
    // The optional's presence decides whether a prompt is sent, not its value, so an override of 0
    // is still sent, while English with no override sends no prompt input.
    if (const auto id = promptOverride ? promptOverride : family.promptId()) {
        prompt = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        prompt->data<std::int32_t>()[0] = *id;
    }
    const auto output = encoder->prediction(UnifiedEncoderFeatureProvider(mel, length, prompt));
    Window window;
    window.encoder = output->featureValue("encoder")->multiArrayValue();
    // The length arrives as a multi-array value and is converted to a frame count here.
    window.validFrames = static_cast<std::int64_t>(output->featureValue("encoder_length")->multiArrayValue()->value(0));
    return window;
}

UnifiedRnntDecoder decoderOf(const Family& family, const fs::path& root = unified_test::builtRoot(),
                             std::int64_t maxSymbols = 10) {
    auto config = UnifiedConfig::live(family, 13, 13);
    // maxSymbolsPerFrame is the only field a test varies; everything else is the family's live
    // 13/13 config.
    config.maxSymbolsPerFrame = maxSymbols;
    const fs::path folder = familyFolder(family, root);
    return UnifiedRnntDecoder(MLModel::load(folder / family.decoderFile()),
                              MLModel::load(folder / family.jointDecisionFile()), config);
}

struct Decoded {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> frames;
    std::vector<float> probs;
};

// Turns the emissions into parallel vectors so that tokens, frames and probabilities can each be
// compared as a whole.
Decoded split(const std::vector<UnifiedRnntDecoder::Emission>& emissions) {
    Decoded decoded;
    for (const auto& emission : emissions) {
        decoded.ids.push_back(emission.token);
        decoded.frames.push_back(emission.frame);
        decoded.probs.push_back(emission.prob);
    }
    return decoded;
}

TEST(UnifiedRnntDecoderTests, ReadsRandomScriptsOfOneWindowBackForBothFamilies) {
    for (const Family& family :
         {Family::parakeetEnglish(), Family::nemotronMultilingual(NemotronUnifiedLanguage::de)}) {
        for (std::uint64_t seed = 1; seed <= 6; ++seed) {
            const auto script = unified_test::script(family.promptId(), seed, 7.6);
            const Window window = encode(family, script.utterance.samples);
            auto decoder = decoderOf(family);
            // The last argument, 5, is an offset the emitted frames carry, which is why the
            // expected frames below are shifted by the same 5.
            const auto decoded = split(decoder.decode(*window.encoder, 0, window.validFrames, 5));
            auto frames = unified_test::framesOf(script.utterance);
            for (auto& frame : frames) frame += 5;
            // Each script is built with the family's own prompt, so the expected ids come from the
            // same prompt.
            EXPECT_EQ(decoded.ids, unified_test::idsOf(family.promptId(), script.utterance)) << script.description();
            EXPECT_EQ(decoded.frames, frames) << script.description();
            for (const float prob : decoded.probs) EXPECT_GT(prob, 0.5f);
            if (!decoded.ids.empty()) {
                // After decoding, the decoder holds the last emitted token as the context for its
                // next call.
                EXPECT_EQ(decoder.lastToken(), decoded.ids.back());
            }
        }
    }
}

TEST(UnifiedRnntDecoderTests, AWrongPromptChangesTheText) {
    const Family german = Family::nemotronMultilingual(NemotronUnifiedLanguage::de);
    // The speech is scripted for prompt 9 (German) but encoded with prompt 0, so the ids follow
    // prompt 0 and differ from what prompt 9 would give.
    const auto script = unified_test::script(9, 3, 7.0);
    auto decoder = decoderOf(german);
    const Window english = encode(german, script.utterance.samples, unified_test::builtRoot(), 0);
    const auto decoded = split(decoder.decode(*english.encoder, 0, english.validFrames, 0));
    EXPECT_EQ(decoded.ids, unified_test::idsOf(0, script.utterance));
    EXPECT_NE(decoded.ids, unified_test::idsOf(9, script.utterance));
}

TEST(UnifiedRnntDecoderTests, CarriesItsStateAcrossCallsAndKeepsItOnFailure) {
    const Family english = Family::parakeetEnglish();
    const auto script = unified_test::script(std::nullopt, 11, 7.0);
    const Window window = encode(english, script.utterance.samples);
    const auto ids = unified_test::idsOf(std::nullopt, script.utterance);
    ASSERT_GE(ids.size(), 4u);
    // Cuts the frame range at the third scripted token, so at least two tokens fall before the cut
    // and the rest after it.
    const std::int64_t cut = script.utterance.truth[2].frame;

    // Two calls decode as one: the second needs the last token of the first.
    auto decoder = decoderOf(english);
    auto first = split(decoder.decode(*window.encoder, 0, cut, 0));
    const auto second = split(decoder.decode(*window.encoder, cut, window.validFrames, 0));
    // The second call starts from the last token of the first; decoding each part from the blank
    // would not need to give this combined sequence.
    first.ids.insert(first.ids.end(), second.ids.begin(), second.ids.end());
    EXPECT_EQ(first.ids, ids);

    // An empty range and a failing range change nothing.
    auto fresh = decoderOf(english);
    // An empty range, start equal to end, returns nothing without touching the model.
    EXPECT_TRUE(fresh.decode(*window.encoder, 4, 4, 0).empty());
    // An end past the encoder's frame count throws, and lastToken still shows the English blank
    // 1024 afterwards.
    EXPECT_THROW(fresh.decode(*window.encoder, 0, window.encoder->shape()[2] + 1, 0), ASRError);
    EXPECT_EQ(fresh.lastToken(), 1024);
    // The decoder that failed then decodes the whole window exactly as a new one would.
    EXPECT_EQ(split(fresh.decode(*window.encoder, 0, window.validFrames, 0)).ids, ids);

    // After a reset the decoder starts from the blank again.
    fresh.reset();
    EXPECT_EQ(fresh.lastToken(), 1024);
    EXPECT_EQ(split(fresh.decode(*window.encoder, 0, window.validFrames, 0)).ids, ids);
}

TEST(UnifiedRnntDecoderTests, ReadsOutputsByElementTypeAndRefusesOthers) {
    const Family english = Family::parakeetEnglish();
    const auto script = unified_test::script(std::nullopt, 5, 7.0);
    const auto ids = unified_test::idsOf(std::nullopt, script.utterance);

    // Without "token_prob": probability 0. Float16 encoder, ids and probabilities: the same tokens.
    const fs::path withoutProb = unified_test::variantsRoot() / "without-token-prob";
    // A variant set whose joint has no "token_prob" output: decoding still works, with every
    // probability reported as 0.
    const Window plain = encode(english, script.utterance.samples, withoutProb);
    auto decoder = decoderOf(english, withoutProb);
    const auto unprobed = split(decoder.decode(*plain.encoder, 0, plain.validFrames, 0));
    EXPECT_EQ(unprobed.ids, ids);
    for (const float prob : unprobed.probs) EXPECT_EQ(prob, 0.0f);

    const fs::path half = unified_test::variantsRoot() / "half-outputs";
    const Window halfWindow = encode(english, script.utterance.samples, half);
    // A variant whose encoder gives float16 output; the decoder has to read it by element type and
    // still find the same tokens with high probability.
    ASSERT_EQ(halfWindow.encoder->dataType(), MLMultiArrayDataType::float16);
    auto halfDecoder = decoderOf(english, half);
    const auto halfDecoded = split(halfDecoder.decode(*halfWindow.encoder, 0, halfWindow.validFrames, 0));
    EXPECT_EQ(halfDecoded.ids, ids);
    for (const float prob : halfDecoded.probs) EXPECT_GT(prob, 0.5f);

    // An integer encoder output, or one of rank 2, is refused.
    auto integers = MLMultiArray::make({1, 64, 4}, MLMultiArrayDataType::int32);
    auto flat = MLMultiArray::make({64, 4}, MLMultiArrayDataType::float32);
    // Each refused array gets a new decoder, so one refusal cannot affect the next case.
    for (const auto& refused : {integers, flat}) {
        auto fresh = decoderOf(english);
        try {
            fresh.decode(*refused, 0, 2, 0);
            ADD_FAILURE() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        }
    }
}

// A joint decision that always says `token` (and optionally nothing else).
std::shared_ptr<MLModel> constantJoint(std::int32_t token, bool withTokenId = true) {
    // The joint has the same inputs as a real one, but the decoder_step input is never read.
    platform::ml::GraphBuilder graph;
    const auto step = graph.addInput("encoder_step", MLMultiArrayDataType::float32, {1, 64, 1});
    graph.addInput("decoder_step", MLMultiArrayDataType::float32, {1, 640, 1});
    // Summing the encoder step over axis 1 with keepdims gives [1, 1, 1], and multiplying by 0
    // gives a zero of that shape that still depends on an input.
    const auto zero = graph.mul(graph.reduceSum(step, {1}, true), graph.scalar(0.0f));  // [1, 1, 1]
    const auto id = graph.cast(graph.add(zero, graph.scalar(static_cast<float>(token))), MLMultiArrayDataType::int32);
    // With withTokenId false the output is named "token", so a decoder that looks up "token_id"
    // cannot find it.
    graph.addOutput(withTokenId ? "token_id" : "token", id);
    return graph.makeModel();
}

TEST(UnifiedRnntDecoderTests, BoundsSymbolsPerFrameAndStopsAtTheBlank) {
    const Family english = Family::parakeetEnglish();
    const fs::path folder = familyFolder(english);
    const auto decoderModel = MLModel::load(folder / english.decoderFile());
    // Three all-zero frames are enough, since the constant joint ignores the values anyway.
    auto encoder = MLMultiArray::make({1, 64, 3}, MLMultiArrayDataType::float32);
    std::fill_n(encoder->data<float>(), encoder->count(), 0.0f);
    struct Case {
        std::int32_t token;
        std::int64_t maxSymbols;
        std::size_t emissions;
    };
    // A non-blank token is emitted until the per-frame cap, so 3 frames × 10 = 30 and 3 × 1 = 3; a
    // cap of 0 emits nothing; token 1024, the English blank, ends every frame at once.
    for (const Case& c : {Case{5, 10, 30}, Case{5, 0, 0}, Case{5, 1, 3}, Case{1024, 10, 0}}) {
        auto config = UnifiedConfig::live(english, 13, 13);
        config.maxSymbolsPerFrame = c.maxSymbols;
        UnifiedRnntDecoder decoder(decoderModel, constantJoint(c.token), config);
        const auto emissions = decoder.decode(*encoder, 0, 3, 0);
        EXPECT_EQ(emissions.size(), c.emissions) << c.token << " " << c.maxSymbols;
        if (!emissions.empty()) {
            // Emissions reach the last frame of the range, 2, so the cap moves decoding on to the
            // next frame instead of ending it.
            EXPECT_EQ(emissions.back().frame, 2);
        }
    }
    UnifiedRnntDecoder missing(decoderModel, constantJoint(5, false), UnifiedConfig::live(english, 13, 13));
    try {
        missing.decode(*encoder, 0, 1, 0);
        ADD_FAILURE() << "accepted";
    } catch (const ASRError& error) {
        // The error names the output the joint is missing.
        EXPECT_STREQ(error.what(), "ASR processing failed: Unified joint decision missing token_id");
    }
}

}  // namespace
}  // namespace sonvex
