// The built CTC sets: the files, shapes and vocabularies the loaders expect,
// and a CTC head whose logits a test can predict from the spoken pieces.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/CtcModels/CtcModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;
using korvane::tools::CtcModelSet;
using platform::ml::MLModel;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::arrayOf;
using platform::ml::testing::features;
using platform::ml::testing::makeArray;

// Each CTC repository's built folder lies under a compile-time root and is named by the
// catalogue's folder name.
fs::path folderOf(sonvex::Repo repo) { return fs::path(KORVANE_CTC_MODELS_ROOT) / sonvex::folderName(repo); }

// Logits [frame][column] of the set's mel model and encoder on `samples`.
std::vector<std::vector<float>> ctcLogits(const fs::path& folder, const std::vector<float>& samples) {
    const auto mel = MLModel::load(folder / "MelSpectrogram.mlmodelc");
    const auto encoder = MLModel::load(folder / "AudioEncoder.mlmodelc");
    // The mel model takes a fixed 240000-sample window: longer input is cut to it and shorter
    // input is padded with zeros, while audio_length carries the true sample count as int32.
    std::vector<float> window(240000, 0.0f);
    std::copy_n(samples.begin(), std::min(samples.size(), window.size()), window.begin());
    const auto features1 = mel->prediction(*features(
        {{"audio", makeArray({1, 240000}, window)},
         {"audio_length", makeArray({1}, {static_cast<float>(samples.size())}, MLMultiArrayDataType::int32)}}));
    // The encoder takes the mel model's two outputs unchanged, plus input_1, a single float16 zero
    // of shape 1x1x1x1.
    const auto output =
        encoder->prediction(*features({{"melspectrogram_features", arrayOf(*features1, "melspectrogram_features")},
                                       {"mel_length", arrayOf(*features1, "mel_length")},
                                       {"input_1", makeArray({1, 1, 1, 1}, {0.0f}, MLMultiArrayDataType::float16)}}));
    const auto logits = arrayOf(*output, "ctc_head_raw_output");
    const auto shape = logits->shape();
    // The expected shape is 188 frames by one column more than the vocabulary. A mismatch is
    // reported, but the copy below still follows the shape that was actually returned.
    EXPECT_EQ(shape, (std::vector<std::int64_t>{1, 188, CtcModelSet::vocabularySize() + 1}));
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(shape[1]),
                                         std::vector<float>(static_cast<std::size_t>(shape[2])));
    // Logits are read row-major with C columns, so frame t, column v is element t*C + v; frame 2,
    // column 3 is element 2C + 3.
    for (std::int64_t t = 0; t < shape[1]; ++t)
        for (std::int64_t v = 0; v < shape[2]; ++v)
            rows[static_cast<std::size_t>(t)][static_cast<std::size_t>(v)] =
                static_cast<float>((*logits)[t * shape[2] + v]);
    return rows;
}

// For every CTC repository, the test checks both compiled bundles, a vocab.json mapping id strings
// to pieces, and a BPE tokenizer whose vocabulary is that map inverted, with the set's merge count
// and one added token.
TEST(CtcModelSetTest, FoldersHoldTheBundlesVocabularyAndTokenizer) {
    for (const auto repo : CtcModelSet::repos()) {
        const auto folder = folderOf(repo);
        SCOPED_TRACE(folder.string());
        EXPECT_TRUE(fs::is_directory(folder / "MelSpectrogram.mlmodelc"));
        EXPECT_TRUE(fs::is_directory(folder / "AudioEncoder.mlmodelc"));
        const auto vocab = nlohmann::json::parse(sonvex::testing::readFile(folder / "vocab.json"));
        ASSERT_TRUE(vocab.is_object());
        EXPECT_EQ(static_cast<std::int64_t>(vocab.size()), CtcModelSet::vocabularySize());
        EXPECT_EQ(vocab["1"], "\u2581");
        EXPECT_EQ(vocab["2"], "a");
        EXPECT_EQ(vocab["29"], "-");
        const auto tokenizer = nlohmann::json::parse(sonvex::testing::readFile(folder / "tokenizer.json"));
        EXPECT_EQ(tokenizer["model"]["type"], "BPE");
        EXPECT_EQ(tokenizer["model"]["vocab"].size(), vocab.size());
        for (const auto& [id, piece] : vocab.items())
            EXPECT_EQ(tokenizer["model"]["vocab"][piece.get<std::string>()], std::stoi(id));
        EXPECT_EQ(tokenizer["model"]["merges"].size(), CtcModelSet::merges().size());
        EXPECT_EQ(tokenizer["added_tokens"].size(), 1u);

        const auto encoder = MLModel::load(folder / "AudioEncoder.mlmodelc");
        EXPECT_EQ(encoder->modelDescription().metadata.creatorDefined.at("variant"), CtcModelSet::variantName(repo));
        const auto& inputs = encoder->modelDescription().inputDescriptionsByName;
        EXPECT_EQ(inputs.at("input_1").multiArrayConstraint->dataType, MLMultiArrayDataType::float16);
        EXPECT_EQ(inputs.at("melspectrogram_features").multiArrayConstraint->shape,
                  (std::vector<std::int64_t>{1, 80, 1501}));
    }
    // The source-package folder loads only after compiling.
    const fs::path package(KORVANE_CTC_SOURCE_PACKAGE_FOLDER);
    EXPECT_ANY_THROW(MLModel::load(package / "MelSpectrogram.mlmodelc"));
    // The test removes the compiled bundle's parent folder afterwards, so the compiled copy does
    // not outlive the test.
    const auto compiled = MLModel::compileModel(package / "MelSpectrogram.mlmodelc");
    EXPECT_NO_THROW(MLModel::load(compiled));
    fs::remove_all(compiled.parent_path());
}

TEST(CtcModelSetTest, TheSpokenPiecesColumnLeadsDuringItsBurstAndBlankLeadsInTheGaps) {
    const auto& vocabulary = CtcModelSet::toneVocabulary();
    // "cat", "smith", "o'neil-water": every spoken piece once at least.
    const std::vector<std::string> pieces = {"\u2581c", "at", "\u2581", "s", "m", "i", "th", "\u2581", "o", "'",
                                             "n",       "e",  "i",      "l", "-", "w", "at", "er",     "b", "d",
                                             "f",       "g",  "k",      "p", "r", "u", "v",  "y",      "h", "on"};
    const auto utterance = tone::ToneSynthesiser::speakPieces(vocabulary, pieces);
    const auto logits = ctcLogits(folderOf(sonvex::Repo::parakeetCtc110m), utterance.samples);
    const auto blank = static_cast<std::size_t>(CtcModelSet::blankId());
    // Per frame, this is the column that should lead: the spoken piece's id over that token's
    // frames, and -1 (blank) everywhere else.
    std::vector<int> spokenColumn(logits.size(), -1);
    for (const auto& token : utterance.truth)
        for (std::int64_t f = token.frame; f < token.frame + token.frames; ++f)
            spokenColumn[static_cast<std::size_t>(f)] = CtcModelSet::idOf(token.piece);
    // Only frames covered by the real samples are scored; later frames of the 188 see only the
    // zero padding.
    const auto frames = tone::framesOf(static_cast<std::int64_t>(utterance.samples.size()));
    float burstMargin = 1e9f, gapMargin = 1e9f;
    for (std::int64_t t = 0; t < frames; ++t) {
        const auto& row = logits[static_cast<std::size_t>(t)];
        const int expected = spokenColumn[static_cast<std::size_t>(t)];
        // The margin is the leading column's logit minus the best other column, so a leader of 9
        // over a runner-up of 3 gives 6. Burst frames and gap frames keep separate minimums.
        const std::size_t leader = expected < 0 ? blank : static_cast<std::size_t>(expected);
        float second = -1e9f;
        for (std::size_t v = 0; v < row.size(); ++v)
            if (v != leader) second = std::max(second, row[v]);
        (expected < 0 ? gapMargin : burstMargin) =
            std::min(expected < 0 ? gapMargin : burstMargin, row[leader] - second);
    }
    // Both worst-case margins must exceed 5, so a single weak frame anywhere fails the test.
    EXPECT_GT(burstMargin, 5.0f);
    EXPECT_GT(gapMargin, 5.0f);
}

}  // namespace
}  // namespace korvane::test
