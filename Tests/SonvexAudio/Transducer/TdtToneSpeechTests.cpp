// Tone speech through the built transducer sets: the preprocessor and the
// encoder run directly on the models loadLocal gives, then the greedy decoder
// and the tokenizer turn the encoder output back into the spoken tokens.
#include "SonvexAudio/Transducer/AsrModels.hpp"
#include "SonvexAudio/Transducer/TdtDecoder.hpp"
#include "SonvexAudio/Transducer/TimeMajorEncoderOutput.hpp"
#include "SonvexAudio/Transducer/Tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"
#include "Tests/SonvexAudio/Transducer/ScriptedTransducer.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using korvane::tools::TransducerModelSet;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

struct VersionCase {
    AsrModelVersion version;
    TransducerModelSet::Version set;
};

// The encoder output of one 15 s window and its reported length; with
// `timeMajor`, written time-major as the recogniser has it written.
std::pair<std::shared_ptr<MLMultiArray>, std::int64_t> encode(const AsrModels& models,
                                                              const std::vector<float>& samples,
                                                              bool timeMajor = false) {
    if (samples.size() > static_cast<std::size_t>(ASRConstants::maxModelSamples))
        throw std::length_error("longer than one window");
    auto audio = MLMultiArray::make({1, ASRConstants::maxModelSamples}, MLMultiArrayDataType::float32);
    std::copy(samples.begin(), samples.end(), audio->data<float>());
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    length->data<std::int32_t>()[0] = static_cast<std::int32_t>(samples.size());
    const std::int64_t width = AsrModelVersions::encoderHiddenSize(models.version);
    const auto optionsFor = [&](const platform::ml::MLModel& model) {
        return timeMajor ? withTimeMajorEncoderOutput({}, model, width) : platform::ml::MLPredictionOptions();
    };
    const auto front = models.preprocessor->prediction(
        MLDictionaryFeatureProvider({{"audio_signal", audio}, {"audio_length", length}}),
        models.encoder ? platform::ml::MLPredictionOptions() : optionsFor(*models.preprocessor));
    std::shared_ptr<platform::ml::MLFeatureProvider> encoded = front;
    if (models.encoder) {
        encoded = models.encoder->prediction(
            MLDictionaryFeatureProvider({{"mel", front->featureValue("mel")->multiArrayValue()},
                                         {"mel_length", front->featureValue("mel_length")->multiArrayValue()}}),
            optionsFor(*models.encoder));
    }
    const auto output = encoded->featureValue("encoder")->multiArrayValue();
    const auto frames = static_cast<std::int64_t>(encoded->featureValue("encoder_length")->multiArrayValue()->value(0));
    return {output, frames};
}

// A tokenizer over the version's vocabulary: its own file when that is an
// object, else the same pieces written as one.
Tokenizer tokenizerFor(const fs::path& folder, const AsrModels& models, const fs::path& scratch) {
    const fs::path own = folder / AsrModelVersions::vocabularyFileName(models.version);
    try {
        return Tokenizer(own);
    } catch (const TokenizerError&) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [id, piece] : models.vocabulary) object[std::to_string(id)] = piece;
        testing::writeFile(scratch / "vocab.json", object.dump());
        return Tokenizer(scratch / "vocab.json");
    }
}

TEST(TdtToneSpeech, EverySetDecodesTheSpokenTokens) {
    const VersionCase versions[] = {{AsrModelVersion::v3, TransducerModelSet::Version::v3},
                                    {AsrModelVersion::v2, TransducerModelSet::Version::v2},
                                    {AsrModelVersion::tdtCtc110m, TransducerModelSet::Version::tdtCtc110m},
                                    {AsrModelVersion::tdtJa, TransducerModelSet::Version::tdtJa}};
    for (const VersionCase& version : versions) {
        SCOPED_TRACE(std::string(folderName(AsrModelVersions::repo(version.version))));
        platform::ml::testing::ScratchFolder scratch;
        const fs::path folder =
            fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / folderName(AsrModelVersions::repo(version.version));
        const AsrModels models = AsrModels::loadLocal(folder, version.version, std::nullopt);
        const auto& vocabulary = TransducerModelSet::toneVocabulary(version.set);

        // Every tone token once, in words of three, then a sentence end.
        std::vector<std::string> pieces;
        for (const auto& token : vocabulary.tokens()) pieces.push_back(token.piece);
        const auto utterance = korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces);
        const auto [output, frames] = encode(models, utterance.samples);

        TdtConfig tdt;
        tdt.blankId = AsrModelVersions::blankId(version.version);
        const TdtDecoderV3 decoder(
            ASRConfig({.tdtConfig = tdt, .encoderHiddenSize = AsrModelVersions::encoderHiddenSize(version.version)}));
        TdtDecoderState state(AsrModelVersions::decoderLayers(version.version));
        TdtDecodeOptions options;
        options.isLastChunk = true;
        options.vocabulary = &models.vocabulary;
        if (version.version == AsrModelVersion::v3) options.language = Language::english;
        TdtDecodeCounts counts;
        options.counts = &counts;
        const TdtHypothesis hypothesis =
            decoder.decodeWithTimings(output, frames, frames, *models.decoder, *models.joint, state, options);

        std::vector<std::int64_t> ids, firstFrames;
        for (const auto& spoken : utterance.truth) {
            ids.push_back(vocabulary.tokenOfSlot(spoken.slot)->tokenId);
            firstFrames.push_back(spoken.frame);
        }
        EXPECT_EQ(hypothesis.ySequence, ids);
        EXPECT_EQ(hypothesis.timestamps, firstFrames);
        EXPECT_EQ(hypothesis.tokenDurations, std::vector<std::int64_t>(ids.size(), 2));
        // One prediction per token after priming; the counting network took each token once.
        EXPECT_EQ(counts.predictionCalls, static_cast<std::int64_t>(ids.size()) + 1);
        EXPECT_EQ(testing::totalFed(*state.cellState), static_cast<std::int64_t>(ids.size()) + 1);

        // Written time-major, as the recogniser has the encoder write it, the
        // output holds the model's own values, and the decoder, reading its
        // frames in place, gives the very same hypothesis.
        const auto [timeMajor, timeMajorFrames] = encode(models, utterance.samples, true);
        ASSERT_EQ(timeMajorFrames, frames);
        ASSERT_EQ(timeMajor->shape(), output->shape());
        EXPECT_EQ(timeMajor->strides()[1], 1);
        std::vector<float> made(static_cast<std::size_t>(output->count()));
        std::vector<float> written(made.size());
        output->copyToFloat32(made.data());
        timeMajor->copyToFloat32(written.data());
        EXPECT_EQ(written, made);
        const std::int64_t last[] = {0, output->shape()[1] - 1, output->shape()[2] - 1};
        EXPECT_EQ(timeMajor->value(last), output->value(last));
        TdtDecoderState fresh(AsrModelVersions::decoderLayers(version.version));
        const TdtHypothesis fromTimeMajor =
            decoder.decodeWithTimings(timeMajor, frames, frames, *models.decoder, *models.joint, fresh, options);
        EXPECT_EQ(fromTimeMajor.ySequence, hypothesis.ySequence);
        EXPECT_EQ(fromTimeMajor.timestamps, hypothesis.timestamps);
        EXPECT_EQ(fromTimeMajor.tokenDurations, hypothesis.tokenDurations);
        EXPECT_EQ(fromTimeMajor.tokenConfidences, hypothesis.tokenConfidences);

        std::string expected;
        for (const auto& piece : pieces) expected += piece;
        const Tokenizer tokenizer = tokenizerFor(folder, models, scratch.path());
        const std::string text = tokenizer.decode(hypothesis.ySequence);
        std::string spaced;
        for (std::size_t at = 0; at < expected.size();) {
            if (expected.compare(at, 3, "\u2581") == 0) {
                spaced += ' ';
                at += 3;
            } else {
                spaced += expected[at++];
            }
        }
        const auto first = spaced.find_first_not_of(' ');
        EXPECT_EQ(text, first == std::string::npos ? "" : spaced.substr(first));
    }
}

// A window whose audio stops where its last burst does: that token's
// duration reaches the window's end, so the main loop leaves it to the tail
// flush. The flush emits it once, also when the same token came just before,
// and without a flush it is not emitted at all.
TEST(TdtToneSpeech, TheTailFlushEmitsALastTokenThatReachesTheEndOnce) {
    const fs::path folder = fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / folderName(Repo::parakeetV3);
    const AsrModels models = AsrModels::loadLocal(folder, AsrModelVersion::v3, std::nullopt);
    const auto& vocabulary = TransducerModelSet::toneVocabulary(TransducerModelSet::Version::v3);
    const auto piece = [&vocabulary](std::size_t index) { return vocabulary.tokens()[index].piece; };
    const std::vector<std::vector<std::string>> cases = {
        {piece(1), piece(2), piece(3)},
        {piece(1), piece(2), piece(2)},
        {piece(2), piece(2), piece(2)},
        {piece(1), piece(2), piece(4), piece(2)},
    };
    const TdtDecoderV3 decoder{ASRConfig()};
    for (const auto& pieces : cases) {
        const auto utterance = korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces);
        std::vector<std::int64_t> ids;
        for (const auto& spoken : utterance.truth) ids.push_back(vocabulary.tokenOfSlot(spoken.slot)->tokenId);
        const std::int64_t end = utterance.truth.back().frame + korvane::tone::ToneSynthesiser::burstFrames;
        const std::vector<float> samples(
            utterance.samples.begin(),
            utterance.samples.begin() + end * static_cast<std::ptrdiff_t>(ASRConstants::samplesPerEncoderFrame));
        const auto [output, frames] = encode(models, samples);
        ASSERT_EQ(frames, end);

        for (const bool flush : {true, false}) {
            SCOPED_TRACE(std::to_string(pieces.size()) + " tokens, ending " + pieces[pieces.size() - 2] + " " +
                         pieces.back() + (flush ? ", flushed" : ", not flushed"));
            TdtDecoderState state(AsrModelVersions::decoderLayers(AsrModelVersion::v3));
            TdtDecodeOptions options;
            options.isLastChunk = flush;
            const TdtHypothesis hypothesis =
                decoder.decodeWithTimings(output, frames, frames, *models.decoder, *models.joint, state, options);
            if (flush) {
                EXPECT_EQ(hypothesis.ySequence, ids);
                // The flush stamps it at the frame the main loop heard it
                // at, not at the window's last frame.
                ASSERT_FALSE(hypothesis.timestamps.empty());
                EXPECT_EQ(hypothesis.timestamps.back(), utterance.truth.back().frame);
            } else {
                EXPECT_EQ(hypothesis.ySequence, std::vector<std::int64_t>(ids.begin(), ids.end() - 1));
            }
        }
    }
}

// Two windows of one recording on one state, the set fetched through the hub
// and then loaded offline: the second window starts with 25 frames of left
// context, continues from the state the first left without priming, and
// between them every spoken token comes back once, fed once.
TEST(TdtToneSpeech, TwoWindowsThroughTheHubContinueOneState) {
    testing::ServedRegistry registry;
    registry.serveFolder(Repo::parakeetV3, fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / folderName(Repo::parakeetV3));
    platform::ml::testing::ScratchFolder scratch;
    const fs::path folder = scratch / "Models" / "parakeet-tdt-0.6b-v3";
    {
        testing::ScopedOfflineMode online(false);
        AsrModels::downloadAndLoad(folder, std::nullopt, AsrModelVersion::v3);
    }
    testing::ScopedOfflineMode offline(true);
    const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);

    const auto& vocabulary = TransducerModelSet::toneVocabulary(TransducerModelSet::Version::v3);
    std::vector<std::string> pieces;
    for (std::size_t index = 0; index < 20; ++index) pieces.push_back(vocabulary.tokens()[index].piece);
    const auto utterance = korvane::tone::ToneSynthesiser::speakPieces(vocabulary, pieces);
    std::vector<std::int64_t> ids, frames;
    for (const auto& spoken : utterance.truth) {
        ids.push_back(vocabulary.tokenOfSlot(spoken.slot)->tokenId);
        frames.push_back(spoken.frame);
    }
    // The first window ends one frame into the silence after the tenth
    // token; the second starts 25 frames before that end.
    const std::int64_t firstEnd = utterance.truth[9].frame + 3;
    const std::int64_t secondStart = firstEnd - 25;
    const auto frameSamples = static_cast<std::ptrdiff_t>(ASRConstants::samplesPerEncoderFrame);
    const std::vector<float> first(utterance.samples.begin(), utterance.samples.begin() + firstEnd * frameSamples);
    const std::vector<float> second(utterance.samples.begin() + secondStart * frameSamples, utterance.samples.end());

    const TdtDecoderV3 decoder{ASRConfig()};
    TdtDecoderState state(AsrModelVersions::decoderLayers(AsrModelVersion::v3));
    TdtDecodeCounts counts;
    TdtDecodeOptions options;
    options.counts = &counts;
    const auto [firstOutput, firstFrames] = encode(models, first);
    ASSERT_EQ(firstFrames, firstEnd);
    const TdtHypothesis one = decoder.decodeWithTimings(firstOutput, firstFrames, firstFrames, *models.decoder,
                                                        *models.joint, state, options);
    EXPECT_EQ(one.ySequence, std::vector<std::int64_t>(ids.begin(), ids.begin() + 10));
    EXPECT_EQ(state.timeJump, 0);
    EXPECT_EQ(counts.predictionCalls, 11);

    options.contextFrameAdjustment = 25;
    options.globalFrameOffset = secondStart;
    options.isLastChunk = true;
    const auto [secondOutput, secondFrames] = encode(models, second);
    const TdtHypothesis two = decoder.decodeWithTimings(secondOutput, secondFrames, secondFrames, *models.decoder,
                                                        *models.joint, state, options);
    EXPECT_EQ(two.ySequence, std::vector<std::int64_t>(ids.begin() + 10, ids.end()));
    EXPECT_EQ(two.timestamps, std::vector<std::int64_t>(frames.begin() + 10, frames.end()));
    // No priming and no second feed of the first window's last token.
    EXPECT_EQ(counts.predictionCalls, 10);
    EXPECT_EQ(testing::totalFed(*state.cellState), static_cast<std::int64_t>(ids.size()) + 1);
    EXPECT_FALSE(state.timeJump);
}

}  // namespace
}  // namespace sonvex
