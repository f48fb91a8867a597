// The pieces the cache-aware live recognisers share: the end-of-stream
// buffer rule, the encoder caches, the Nemotron geometry file and chunk
// sizes, and the Nemotron mel front end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>

#include "Platform/Json/JsonDecoding.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "SonvexAudio/Core/Audio/AudioMelSpectrogram.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/EncoderCacheManager.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronMelExtractor.hpp"
#include "SonvexAudio/StreamingRecognition/NemotronStreamingConfig.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingAsrUtils.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingModelArrays.hpp"
#include "SonvexAudio/StreamingRecognition/StreamingSampleBuffer.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace sonvex {
namespace {

using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::elements;
using platform::ml::testing::features;
using platform::ml::testing::makeArray;

// Counts up by one from `from`: ramp(3, 9) is 9, 10, 11.
std::vector<float> ramp(std::size_t count, float from = 1.0f) {
    std::vector<float> values(count);
    for (std::size_t index = 0; index < count; ++index) values[index] = from + static_cast<float>(index);
    return values;
}

TEST(StreamingAsrUtils, RemainingAudioReachesEveryDecodedStep) {
    struct Case {
        std::size_t buffered;
        std::int64_t chunk;
        std::optional<std::int64_t> shift;
        std::vector<std::vector<float>> expectedChunks;
    };
    // An empty buffer makes no call and reports false, and a short rest is zero-padded to the
    // chunk. With a shift, windows start 0, 2, 4, 6 for 7 samples and chunk 4, until every sample
    // lay in one window.
    const std::vector<Case> cases{
        {0, 8, std::nullopt, {}},
        {3, 8, std::nullopt, {{1, 2, 3, 0, 0, 0, 0, 0}}},
        {8, 8, std::nullopt, {ramp(8)}},
        // Whole chunks first, then the padded rest: nothing is dropped.
        {20, 8, std::nullopt, {ramp(8), ramp(8, 9), {17, 18, 19, 20, 0, 0, 0, 0}}},
        // Overlapping windows move on by their shift until every sample lay in one.
        {7, 4, 2, {{1, 2, 3, 4}, {3, 4, 5, 6}, {5, 6, 7, 0}, {7, 0, 0, 0}}},
    };
    for (const Case& item : cases) {
        std::vector<float> buffer = ramp(item.buffered);
        std::vector<std::vector<float>> seen;
        const bool processed = StreamingAsrUtils::processRemainingAudio(
            buffer, item.chunk,
            [&](std::span<const float> chunk) {
                seen.emplace_back(chunk.begin(), chunk.end());
                return true;
            },
            item.shift);
        EXPECT_EQ(seen, item.expectedChunks) << item.buffered << " samples";
        // True exactly when at least one step ran, and the buffer is emptied either way.
        EXPECT_EQ(processed, !item.expectedChunks.empty());
        EXPECT_TRUE(buffer.empty());
    }
}

TEST(StreamingAsrUtils, AFailedOrVoidedStepKeepsItsSamplesUnpadded) {
    std::vector<float> buffer = ramp(11);
    int calls = 0;
    // The first step consumes 1..8, and the second step throws, leaving 9, 10, 11 without the
    // padding it was given.
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 8,
                                                          [&](std::span<const float>) {
                                                              if (++calls == 2) throw std::runtime_error("model");
                                                              return true;
                                                          }),
                 std::runtime_error);
    EXPECT_EQ(buffer, ramp(3, 9));
    // A step that returns false also keeps its samples, and the call reports false.
    EXPECT_FALSE(StreamingAsrUtils::processRemainingAudio(buffer, 8, [](std::span<const float>) { return false; }));
    EXPECT_EQ(buffer, ramp(3, 9));
    // A shift of 5 larger than the chunk of 4 is rejected as an invalid argument.
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(
                     buffer, 4, [](auto) { return true; }, 5),
                 std::invalid_argument);

    std::vector<std::int64_t> ids{1, 2};
    std::int64_t chunks = 7;
    // resetSharedState empties the sample buffer and the token IDs and zeroes the chunk count.
    StreamingAsrUtils::resetSharedState(buffer, ids, chunks);
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(chunks, 0);
}

// Long runs of consumption past the point where consumed samples are moved
// out, with samples put back and cut off between them: the unread samples
// always equal those of a plain list that is erased from the front.
TEST(StreamingSampleBuffer, ReadsLikeAListErasedFromTheFront) {
    struct Step {
        std::size_t append;
        std::size_t consume;
        std::size_t prepend;
        std::optional<std::size_t> truncate;
    };
    // Steps 2, 4 and 6 consume far past the samples consumed so far; step 6 asks for 100000 with
    // fewer held, so consumption clamps to the size.
    const std::vector<Step> steps{
        {40000, 2560, 0, std::nullopt}, {0, 30000, 0, std::nullopt}, {1600, 0, 700, std::nullopt},
        {0, 9000, 0, std::nullopt},     {50000, 17000, 5000, 60000}, {0, 100000, 0, std::nullopt},
        {3, 1, 2, std::nullopt},        {20000, 16001, 0, 1000},     {0, 0, 0, 0},
    };
    StreamingSampleBuffer buffer;
    std::vector<float> expected;
    float next = 1.0f;
    for (std::size_t index = 0; index < steps.size(); ++index) {
        const Step& step = steps[index];
        const auto fresh = ramp(step.append, next);
        next += static_cast<float>(step.append);
        buffer.append(fresh);
        expected.insert(expected.end(), fresh.begin(), fresh.end());
        const std::size_t consumed = std::min(step.consume, expected.size());
        const std::vector<float> dropped(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(consumed));
        buffer.consume(step.consume);
        expected.erase(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(consumed));
        // Only samples just consumed can be put back, taken from the end of the dropped run.
        const std::size_t back = std::min(step.prepend, dropped.size());
        const std::span<const float> putBack = std::span(dropped).last(back);
        buffer.prepend(putBack);
        expected.insert(expected.begin(), putBack.begin(), putBack.end());
        if (step.truncate) {
            buffer.truncate(*step.truncate);
            // Truncating to a length at or above the size changes nothing.
            if (*step.truncate < expected.size()) expected.resize(*step.truncate);
        }
        EXPECT_EQ(std::vector<float>(buffer.samples().begin(), buffer.samples().end()), expected) << "step " << index;
        EXPECT_EQ(buffer.size(), expected.size());
    }
    buffer.append(ramp(5));
    buffer.appendZeros(2);
    // The last step truncated to 0, so release returns exactly the five appended samples and two
    // zeros.
    EXPECT_EQ(buffer.release(), (std::vector<float>{1, 2, 3, 4, 5, 0, 0}));
    EXPECT_TRUE(buffer.empty());
}

// The recognisers' own buffer: each step's samples are dropped as it
// succeeds, so a step that clears the buffer (a reset) and returns false
// leaves what was appended meanwhile.
TEST(StreamingAsrUtils, RemainingAudioOfARecognisersBuffer) {
    StreamingSampleBuffer buffer(ramp(20000));
    std::vector<std::vector<float>> seen;
    // With chunk 8000 and shift 6000 over 20000 samples, windows start at 0, 6000, 12000 and
    // 18000. The last holds 18001..20000 and 6000 zeros.
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(
        buffer, 8000,
        [&](std::span<const float> chunk) {
            seen.emplace_back(chunk.begin(), chunk.end());
            return true;
        },
        6000));
    std::vector<float> last = ramp(2000, 18001);
    last.resize(8000, 0.0f);
    EXPECT_EQ(seen, (std::vector<std::vector<float>>{ramp(8000), ramp(8000, 6001), ramp(8000, 12001), last}));
    EXPECT_TRUE(buffer.empty());

    buffer.append(ramp(30000));
    int calls = 0;
    // Two steps succeed and drop their samples. The third clears the buffer, appends 7, 8, 9 and
    // fails, so those three remain and the earlier steps still make the result true.
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(buffer, 8000, [&](std::span<const float>) {
        if (++calls < 3) return true;
        buffer.clear();
        buffer.append(ramp(3, 7));
        return false;
    }));
    EXPECT_EQ(std::vector<float>(buffer.samples().begin(), buffer.samples().end()), ramp(3, 7));
}

TEST(EncoderCacheManager, ZeroCachesOfTheirTypesAndTheCachesOfAnOutput) {
    // Channel and time caches are float32 zeros of the given shapes; the length cache is int32
    // holding 0.
    const auto caches = EncoderCacheManager::createInitialCaches({{1, 2, 3, 4}, {1, 2, 4, 2}, {1}});
    EXPECT_EQ(caches.channel->shape(), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(caches.time->shape(), (std::vector<std::int64_t>{1, 2, 4, 2}));
    EXPECT_EQ(caches.channel->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(caches.time->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(caches.len->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(elements(*caches.len), std::vector<float>{0.0f});
    for (const float value : elements(*caches.channel)) EXPECT_EQ(value, 0.0f);
    // A negative dimension is refused.
    EXPECT_THROW(EncoderCacheManager::createZeroArray({2, -1}, MLMultiArrayDataType::float32), std::exception);

    const auto channel = makeArray({1}, {3.0f});
    const auto len = makeArray({1}, {1.0f}, MLMultiArrayDataType::int32);
    const auto output = features({{"channel_out", channel}, {"len_out", len}});
    // Arrays are taken from the output by name, and a missing name ("time_out") yields null.
    const auto read = EncoderCacheManager::extractCachesFromOutput(*output, "channel_out", "time_out", "len_out");
    EXPECT_EQ(read.channel, channel);
    EXPECT_EQ(read.time, nullptr);
    EXPECT_EQ(read.len, len);
}

// Parsing "{}" gives these three values on top of a default config; the default itself has 35840
// chunk samples, 2240 ms at 16 kHz.
NemotronStreamingConfig fileDefaults() {
    NemotronStreamingConfig config;
    config.chunkMelFrames = 112;
    config.chunkMs = 1120;
    config.totalMelFrames = 121;
    return config;
}

TEST(NemotronStreamingConfig, MissingAndMistypedKeysTakeTheFileDefaults) {
    EXPECT_EQ(NemotronStreamingConfig().chunkSamples(), 35840);
    EXPECT_EQ(NemotronStreamingConfig::parse("{}"), fileDefaults());
    EXPECT_EQ(NemotronStreamingConfig::parse("{}").chunkSamples(), 17920);
    struct Case {
        const char* text;
        int chunkMs;
    };
    // chunk_ms counts only as a whole number in range, so 2240.0 is taken. A string, 2240.5 and
    // 1e300 fall back to 1120, and unknown keys are ignored.
    for (const Case& item : {Case{R"({"chunk_ms": 2240.0})", 2240}, Case{R"({"chunk_ms": "2240"})", 1120},
                             Case{R"({"chunk_ms": 2240.5})", 1120}, Case{R"({"chunk_ms": 1e300})", 1120},
                             Case{R"({"chunk_ms": 560, "unknown": [1]})", 560}})
        EXPECT_EQ(NemotronStreamingConfig::parse(item.text).chunkMs, item.chunkMs) << item.text;
    // The 2.5 makes the whole channel shape fall back to its default of 1, 24, 70, 1024, while the
    // well-formed time shape is kept.
    const auto shapes = NemotronStreamingConfig::parse(
        R"({"cache_channel_shape": [1, 2.5, 4, 64], "cache_time_shape": [1, 2, 64, 8], "blank_idx": 1026})");
    EXPECT_EQ(shapes.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 70, 1024}));
    EXPECT_EQ(shapes.cacheTimeShape, (std::vector<std::int64_t>{1, 2, 64, 8}));
    EXPECT_EQ(shapes.blankIdx, 1026);
}

TEST(NemotronStreamingConfig, ABadFileFailsNamingWhatIsWrong) {
    const auto message = [](const std::string& text) -> std::string {
        try {
            NemotronStreamingConfig::parse(text);
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            return error.what();
        }
        return "";
    };
    // A top level that is not an object fails without naming a key.
    EXPECT_EQ(message("[1, 2]"), "ASR processing failed: Invalid metadata.json format");
    EXPECT_EQ(message("12"), "ASR processing failed: Invalid metadata.json format");
    struct Case {
        const char* text;
        const char* key;
    };
    // Each value is refused with a message naming its key in quotes: out-of-range or non-positive
    // numbers, bad shapes, and values too large for the others, e.g. pre_encode_cache 121 with the
    // default frames.
    for (const Case& item :
         {Case{R"({"chunk_mel_frames": 0})", "chunk_mel_frames"}, Case{R"({"decoder_layers": -1})", "decoder_layers"},
          Case{R"({"mel_features": 0})", "mel_features"}, Case{R"({"blank_idx": 2147483648})", "blank_idx"},
          Case{R"({"blank_idx": -1})", "blank_idx"}, Case{R"({"decoder_hidden": 4294967296})", "decoder_hidden"},
          Case{R"({"pre_encode_cache": 122})", "pre_encode_cache"},
          Case{R"({"cache_time_shape": [1, 0, 4, 8]})", "cache_time_shape"},
          Case{R"({"cache_channel_shape": [1099511627776, 1048576]})", "cache_channel_shape"},
          Case{R"({"mel_features": 2147483647, "total_mel_frames": 2147483647})", "mel_features"},
          Case{R"({"mel_features": 258})", "mel_features"},
          Case{R"({"chunk_mel_frames": 113, "total_mel_frames": 121})", "chunk_mel_frames"},
          Case{R"({"pre_encode_cache": 121})", "pre_encode_cache"}}) {
        const std::string text = message(item.text);
        EXPECT_NE(text.find("Invalid metadata.json format: \"" + std::string(item.key) + "\""), std::string::npos)
            << item.text << " gave " << text;
    }
    // Each at its bound.
    EXPECT_EQ(NemotronStreamingConfig::parse(R"({"mel_features": 257})").melFeatures, 257);
    EXPECT_EQ(NemotronStreamingConfig::parse(R"({"chunk_mel_frames": 1, "pre_encode_cache": 120})").preEncodeCache,
              120);
    // Malformed JSON surfaces as a decoding error, and an unreadable file as a system error, not
    // as ASRError.
    EXPECT_THROW(NemotronStreamingConfig::parse("{"), platform::json::DecodingError);
    EXPECT_THROW(NemotronStreamingConfig::from("/nonexistent/metadata.json"), std::system_error);

    platform::ml::testing::ScratchFolder folder;
    std::ofstream(folder / "metadata.json") << R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "chunk_ms": 560})";
    const auto config = NemotronStreamingConfig::from(folder / "metadata.json");
    // chunk_ms 560 at 16 samples per millisecond gives 8960 samples.
    EXPECT_EQ(config.chunkSamples(), 8960);
    EXPECT_EQ(config.totalMelFrames, 65);
}

TEST(NemotronChunkSize, CasesRepositoriesAndFolders) {
    // Only the listed millisecond values map to a size, and allCases lists 2240 ms first.
    EXPECT_EQ(fromRaw<NemotronChunkSize>(1000), std::nullopt);
    EXPECT_EQ(fromRaw<NemotronChunkSize>(1120), NemotronChunkSize::ms1120);
    EXPECT_EQ(allCases<NemotronChunkSize>()[0], NemotronChunkSize::ms2240);
    EXPECT_EQ(subdirectory(NemotronChunkSize::ms560), "nemotron_coreml_560ms");
    EXPECT_EQ(repo(NemotronChunkSize::ms2240), Repo::nemotronStreaming2240);
    EXPECT_EQ(repo(NemotronChunkSize::ms1120), Repo::nemotronStreaming1120);
    EXPECT_EQ(repo(NemotronChunkSize::ms560), Repo::nemotronStreaming560);
}

TEST(NemotronMelExtractor, TransposesTheFrontEndsFramesIntoTheEncoderInput) {
    std::vector<float> samples(35840);
    for (std::size_t index = 0; index < samples.size(); ++index)
        samples[index] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(index))) +
                         0.01f * static_cast<float>(index % 7);
    const auto extractor = NemotronMelExtractor::make(128);
    // For 35840 samples the extractor gives [1, 128, 225], features by frames.
    const auto mel = extractor.extract(samples);
    ASSERT_EQ(mel->shape(), (std::vector<std::int64_t>{1, 128, 225}));

    // The same front end built by hand, read frame by frame.
    AudioMelSpectrogram::Settings settings;
    settings.nMels = 128;
    // The floor 2^-24 is added before the log, matching the extractor's front end.
    settings.logFloor = std::ldexp(1.0f, -24);
    AudioMelSpectrogram reference(settings);
    const auto flat = reference.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center);
    ASSERT_EQ(flat.numFrames, 225);
    const std::vector<float> values = elements(*mel);
    // The extractor's [mel, frame] layout is the reference's frame-major array transposed: element
    // (m, f) equals flat[f × 128 + m].
    for (std::int64_t m = 0; m < 128; ++m)
        for (std::int64_t f = 0; f < 225; ++f)
            ASSERT_EQ(values[static_cast<std::size_t>(m * 225 + f)], flat.mel[static_cast<std::size_t>(f * 128 + m)]);
    EXPECT_EQ(extractor.mel->getHannWindow(), AudioMelSpectrogram::makeHannWindow(400, false));

    // 17920 samples give 113 frames with 64 mel bins.
    EXPECT_EQ(NemotronMelExtractor::make(64).extract(std::vector<float>(17920))->shape(),
              (std::vector<std::int64_t>{1, 64, 113}));
    NemotronMelExtractor mismatched = NemotronMelExtractor::make(64);
    // Changing nMels after make no longer matches the built front end, and extraction is refused.
    mismatched.nMels = 128;
    EXPECT_THROW(mismatched.extract(samples), std::invalid_argument);
}

TEST(StreamingModelArrays, ArgmaxTakesTheFirstLargestAndPassesOverNotANumber) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Long rows put the largest in the vector lanes and in the tail.
    std::vector<float> longRow(21, -1.0f);
    longRow[19] = 2.0f;
    std::vector<float> longTie(21, 0.5f);
    longTie[3] = longTie[17] = 0.75f;
    // Equal in two lanes, the later lane holding the earlier index.
    std::vector<float> signedZeros(16, -1.0f);
    signedZeros[9] = 0.0f;
    signedZeros[2] = -0.0f;
    std::vector<float> nanThenMinusInfinity(17, nan);
    nanThenMinusInfinity[16] = -inf;
    // Ties go to the lowest index, NaN is passed over, and all-NaN rows give 0. -0.0 equals 0.0,
    // so index 2 beats index 9 in signedZeros, and a lone -inf after NaNs still wins at 16.
    const struct {
        std::vector<float> values;
        std::int64_t expected;
    } cases[] = {
        {{0.1f, 0.3f, 0.2f}, 1},
        {{0.3f, 0.1f, 0.3f}, 0},
        {{nan, -5.0f, nan, -4.0f}, 3},
        {{nan, nan, nan}, 0},
        {{nan, -inf, -inf}, 1},
        {{-0.0f, 0.0f}, 0},
        {longRow, 19},
        {longTie, 3},
        {signedZeros, 2},
        {nanThenMinusInfinity, 16},
    };
    // One scratch vector is reused across every call and both element types.
    std::vector<float> scratch;
    for (const auto& example : cases) {
        const auto count = static_cast<std::int64_t>(example.values.size());
        // The float16 copy of each row must give the same index as the float32 one.
        EXPECT_EQ(StreamingModelArrays::argmax(*makeArray({1, 1, count}, example.values), "logits", scratch),
                  example.expected);
        EXPECT_EQ(StreamingModelArrays::argmax(*makeArray({1, 1, count}, example.values, MLMultiArrayDataType::float16),
                                               "logits", scratch),
                  example.expected);
    }
}

// Model outputs are read by their element type (float16 converted),
// through their strides and never past their shape; other types, ranks and
// values are refused as processing failures.
TEST(StreamingModelArrays, ReadsOutputsByElementTypeAndRefusesOthers) {
    using platform::ml::testing::makePaddedArray;
    namespace arrays = StreamingModelArrays;
    // [1, 2, 3]: feature d of frame t holds 10 d + t.
    const std::vector<float> frames{0, 1, 2, 10, 11, 12};
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
        // Frame 2 across both features is {2, 12}, returned as a float32 [1, 2, 1] column.
        const auto column = arrays::frameColumn(*makeArray({1, 2, 3}, frames, type), 2, "encoded");
        EXPECT_EQ(column->dataType(), MLMultiArrayDataType::float32);
        EXPECT_EQ(column->shape(), (std::vector<std::int64_t>{1, 2, 1}));
        EXPECT_EQ(elements(*column), (std::vector<float>{2, 12}));
        EXPECT_EQ(arrays::firstTokenId(*makeArray({1}, {7}, type), "token_id"), 7);
    }
    // Padded rows of stride 5 are read through their strides and still give frame 1 as {1, 11}.
    EXPECT_EQ(elements(*arrays::frameColumn(*makePaddedArray({1, 2, 3}, frames, 5), 1, "decoder")),
              (std::vector<float>{1, 11}));
    EXPECT_EQ(arrays::firstTokenId(*makeArray({1, 1}, {1026}, MLMultiArrayDataType::int32), "token_id"), 1026);

    // Each read must throw ASRError of kind processingFailed; returning is a failure.
    const auto refused = [](const std::function<void()>& read) {
        try {
            read();
            ADD_FAILURE() << "read";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        }
    };
    std::vector<float> scratch;
    // The refused cases are int32 encoder output, rank 2, frame 3 or -1 when only frames 0..2
    // exist, a fractional or too-large token id, an empty array and int32 logits.
    refused([&] { arrays::frameColumn(*makeArray({1, 2, 3}, frames, MLMultiArrayDataType::int32), 0, "encoded"); });
    refused([&] { arrays::frameColumn(*makeArray({2, 3}, frames), 0, "encoded_output"); });
    refused([&] { arrays::frameColumn(*makeArray({1, 2, 3}, frames), 3, "encoded"); });
    refused([&] { arrays::frameColumn(*makeArray({1, 2, 3}, frames), -1, "encoded"); });
    refused([&] { arrays::firstTokenId(*makeArray({1}, {7.5f}), "token_id"); });
    refused([&] { arrays::firstTokenId(*makeArray({1}, {3e9f}), "token_id"); });
    refused([&] { arrays::firstTokenId(*makeArray({0}, {}), "token_id"); });
    refused([&] { arrays::argmax(*makeArray({1, 3}, {1, 2, 3}, MLMultiArrayDataType::int32), "logits", scratch); });
}

}  // namespace
}  // namespace sonvex
