// The built transducer sets: the files, shapes and vocabularies the loaders
// expect, and a greedy pass through preprocessor, encoder and joint that
// reads spoken tone tokens back.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Platform/ML/MLFeatureProvider.hpp"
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

// The root comes from a compile-time definition; each version's folder is named after that
// version's repo.
fs::path folderOf(Version version) {
    return fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / sonvex::folderName(TransducerModelSet::repo(version));
}

std::vector<std::int64_t> melShape(const MLModel& model) {
    // This reads the declared input shape, not one from a run; `at` throws if the model has no
    // "mel" input.
    return model.modelDescription().inputDescriptionsByName.at("mel").multiArrayConstraint->shape;
}

TEST(TransducerModelSetTest, FilesAndVocabulariesFollowTheVersions) {
    const auto v3 = folderOf(Version::v3);
    // v3 ships three encoder variants and names its joint file differently from v2.
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Encoder_v2.mlmodelc", "EncoderInt4.mlmodelc",
                             "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}) {
        EXPECT_TRUE(fs::is_directory(v3 / name)) << name;
    }
    const auto v2 = folderOf(Version::v2);
    for (const char* name :
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}) {
        EXPECT_TRUE(fs::is_directory(v2 / name)) << name;
    }
    // v3's vocabulary is a JSON object keyed by the id as text, while v2's is a plain array
    // indexed by id.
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
        // The default function takes 1501 mel frames, the longest shape declared by any of the
        // bundle's functions.
        EXPECT_EQ(melShape(*model), (std::vector<std::int64_t>{1, 80, 1501}));
        const auto asset = platform::ml::MLModelAsset::make(url);
        EXPECT_EQ(asset->functionNames(),
                  (std::vector<std::string>{"main", "enc_15000ms", "enc_10000ms", "enc_5000ms"}));
    }
    MLModelConfiguration configuration;
    // Naming a function loads that entry of the bundle, which declares a shorter mel input of 501
    // frames.
    configuration.setFunctionName("enc_5000ms");
    const auto shortest = MLModel::load(folderOf(Version::v3) / "Encoder.mlmodelc", configuration);
    EXPECT_EQ(melShape(*shortest), (std::vector<std::int64_t>{1, 80, 501}));
    const auto result =
        shortest->prediction(*features({{"mel", makeArray({1, 80, 501}, std::vector<float>(80 * 501, -23.0f))},
                                        {"mel_length", makeArray({1}, {501.0f}, MLMultiArrayDataType::int32)}}));
    EXPECT_EQ((*arrayOf(*result, "encoder_length"))[0], 63.0);  // ceil(500 / 8)
    EXPECT_EQ(arrayOf(*result, "encoder")->shape()[1], 1024);
}

const char* jointFile(Version version) {
    // v3 and tdtJa have joint files of their own names. v2 and tdtCtc110m fall out of the switch
    // to the shared default name.
    switch (version) {
        case Version::v3:
            return "JointDecisionv3.mlmodelc";
        case Version::tdtJa:
            return "Jointerv2.mlmodelc";
        case Version::v2:
        case Version::tdtCtc110m:
            break;
    }
    return "JointDecision.mlmodelc";
}

// Encoder frames of a window: the preprocessor and default encoder, or the
// fused preprocessor alone.
std::shared_ptr<platform::ml::MLFeatureProvider> encode(Version version, const std::vector<float>& samples) {
    const auto folder = folderOf(version);
    const auto preprocessor = MLModel::load(folder / "Preprocessor.mlmodelc");
    // Samples are zero-padded or cut to the fixed 240000-sample window the preprocessor takes.
    std::vector<float> window(240000, 0.0f);
    std::copy_n(samples.begin(), std::min(samples.size(), window.size()), window.begin());
    const auto front = preprocessor->prediction(*features(
        {{"audio_signal", makeArray({1, 240000}, window)},
         {"audio_length", makeArray({1}, {static_cast<float>(samples.size())}, MLMultiArrayDataType::int32)}}));
    // The fused set's preprocessor already emits the "encoder" frames (its shape is checked in the
    // fused-set test), so no encoder model is loaded.
    if (version == Version::tdtCtc110m) return front;
    const auto encoder = MLModel::load(folder / "Encoder.mlmodelc");
    // The mel features and their length pass straight from the preprocessor's output into the
    // encoder.
    return encoder->prediction(
        *features({{"mel", arrayOf(*front, "mel")}, {"mel_length", arrayOf(*front, "mel_length")}}));
}

// The joint frame by frame on the encoded window, advancing by the duration
// bin the joint gives (bins 0 to 4 frames).
std::vector<int> greedyTokens(Version version, const std::vector<float>& samples) {
    const auto joint = MLModel::load(folderOf(version) / jointFile(version));
    const auto encoded = encode(version, samples);
    const auto hidden = arrayOf(*encoded, "encoder");
    const std::int64_t width = TransducerModelSet::encoderWidth(version);
    // Every set's window comes out as 188 encoder frames, whatever its width.
    EXPECT_EQ(hidden->shape(), (std::vector<std::int64_t>{1, width, 188}));
    const auto frames = static_cast<std::int64_t>((*arrayOf(*encoded, "encoder_length"))[0]);
    const std::int64_t total = hidden->shape()[2];
    std::vector<int> tokens;
    // One all-zero 640-wide decoder step is reused for every frame, so each joint decision depends
    // on the encoder frame alone.
    const auto decoderStep = makeArray({1, 640, 1}, std::vector<float>(640, 0.0f));
    for (std::int64_t t = 0; t < frames;) {
        std::vector<float> step(static_cast<std::size_t>(width));
        for (std::int64_t h = 0; h < width; ++h)
            step[static_cast<std::size_t>(h)] = static_cast<float>((*hidden)[h * total + t]);
        const auto decision = joint->prediction(
            *features({{"encoder_step", makeArray({1, width, 1}, step)}, {"decoder_step", decoderStep}}));
        const auto token = static_cast<int>((*arrayOf(*decision, "token_id"))[0]);
        const auto bin = static_cast<std::int64_t>((*arrayOf(*decision, "duration"))[0]);
        // Blank decisions move time forward but add no token.
        if (token != TransducerModelSet::blankId(version)) tokens.push_back(token);
        // A duration bin of 0 still advances one frame, so the loop always ends; otherwise it
        // skips `bin` frames.
        t += std::max<std::int64_t>(1, bin);
    }
    return tokens;
}

std::vector<std::string> spokenPieces(Version version) {
    // The Japanese pieces carry no "▁" word marker, which the fused-set test also checks for that
    // set's tone vocabulary.
    if (version == Version::tdtJa) return {"猫", "は", "日", "本", "。"};
    return {"\u2581the", "\u2581cat", "s", "\u2581sat", "."};
}

std::vector<int> idsOf(const tone::ToneVocabulary& vocabulary, const std::vector<std::string>& pieces) {
    std::vector<int> ids;
    for (const auto& piece : pieces)
        ids.push_back(vocabulary.tokens().at(static_cast<std::size_t>(vocabulary.slotOf(piece))).tokenId);
    return ids;
}

TEST(TransducerModelSetTest, AGreedyPassReadsSpokenTokensBack) {
    // Each version speaks its own pieces through its own tone vocabulary and must read back
    // exactly those token ids, in order.
    for (const auto version : TransducerModelSet::versions()) {
        SCOPED_TRACE(static_cast<int>(version));
        const auto& vocabulary = TransducerModelSet::toneVocabulary(version);
        const auto pieces = spokenPieces(version);
        const auto utterance = tone::ToneSynthesiser::speakPieces(vocabulary, pieces);
        EXPECT_EQ(greedyTokens(version, utterance.samples), idsOf(vocabulary, pieces));
    }
}

TEST(TransducerModelSetTest, FusedAndJapaneseSetsFollowTheirVersions) {
    const auto fused = folderOf(Version::tdtCtc110m);
    // The fused set has no separate encoder file, which is why `encode` returns the preprocessor's
    // output for it.
    EXPECT_FALSE(fs::exists(fused / "Encoder.mlmodelc"));
    const auto preprocessor = MLModel::load(fused / "Preprocessor.mlmodelc");
    EXPECT_EQ(preprocessor->modelDescription().outputDescriptionsByName.at("encoder").multiArrayConstraint->shape,
              (std::vector<std::int64_t>{1, 512, 188}));
    const auto joint = MLModel::load(fused / "JointDecision.mlmodelc");
    // The joint's encoder input is 512 wide here, matching the fused preprocessor's output rather
    // than v3's 1024.
    EXPECT_EQ(joint->modelDescription().inputDescriptionsByName.at("encoder_step").multiArrayConstraint->shape,
              (std::vector<std::int64_t>{1, 512, 1}));
    EXPECT_EQ(nlohmann::json::parse(sonvex::testing::readFile(fused / "parakeet_vocab.json")).size(), 1024u);

    const auto ja = folderOf(Version::tdtJa);
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"})
        EXPECT_TRUE(fs::is_directory(ja / name)) << name;
    const auto vocabulary = nlohmann::json::parse(sonvex::testing::readFile(ja / "vocab.json"));
    ASSERT_TRUE(vocabulary.is_object());
    EXPECT_EQ(vocabulary.size(), 3072u);
    EXPECT_EQ(vocabulary["0"], "<unk>");
    for (const auto& token : TransducerModelSet::toneVocabulary(Version::tdtJa).tokens()) {
        // Every tone piece must name the same text the model's vocabulary gives its token id.
        EXPECT_EQ(vocabulary[std::to_string(token.tokenId)], token.piece);
        EXPECT_EQ(token.piece.find("\u2581"), std::string::npos);
    }
}

TEST(TransducerModelSetTest, CtcHeadReadsTheFusedEncoderFrames) {
    // The CTC files live in a folder named directly, not through a version's repo.
    const auto folder = fs::path(KORVANE_TRANSDUCER_MODELS_ROOT) / "parakeet-ctc-110m-coreml";
    for (const char* name : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    const auto& vocabulary = TransducerModelSet::toneVocabulary(Version::tdtCtc110m);
    const auto pieces = spokenPieces(Version::tdtCtc110m);
    const auto utterance = tone::ToneSynthesiser::speakPieces(vocabulary, pieces);
    const auto encoded = encode(Version::tdtCtc110m, utterance.samples);
    const auto head = MLModel::load(folder / "CtcHead.mlmodelc");
    const auto logits =
        arrayOf(*head->prediction(*features({{"encoder", arrayOf(*encoded, "encoder")}})), "ctc_logits");
    // Each of the 188 frames scores 1025 columns: the 1024 vocabulary ids plus the blank at index
    // 1024.
    ASSERT_EQ(logits->shape(), (std::vector<std::int64_t>{1, 188, 1025}));
    // Greedy CTC: the best column per frame, repeats merged, blanks dropped.
    std::vector<int> ids;
    // Starting from the blank means the first non-blank token is always kept.
    int previous = 1024;
    for (std::int64_t t = 0; t < 188; ++t) {
        int best = 0;
        for (int v = 1; v <= 1024; ++v)
            if ((*logits)[t * 1025 + v] > (*logits)[t * 1025 + best]) best = v;
        // A token held over adjacent frames is kept once, but a blank between two equal tokens
        // resets `previous`, so both are kept.
        if (best != 1024 && best != previous) ids.push_back(best);
        previous = best;
    }
    EXPECT_EQ(ids, idsOf(vocabulary, pieces));
}

// The counting prediction network of every set: the state's cell layer 0
// counts each fed token in its slot, its hidden layer 0 holds the fed token's
// run (how often in a row its slot was fed), and the projection is that run
// in the slot with the running count in slot 639.
TEST(TransducerModelSetTest, DecoderCountsTheTokensItIsFed) {
    const std::pair<Version, const char*> decoders[] = {{Version::v2, "Decoder.mlmodelc"},
                                                        {Version::v3, "Decoder.mlmodelc"},
                                                        {Version::tdtCtc110m, "Decoder.mlmodelc"},
                                                        {Version::tdtJa, "Decoderv2.mlmodelc"}};
    for (const auto& [version, file] : decoders) {
        SCOPED_TRACE(file);
        const auto decoder = MLModel::load(folderOf(version) / file);
        const std::int64_t layers = TransducerModelSet::decoderLayers(version);
        const auto size = static_cast<std::size_t>(layers * 640);
        std::vector<float> hidden(size);
        // The i % 7 pattern gives most slots a nonzero prior run and makes any change to the
        // layers past 0 visible.
        for (std::size_t i = 0; i < size; ++i) hidden[i] = static_cast<float>(i % 7);
        std::vector<float> cell(size, 0.0f);
        cell[3] = 2.0f;  // two tokens of slot 3 fed before
        // The token at position 5 of the tone vocabulary is fed, and its slot selects which
        // entries change.
        const auto& token = TransducerModelSet::toneVocabulary(version).tokens().at(5);
        const auto result = decoder->prediction(
            *features({{"targets", makeArray({1, 1}, {static_cast<float>(token.tokenId)}, MLMultiArrayDataType::int32)},
                       {"target_length", makeArray({1}, {1.0f}, MLMultiArrayDataType::int32)},
                       {"h_in", makeArray({layers, 1, 640}, hidden)},
                       {"c_in", makeArray({layers, 1, 640}, cell)}}));
        // Layer 0 of h_in said the slot had been fed hidden[slot] times in a
        // row; the other layers pass through.
        const float run = hidden[static_cast<std::size_t>(token.slot)] + 1.0f;
        auto runs = hidden;
        // In h_out, layer 0 is cleared except for the fed slot, which holds the run; the layers
        // past 0 must come back unchanged.
        std::fill(runs.begin(), runs.begin() + 640, 0.0f);
        runs[static_cast<std::size_t>(token.slot)] = run;
        EXPECT_EQ(platform::ml::testing::elements(*arrayOf(*result, "h_out")), runs);
        auto counted = cell;
        // Only the fed slot's count rises by one; every other entry of c_in passes through.
        counted[static_cast<std::size_t>(token.slot)] += 1.0f;
        EXPECT_EQ(platform::ml::testing::elements(*arrayOf(*result, "c_out")), counted);
        std::vector<float> projection(640, 0.0f);
        projection[static_cast<std::size_t>(token.slot)] = run;
        // The running count is the 2 tokens c_in records in slot 3 plus the one just fed, which
        // makes 3.
        projection[639] = 3.0f;
        const auto decoderOutput = arrayOf(*result, "decoder");
        EXPECT_EQ(decoderOutput->shape(), (std::vector<std::int64_t>{1, 640, 1}));
        EXPECT_EQ(platform::ml::testing::elements(*decoderOutput), projection);

        // The blank has a slot of its own; an id past the blank is refused.
        const auto blank = decoder->prediction(
            *features({{"targets", makeArray({1, 1}, {static_cast<float>(TransducerModelSet::blankId(version))},
                                             MLMultiArrayDataType::int32)},
                       {"target_length", makeArray({1}, {1.0f}, MLMultiArrayDataType::int32)},
                       {"h_in", makeArray({layers, 1, 640}, hidden)},
                       {"c_in", makeArray({layers, 1, 640}, std::vector<float>(size, 0.0f))}}));
        // Starting from zero cells, feeding the blank puts a count of 1 in index 31, one past the
        // 31 tone slots.
        EXPECT_EQ((*arrayOf(*blank, "c_out"))[31], 1.0);
        // An id one past the blank lies outside the decoder's table, so the prediction must throw.
        EXPECT_ANY_THROW(decoder->prediction(
            *features({{"targets", makeArray({1, 1}, {static_cast<float>(TransducerModelSet::blankId(version) + 1)},
                                             MLMultiArrayDataType::int32)},
                       {"target_length", makeArray({1}, {1.0f}, MLMultiArrayDataType::int32)},
                       {"h_in", makeArray({layers, 1, 640}, hidden)},
                       {"c_in", makeArray({layers, 1, 640}, cell)}})));
    }
}

}  // namespace
}  // namespace korvane::test
