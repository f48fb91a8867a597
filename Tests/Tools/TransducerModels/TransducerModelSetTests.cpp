// The built transducer sets: the files, shapes and vocabularies the loaders
// expect, and a greedy pass through preprocessor, encoder and joint that
// reads spoken tone tokens back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelAsset.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;
using korvane::tools::TransducerModelSet;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::arrayOf;
using platform::ml::testing::features;
using platform::ml::testing::makeArray;
using Version = TransducerModelSet::Version;

fs::path folderOf(Version version) {
    return fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / sonvex::folderName(TransducerModelSet::repo(version));
}

std::vector<std::int64_t> melShape(const MLModel& model) {
    return model.modelDescription().inputDescriptionsByName.at("mel").multiArrayConstraint->shape;
}

TEST(TransducerModelSetTest, FilesAndVocabulariesFollowTheVersions) {
    const auto v3 = folderOf(Version::v3);
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Encoder_v2.mlmodelc", "EncoderInt4.mlmodelc",
                             "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}) {
        EXPECT_TRUE(fs::is_directory(v3 / name)) << name;
    }
    const auto v2 = folderOf(Version::v2);
    for (const char* name :
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}) {
        EXPECT_TRUE(fs::is_directory(v2 / name)) << name;
    }
    const auto object = nlohmann::json::parse(sonvex::testing::readFile(v3 / "parakeet_vocab.json"));
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object.size(), 8192u);
    EXPECT_EQ(object["0"], "<unk>");
    EXPECT_EQ(object["7883"], ".");
    EXPECT_EQ(object["7956"], "?");
    EXPECT_EQ(object["8020"], "!");
    const auto array = nlohmann::json::parse(sonvex::testing::readFile(v2 / "parakeet_vocab.json"));
    ASSERT_TRUE(array.is_array());
    EXPECT_EQ(array.size(), 1024u);
    EXPECT_EQ(array[0], "<unk>");
}

TEST(TransducerModelSetTest, EncoderBundlesHoldTheLadderFunctionsAndTheirPrecision) {
    const std::pair<const char*, const char*> encoders[] = {
        {"Encoder.mlmodelc", "int8"}, {"Encoder_v2.mlmodelc", "int8-v2"}, {"EncoderInt4.mlmodelc", "int4"}};
    for (const auto& [name, precision] : encoders) {
        const auto url = folderOf(Version::v3) / name;
        const auto model = MLModel::load(url);
        EXPECT_EQ(model->modelDescription().metadata.creatorDefined.at("precision"), precision);
        EXPECT_EQ(melShape(*model), (std::vector<std::int64_t>{1, 80, 1501}));
        const auto asset = platform::ml::MLModelAsset::make(url);
        EXPECT_EQ(asset->functionNames(),
                  (std::vector<std::string>{"main", "enc_15000ms", "enc_10000ms", "enc_5000ms"}));
    }
    MLModelConfiguration configuration;
    configuration.setFunctionName("enc_5000ms");
    const auto shortest = MLModel::load(folderOf(Version::v3) / "Encoder.mlmodelc", configuration);
    EXPECT_EQ(melShape(*shortest), (std::vector<std::int64_t>{1, 80, 501}));
    const auto result =
        shortest->prediction(*features({{"mel", makeArray({1, 80, 501}, std::vector<float>(80 * 501, -23.0f))},
                                        {"mel_length", makeArray({1}, {501.0f}, MLMultiArrayDataType::int32)}}));
    EXPECT_EQ((*arrayOf(*result, "encoder_length"))[0], 63.0);  // ceil(500 / 8)
    EXPECT_EQ(arrayOf(*result, "encoder")->shape()[1], 1024);
}

// Preprocessor, default encoder, then the joint frame by frame, advancing by
// the duration bin the joint gives (bins 0 to 4 frames).
std::vector<int> greedyTokens(Version version, const std::vector<float>& samples) {
    const auto folder = folderOf(version);
    const auto preprocessor = MLModel::load(folder / "Preprocessor.mlmodelc");
    const auto encoder = MLModel::load(folder / "Encoder.mlmodelc");
    const auto joint =
        MLModel::load(folder / (version == Version::v3 ? "JointDecisionv3.mlmodelc" : "JointDecision.mlmodelc"));
    std::vector<float> window(240000, 0.0f);
    std::copy_n(samples.begin(), std::min(samples.size(), window.size()), window.begin());
    const auto mel = preprocessor->prediction(*features(
        {{"audio_signal", makeArray({1, 240000}, window)},
         {"audio_length", makeArray({1}, {static_cast<float>(samples.size())}, MLMultiArrayDataType::int32)}}));
    const auto encoded =
        encoder->prediction(*features({{"mel", arrayOf(*mel, "mel")}, {"mel_length", arrayOf(*mel, "mel_length")}}));
    const auto hidden = arrayOf(*encoded, "encoder");
    const auto frames = static_cast<std::int64_t>((*arrayOf(*encoded, "encoder_length"))[0]);
    const std::int64_t total = hidden->shape()[2];
    std::vector<int> tokens;
    const auto decoderStep = makeArray({1, 640, 1}, std::vector<float>(640, 0.0f));
    for (std::int64_t t = 0; t < frames;) {
        std::vector<float> step(1024);
        for (std::int64_t h = 0; h < 1024; ++h)
            step[static_cast<std::size_t>(h)] = static_cast<float>((*hidden)[h * total + t]);
        const auto decision = joint->prediction(
            *features({{"encoder_step", makeArray({1, 1024, 1}, step)}, {"decoder_step", decoderStep}}));
        const auto token = static_cast<int>((*arrayOf(*decision, "token_id"))[0]);
        const auto bin = static_cast<std::int64_t>((*arrayOf(*decision, "duration"))[0]);
        if (token != TransducerModelSet::blankId(version)) tokens.push_back(token);
        t += std::max<std::int64_t>(1, bin);
    }
    return tokens;
}

TEST(TransducerModelSetTest, AGreedyPassReadsSpokenTokensBack) {
    for (const auto version : TransducerModelSet::versions()) {
        const auto& vocabulary = TransducerModelSet::toneVocabulary(version);
        const std::vector<std::string> pieces = {"\u2581the", "\u2581cat", "s", "\u2581sat", "."};
        const auto utterance = tone::ToneSynthesiser::speakPieces(vocabulary, pieces);
        std::vector<int> expected;
        for (const auto& piece : pieces) {
            expected.push_back(vocabulary.tokens().at(static_cast<std::size_t>(vocabulary.slotOf(piece))).tokenId);
        }
        EXPECT_EQ(greedyTokens(version, utterance.samples), expected);
    }
}

TEST(TransducerModelSetTest, DecoderKeepsItsStateAndGivesAProjection) {
    const auto decoder = MLModel::load(folderOf(Version::v2) / "Decoder.mlmodelc");
    std::vector<float> state(2 * 640);
    for (std::size_t i = 0; i < state.size(); ++i) state[i] = static_cast<float>(i % 7);
    const auto result =
        decoder->prediction(*features({{"targets", makeArray({1, 1}, {5.0f}, MLMultiArrayDataType::int32)},
                                       {"target_length", makeArray({1}, {1.0f}, MLMultiArrayDataType::int32)},
                                       {"h_in", makeArray({2, 1, 640}, state)},
                                       {"c_in", makeArray({2, 1, 640}, state)}}));
    EXPECT_EQ(arrayOf(*result, "decoder")->shape(), (std::vector<std::int64_t>{1, 640, 1}));
    EXPECT_EQ(platform::ml::testing::elements(*arrayOf(*result, "h_out")), state);
    EXPECT_EQ(platform::ml::testing::elements(*arrayOf(*result, "c_out")), state);
}

}  // namespace
}  // namespace korvane::test
