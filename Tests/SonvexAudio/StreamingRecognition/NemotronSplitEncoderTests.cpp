// The multilingual encoder cut in three: over a stream of chunks with
// carried caches it gives exactly what the single encoder gives, and it
// refuses pieces, inputs and caches it cannot use with its own messages.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualEncoder.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMultilingualStreamingConfig.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronSplitEncoder.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/MultilingualSets/MultilingualToneStream.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
namespace multilingual = korvane::test::multilingual;
using korvane::tools::MultilingualModelSet;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ScratchFolder;

// The detail of the processing failure `run` throws, or "" when it throws none.
std::string failureOf(const std::function<void()>& run) {
    // Runs the closure and, if it throws an ASRError, checks that the kind is processingFailed and
    // returns the message without its prefix, so an empty result means nothing was thrown.
    // Exceptions of other types are not caught and escape into the calling test.
    try {
        run();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        const std::string prefix = "ASR processing failed: ";
        const std::string text = error.what();
        // rfind with position 0 tests whether the message starts with the prefix. A message
        // without the prefix is returned whole, so a mismatch shows the full text.
        return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
    }
    return "";
}

// Flattens the array into a float vector sized by its element count. Every value comparison in
// these tests goes through this copy, so strided views are compared by their logical values and
// not by their raw storage.
std::vector<float> valuesOf(const MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    array.copyToFloat32(values.data());
    return values;
}

// Bit for bit, so a NaN or a signed zero cannot hide a difference.
void expectSameArray(const MLFeatureProvider& split, const MLFeatureProvider& single, const std::string& name) {
    const auto a = split.featureValue(name)->multiArrayValue();
    const auto b = single.featureValue(name)->multiArrayValue();
    // ASSERT here returns only from this helper, so the caller's loop still goes on to the
    // remaining names.
    ASSERT_TRUE(a && b) << name;
    EXPECT_EQ(a->shape(), b->shape()) << name;
    EXPECT_EQ(a->dataType(), b->dataType()) << name;
    const auto x = valuesOf(*a);
    const auto y = valuesOf(*b);
    ASSERT_EQ(x.size(), y.size()) << name;
    // The shape and type checks above are EXPECTs, so this byte comparison still runs when they
    // fail, provided the element counts agree.
    EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0) << name;
}

// Gives each float32 element its own flat index as its value, so a slice can be checked by value.
// In shape {1, 4, 3, 5} each layer holds 15 values, so layer k starts at 15k. Arrays of other
// types keep whatever make() gives them.
std::shared_ptr<MLMultiArray> counting(std::vector<std::int64_t> shape,
                                       MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto array = MLMultiArray::make(std::move(shape), type);
    if (type == MLMultiArrayDataType::float32)
        for (std::int64_t index = 0; index < array->count(); ++index)
            array->data<float>()[index] = static_cast<float>(index);
    return array;
}

TEST(NemotronSplitEncoder, OverAStreamOfChunksSplitEqualsSingleElementForElement) {
    EXPECT_EQ(splitEncoderSubfolder(), "encoder-split/2240ms");
    // The split pieces are wrapped as a multilingual encoder, which must report no single model.
    const auto split = NemotronMultilingualEncoder::split(NemotronSplitEncoder::load(multilingual::splitFolder(), {}));
    const multilingual::ToneStream stream(multilingual::variantFolder(splitEncoderChunkMs));
    const auto single = stream.singleEncoder();
    EXPECT_EQ(split.singleModel(), nullptr);

    korvane::test::ToneScriptOptions options;
    options.maxSamples = 200000;
    options.minSamples = 150000;
    options.minTokens = 20;
    options.maxPause = 3.0;
    // The options ask for an utterance of 150000 to 200000 samples with at least 20 tokens and
    // pauses of at most 3.0, so the stream spans many chunks.
    const auto script = korvane::test::randomToneScript(31, MultilingualModelSet::scriptSlots(), options);
    SCOPED_TRACE(script.description());
    int chunks = 0;
    // decode calls the lambda once per chunk with that chunk's encoder inputs. The lambda returns
    // the split's outputs, so the split's caches are the ones carried into the next chunk, and any
    // drift would build up and show in later comparisons.
    const auto heard =
        stream.decode(script.utterance.samples,
                      [&](const MLDictionaryFeatureProvider& inputs) {
                          const auto fromSplit = split.prediction(inputs);
                          const auto fromSingle = single(inputs);
                          // The split must expose exactly these five outputs and no others.
                          EXPECT_EQ(fromSplit->featureNames(),
                                    (std::set<std::string>{"cache_channel_out", "cache_len_out", "cache_time_out",
                                                           "encoded", "encoded_length"}));
                          for (const char* name :
                               {"encoded", "encoded_length", "cache_channel_out", "cache_time_out", "cache_len_out"})
                              expectSameArray(*fromSplit, *fromSingle, name);
                          ++chunks;
                          return fromSplit;
                      },
                      {.promptId = 3});
    // The transcript decoded from the split's outputs must equal the script's ground truth.
    EXPECT_EQ(heard, multilingual::truthOf(script.utterance));
    // At least five chunks ensure that the caches were carried across several steps.
    EXPECT_GE(chunks, 5);
}

TEST(NemotronSplitEncoder, CachesAreCutAndJoinedByLayerThroughAnyStrides) {
    // Layers 0 and 1 go to the lower half, 2 and 3 to the upper one, and
    // come back in that order.
    const auto cache = counting({1, 4, 3, 5});
    // sliceLayers takes the half-open layer range [begin, end) along dimension 1.
    const auto lower = NemotronSplitEncoder::sliceLayers(*cache, 0, 2);
    const auto upper = NemotronSplitEncoder::sliceLayers(*cache, 2, 4);
    EXPECT_EQ(lower->shape(), (std::vector<std::int64_t>{1, 2, 3, 5}));
    // Upper starts at layer 2, and 2 × 15 values per layer gives 30.
    EXPECT_EQ(valuesOf(*upper)[0], 30.0f);
    EXPECT_EQ(valuesOf(*NemotronSplitEncoder::stackLayers(*lower, *upper)), valuesOf(*cache));
    // An empty range yields an array with zero layers rather than a failure.
    EXPECT_EQ(NemotronSplitEncoder::sliceLayers(*cache, 2, 2)->shape(), (std::vector<std::int64_t>{1, 0, 3, 5}));
    // An odd layer count leaves the last layer out of both halves.
    const auto odd = counting({1, 5, 3, 5});
    // Five layers cut as [0,2) and [2,4) join to four layers: the first 4 × 15 = 60 values. Layer
    // 4, which holds values 60 to 74, is dropped.
    const auto joined = NemotronSplitEncoder::stackLayers(*NemotronSplitEncoder::sliceLayers(*odd, 0, 2),
                                                          *NemotronSplitEncoder::sliceLayers(*odd, 2, 4));
    EXPECT_EQ(joined->shape(), (std::vector<std::int64_t>{1, 4, 3, 5}));
    const auto oddValues = valuesOf(*odd);
    EXPECT_EQ(valuesOf(*joined), std::vector<float>(oddValues.begin(), oddValues.begin() + 60));

    // The same cache every other float of a padded block, and with a
    // second batch entry that is never read.
    const std::vector<std::int64_t> shape{2, 4, 3, 5};
    // A buffer of 240 floats filled with -1. The 60 real values sit at even offsets, so reading
    // any padding would bring a -1 into the result.
    std::vector<float> padded(static_cast<std::size_t>(2 * 4 * 3 * 5 * 2), -1.0f);
    for (std::int64_t index = 0; index < 60; ++index)
        padded[static_cast<std::size_t>(2 * index)] = static_cast<float>(index);
    // The strides are 2 per element, 10 per row, 30 per layer and 120 per batch entry. Element (0,
    // 2, 1, 3) lies at 60 + 10 + 6 = 76, where padded[76] = 38 = 2·15 + 1·5 + 3, its contiguous
    // index.
    MLMultiArray strided(padded.data(), shape, MLMultiArrayDataType::float32, {120, 30, 10, 2}, nullptr);
    EXPECT_EQ(valuesOf(*NemotronSplitEncoder::sliceLayers(strided, 0, 2)), valuesOf(*lower));
    EXPECT_EQ(valuesOf(*NemotronSplitEncoder::sliceLayers(strided, 2, 4)), valuesOf(*upper));
    // Layers padded apart, and rows padded apart.
    for (const std::vector<std::int64_t>& strides :
         {std::vector<std::int64_t>{80, 20, 5, 1}, std::vector<std::int64_t>{112, 28, 7, 1}}) {
        // With strides {80, 20, 5, 1}, each 15-value layer is followed by 5 padding floats. With
        // {112, 28, 7, 1}, each 5-value row is followed by 2, and each layer ends with 7 more. The
        // buffer holds four layer strides.
        std::vector<float> spaced(static_cast<std::size_t>(4 * strides[1]), -1.0f);
        for (std::int64_t index = 0; index < 60; ++index)
            spaced[static_cast<std::size_t>(index / 15 * strides[1] + index % 15 / 5 * strides[2] + index % 5)] =
                static_cast<float>(index);
        MLMultiArray view(spaced.data(), {1, 4, 3, 5}, MLMultiArrayDataType::float32, strides, nullptr);
        EXPECT_EQ(valuesOf(*NemotronSplitEncoder::sliceLayers(view, 0, 2)), valuesOf(*lower));
        EXPECT_EQ(valuesOf(*NemotronSplitEncoder::sliceLayers(view, 2, 4)), valuesOf(*upper));
        // Stacking a non-contiguous view with itself gives 8 layers of 15 values.
        EXPECT_EQ(valuesOf(*NemotronSplitEncoder::stackLayers(view, view)).size(), 120u);
    }

    struct Refused {
        std::shared_ptr<MLMultiArray> source;
        std::int64_t end;
        const char* message;
    };
    // The cases are refused for the float16 type despite a plausible shape, for rank 3, for an end
    // past the 3 layers, and for an empty batch. Each message quotes the source's shape.
    for (const Refused& item :
         {Refused{counting({1, 24, 56, 1024}, MLMultiArrayDataType::float16), 12,
                  "Split encoder: unexpected cache layout [1, 24, 56, 1024]"},
          Refused{counting({24, 56, 1024}), 12, "Split encoder: unexpected cache layout [24, 56, 1024]"},
          Refused{counting({1, 3, 2, 2}), 4, "Split encoder: unexpected cache layout [1, 3, 2, 2]"},
          Refused{counting({0, 4, 2, 2}), 2, "Split encoder: unexpected cache layout [0, 4, 2, 2]"}})
        EXPECT_EQ(failureOf([&] { NemotronSplitEncoder::sliceLayers(*item.source, 0, item.end); }), item.message);
    EXPECT_EQ(failureOf([&] {
                  NemotronSplitEncoder::stackLayers(*lower, *counting({1, 2, 3, 4}));
              }),
              "Split encoder: cannot stack caches [1, 2, 3, 5] and [1, 2, 3, 4]");
    // The shapes are equal and only the type differs, which is why both bracketed shapes in the
    // message read the same.
    EXPECT_EQ(failureOf([&] {
                  NemotronSplitEncoder::stackLayers(*lower, *counting({1, 2, 3, 5}, MLMultiArrayDataType::float16));
              }),
              "Split encoder: cannot stack caches [1, 2, 3, 5] and [1, 2, 3, 5]");
    EXPECT_EQ(failureOf([&] {
                  NemotronSplitEncoder::stackLayers(*counting({3, 5}), *lower);
              }),
              "Split encoder: cannot stack caches [3, 5] and [1, 2, 3, 5]");
}

// The halves read the incoming caches where they lie and write the joined
// caches in place: any layout of the caller's caches gives the chunk that
// contiguous copies give, the caller's caches stay as they were, and the
// joined caches own their storage.
TEST(NemotronSplitEncoder, CachesOfAnyLayoutGiveTheChunkThatContiguousCopiesGive) {
    const auto encoder = NemotronSplitEncoder::load(multilingual::splitFolder(), {});
    const auto channelShape = MultilingualModelSet::cacheChannelShape();
    const auto timeShape = MultilingualModelSet::cacheTimeShape();
    // Four layers give two per half, which matches the per-half caches [1, 2, …] in the validate
    // messages. The assertion ensures that withLayer below really adds a layer that neither half
    // uses.
    ASSERT_EQ(channelShape[1], 4);
    // Builds identical mel and mel_length inputs on every call, so between runs only the caches
    // passed in change.
    const auto inputsWith = [&](std::shared_ptr<MLMultiArray> channel, std::shared_ptr<MLMultiArray> time) {
        auto mel = counting({1, 128, 233});
        for (std::int64_t index = 0; index < mel->count(); ++index)
            mel->data<float>()[index] = static_cast<float>(index % 13) * 0.25f - 1.0f;
        auto melLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        melLength->data<std::int32_t>()[0] = 233;
        return MLDictionaryFeatureProvider({{"mel", mel},
                                            {"mel_length", melLength},
                                            {"cache_channel", std::move(channel)},
                                            {"cache_time", std::move(time)},
                                            {"cache_len", MLMultiArray::make({1}, MLMultiArrayDataType::int32)},
                                            {"prompt_id", MLMultiArray::make({1}, MLMultiArrayDataType::int32)}});
    };
    // The baseline: contiguous counting caches whose values every other layout below must
    // reproduce.
    const auto contiguous = encoder->prediction(inputsWith(counting(channelShape), counting(timeShape)));

    // Every value of a cache twice as far apart, in a block with a second
    // batch entry that is never read.
    const auto spread = [](const std::vector<std::int64_t>& shape) {
        // The block holds two batch entries, each at double spacing. Only batch 0's even offsets
        // get values, and the odd offsets and batch 1 stay as make() leaves them.
        auto block = MLMultiArray::make({2 * shape[1] * shape[2] * shape[3] * 2}, MLMultiArrayDataType::float32);
        const std::int64_t count = shape[1] * shape[2] * shape[3];
        for (std::int64_t index = 0; index < count; ++index)
            block->data<float>()[2 * index] = static_cast<float>(index);
        // The deleter captures the block's shared_ptr, so the storage lives as long as the view
        // and is released when the view is destroyed.
        return std::make_shared<MLMultiArray>(
            block->data<float>(), std::vector<std::int64_t>{2, shape[1], shape[2], shape[3]},
            MLMultiArrayDataType::float32,
            std::vector<std::int64_t>{2 * count, 2 * shape[2] * shape[3], 2 * shape[3], 2},
            [block](void*) mutable { block.reset(); });
    };
    // A fifth layer takes part in neither half.
    const auto withLayer = [](std::vector<std::int64_t> shape) {
        // The layer is added on dimension 1, so layers 0 to 3 of counting(shape) hold exactly the
        // values of the contiguous baseline, and the fifth layer's values follow them.
        ++shape[1];
        return counting(shape);
    };
    struct Layout {
        const char* name;
        std::shared_ptr<MLMultiArray> channel;
        std::shared_ptr<MLMultiArray> time;
    };
    for (const Layout& layout : {Layout{"strided", spread(channelShape), spread(timeShape)},
                                 Layout{"odd layers", withLayer(channelShape), withLayer(timeShape)}}) {
        SCOPED_TRACE(layout.name);
        // Snapshots that prove the prediction left the caller's caches untouched.
        const auto channelBefore = valuesOf(*layout.channel);
        const auto timeBefore = valuesOf(*layout.time);
        const auto chunk = encoder->prediction(inputsWith(layout.channel, layout.time));
        for (const char* name : {"encoded", "encoded_length", "cache_channel_out", "cache_time_out", "cache_len_out"})
            expectSameArray(*chunk, *contiguous, name);
        EXPECT_EQ(valuesOf(*layout.channel), channelBefore);
        EXPECT_EQ(valuesOf(*layout.time), timeBefore);
        const auto joined = chunk->featureValue("cache_channel_out")->multiArrayValue();
        EXPECT_TRUE(joined->isContiguous());
        // Owning storage of its own: writing the caller's cache leaves it be.
        const auto kept = valuesOf(*joined);
        // For the strided layout, this writes into the shared block through the view.
        layout.channel->data<float>()[0] = -7.0f;
        EXPECT_EQ(valuesOf(*joined), kept);
    }
}

TEST(NemotronSplitEncoder, ThePiecesAreCheckedAgainstTheMetadata) {
    const auto encoder = NemotronSplitEncoder::load(multilingual::splitFolder(), {});
    // Reads the streaming config from the metadata of the variant with the given chunk length.
    const auto at = [](int chunkMs) {
        return NemotronMultilingualStreamingConfig::from(multilingual::variantFolder(chunkMs) / "metadata.json");
    };
    // The 2240 ms metadata matches the split pieces, so validate throws nothing.
    EXPECT_EQ(failureOf([&] { encoder->validate(at(2240)); }), "");
    EXPECT_EQ(failureOf([&] { encoder->validate(at(1120)); }),
              "The split encoder (mel [1, 128, 233], per-half caches [1, 2, 8, 64] / [1, 2, 64, 8]) does not match "
              "this model's metadata (mel [1, 128, 121], caches [1, 4, 8, 64] / [1, 4, 64, 8])");
    // A default-constructed config reports its own mel and cache shapes in the message.
    EXPECT_EQ(failureOf([&] { encoder->validate(NemotronMultilingualStreamingConfig()); }),
              "The split encoder (mel [1, 128, 233], per-half caches [1, 2, 8, 64] / [1, 2, 64, 8]) does not match "
              "this model's metadata (mel [1, 128, 121], caches [1, 24, 56, 1024] / [1, 24, 1024, 8])");
    // Halves that disagree fail too, and a missing input reads as [].
    const NemotronSplitEncoder mixed(MLModel::load(multilingual::splitFolder() / NemotronSplitEncoder::frontendFile),
                                     MLModel::load(multilingual::splitFolder() / NemotronSplitEncoder::lowerLayersFile),
                                     MLModel::load(multilingual::splitFolder() / NemotronSplitEncoder::frontendFile));
    // Only the failure is pinned here, not its text.
    EXPECT_NE(failureOf([&] { mixed.validate(at(2240)); }), "");
    // The lower-layers model sits in the frontend slot. It has no mel input, so the message shows
    // mel as [].
    const NemotronSplitEncoder noMel(
        MLModel::load(multilingual::splitFolder() / NemotronSplitEncoder::lowerLayersFile),
        MLModel::load(multilingual::splitFolder() / NemotronSplitEncoder::lowerLayersFile),
        MLModel::load(multilingual::splitFolder() / NemotronSplitEncoder::upperLayersFile));
    EXPECT_EQ(failureOf([&] { noMel.validate(at(2240)); }).rfind("The split encoder (mel [], per-half caches", 0), 0u);
}

TEST(NemotronSplitEncoder, AMissingPieceOrInputFailsBeforeAnythingRuns) {
    ScratchFolder scratch;
    const fs::path folder = scratch / "pieces";
    fs::create_directories(folder);
    // Only two of the three pieces are copied, so the load must fail on the piece that is absent.
    for (const char* piece : {NemotronSplitEncoder::frontendFile, NemotronSplitEncoder::lowerLayersFile})
        fs::copy(multilingual::splitFolder() / piece, folder / piece, fs::copy_options::recursive);
    platform::ml::MLModelLoadRecorder loads;
    EXPECT_EQ(failureOf([&] { NemotronSplitEncoder::load(folder, {}); }),
              "Split encoder piece encoder_body_12_23.mlmodelc not found in " + folder.string());
    // Exactly two model loads are recorded for the failed call.
    EXPECT_EQ(loads.records().size(), 2u);

    const auto encoder = NemotronSplitEncoder::load(multilingual::splitFolder(), {});
    MLDictionaryFeatureProvider::Dictionary inputs{
        {"mel", MLMultiArray::make({1, 128, 233}, MLMultiArrayDataType::float32)},
        {"mel_length", MLMultiArray::make({1}, MLMultiArrayDataType::int32)},
        {"cache_channel", MLMultiArray::make(MultilingualModelSet::cacheChannelShape(), MLMultiArrayDataType::float32)},
        {"cache_time", MLMultiArray::make(MultilingualModelSet::cacheTimeShape(), MLMultiArrayDataType::float32)},
        {"cache_len", MLMultiArray::make({1}, MLMultiArrayDataType::int32)},
        {"prompt_id", MLMultiArray::make({1}, MLMultiArrayDataType::int32)}};
    // Records whether any prediction reaches the frontend piece. The check at the end requires
    // that none of the failures below did.
    platform::ml::MLPredictionFault frontendRuns(NemotronSplitEncoder::frontendFile);
    for (const char* name : {"prompt_id", "mel", "cache_channel"}) {
        // Each pass removes one input from a full copy, so only that one is missing.
        auto without = inputs;
        without.erase(name);
        EXPECT_EQ(failureOf([&] { encoder->prediction(MLDictionaryFeatureProvider(without)); }),
                  std::string("Split encoder: missing ") + name);
    }
    auto layerless = inputs;
    // A rank-1 cache is refused with the same layout message that sliceLayers gives.
    layerless["cache_channel"] = MLMultiArray::make({4}, MLMultiArrayDataType::float32);
    EXPECT_EQ(failureOf([&] { encoder->prediction(MLDictionaryFeatureProvider(layerless)); }),
              "Split encoder: unexpected cache layout [4]");
    EXPECT_FALSE(frontendRuns.fired());
}

}  // namespace
}  // namespace sonvex
