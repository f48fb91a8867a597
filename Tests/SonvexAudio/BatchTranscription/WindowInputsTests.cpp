// Window inputs and length policies: the arithmetic of the policies, the
// padding rule, the energy and confidence tests, and the feature plumbing
// between preprocessor and encoder on small hand-made models.
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"

#include <gtest/gtest.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace sonvex {
namespace {

using platform::ml::GraphBuilder;
using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::elements;
using platform::ml::testing::makeArray;
// Short names for the element types used when building test arrays and graph inputs.
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;

// Runs the call and returns the message of any std::exception it throws, or "" if it returns
// normally, so error texts can be compared with EXPECT_EQ.
std::string failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

TEST(LengthPolicy, DescriptionsAndRecoveryOrder) {
    // The default policy has no flags set and reads "actual"; set flags are joined with "+" in the
    // fixed order encoderFull, preprocessorFull, trimmedTail, which the value 7 shows with all
    // three.
    EXPECT_EQ(LengthPolicy{}.description(), "actual");
    EXPECT_EQ(LengthPolicy{LengthPolicy::encoderFull}.description(), "encoderFull");
    EXPECT_EQ(LengthPolicy{LengthPolicy::encoderFull | LengthPolicy::trimmedTail}.description(),
              "encoderFull+trimmedTail");
    EXPECT_EQ(LengthPolicy{7}.description(), "encoderFull+preprocessorFull+trimmedTail");
    // recoveryOrder lists five policies: each single flag, then trimmedTail paired with one of the
    // other two; neither "actual" nor encoderFull+preprocessorFull appears.
    std::vector<std::string> order;
    for (const auto policy : LengthPolicy::recoveryOrder()) order.push_back(policy.description());
    EXPECT_EQ(order, (std::vector<std::string>{"encoderFull", "preprocessorFull", "trimmedTail",
                                               "encoderFull+trimmedTail", "preprocessorFull+trimmedTail"}));
}

TEST(WindowLengths, PolicyArithmetic) {
    struct Case {
        std::int64_t count;
        std::optional<std::int64_t> valid;
        std::optional<std::int64_t> frames;
        std::uint8_t policy;
        std::int64_t used, audioLength, decoderFrames;
        // Zeroed range [from, to) of a trimmed copy; none when nothing was cut.
        std::optional<std::pair<std::int64_t, std::int64_t>> zeroed;
    };
    // Each row lists input count, valid length, explicit frames and policy bits, then the expected
    // used length, audio length and decoder frames. Decoder frames equal the used length divided
    // by 1280 and rounded up: 240000 / 1280 = 187.5 gives 188, and 50000 gives 40. Trimming lowers
    // the used length, e.g. 33000 to 32000 (25 frames), and zeroes the cut samples in a copy.
    // preprocessorFull reports the full 240000 as the audio length while the used length stays
    // short.
    const Case cases[] = {
        {240000, std::nullopt, std::nullopt, 0, 240000, 240000, 188, std::nullopt},
        {240000, 50000, std::nullopt, 0, 50000, 50000, 40, std::nullopt},
        {240000, 50000, 12, 0, 50000, 50000, 12, std::nullopt},
        {240000, 240000, std::nullopt, LengthPolicy::trimmedTail, 236800, 236800, 185, std::pair{236800, 240000}},
        {240000, 33000, std::nullopt, LengthPolicy::trimmedTail, 32000, 32000, 25, std::pair{32000, 33000}},
        // The explicit frame count gives way to the trimmed length.
        {240000, 33000, 99, LengthPolicy::trimmedTail, 32000, 32000, 25, std::pair{32000, 33000}},
        {240000, 50000, std::nullopt, LengthPolicy::preprocessorFull, 50000, 240000, 40, std::nullopt},
        {240000, 50000, std::nullopt, LengthPolicy::encoderFull, 50000, 50000, 40, std::nullopt},
        {240000, 50000, std::nullopt, LengthPolicy::preprocessorFull | LengthPolicy::trimmedTail, 46080, 240000, 36,
         std::pair{46080, 50000}},
    };
    // The trace prints the valid length, or -1 when none is given, together with the policy bits.
    for (const Case& each : cases) {
        SCOPED_TRACE(::testing::Message() << each.valid.value_or(-1) << " policy " << int(each.policy));
        const std::vector<float> samples(static_cast<std::size_t>(each.count), 0.5f);
        // validLength falls back to the sample count when no valid length is given.
        const auto lengths = AsrManager::windowLengths(samples, each.valid, each.frames, LengthPolicy{each.policy});
        EXPECT_EQ(lengths.validLength, each.valid.value_or(each.count));
        EXPECT_EQ(lengths.usedLength, each.used);
        EXPECT_EQ(lengths.audioLength, each.audioLength);
        EXPECT_EQ(lengths.decoderFrames, each.decoderFrames);
        // A trimmed copy exists exactly when the policy cut something, and it keeps the original
        // size.
        ASSERT_EQ(lengths.trimmedSamples.has_value(), each.zeroed.has_value());
        if (!each.zeroed) continue;
        const auto& copy = *lengths.trimmedSamples;
        ASSERT_EQ(copy.size(), samples.size());
        const auto [from, to] = *each.zeroed;
        // The sample just before the zeroed range and the one just after it must keep their value,
        // so only [from, to) is cleared.
        EXPECT_EQ(copy[static_cast<std::size_t>(from - 1)], 0.5f);
        EXPECT_EQ(copy[static_cast<std::size_t>(from)], 0.0f);
        EXPECT_EQ(copy[static_cast<std::size_t>(to - 1)], 0.0f);
        if (to < each.count) {
            EXPECT_EQ(copy[static_cast<std::size_t>(to)], 0.5f);
        }
    }
}

TEST(WindowLengths, PaddingToWholeEncoderFrames) {
    struct Case {
        std::size_t count;
        bool enabled;
        std::int64_t padded;
    };
    // Padding rounds up to a multiple of 1280 (4800 becomes 5120 = 4 x 1280), while 239360 and
    // anything above it are left unchanged. When disabled, the vector is left as it is.
    for (const Case each : {Case{1, true, 1280}, Case{1280, true, 1280}, Case{4800, true, 5120},
                            Case{239360, true, 239360}, Case{239361, true, 239361}, Case{1, false, 1}}) {
        std::vector<float> samples(each.count, 1.0f);
        EXPECT_EQ(AsrManager::padToEncoderFrames(samples, each.enabled), each.padded) << each.count;
        EXPECT_EQ(samples.size(), static_cast<std::size_t>(each.padded));
        // The last sample is 0 only when padding added samples.
        EXPECT_EQ(samples.back(), each.padded > static_cast<std::int64_t>(each.count) ? 0.0f : 1.0f);
    }
}

TEST(WindowLengths, SpeechEnergyAndConfidence) {
    // 31999 loud samples fail, so a window needs at least 32000 samples; at 32000, a level of
    // 0.003 passes and 0.0029 fails.
    const std::vector<float> loud(31999, 0.5f);
    EXPECT_FALSE(AsrManager::hasSpeechEnergy(loud, 31999));
    EXPECT_TRUE(AsrManager::hasSpeechEnergy(std::vector<float>(32000, 0.003f), 32000));
    EXPECT_FALSE(AsrManager::hasSpeechEnergy(std::vector<float>(32000, 0.0029f), 32000));
    // Only the valid samples count.
    std::vector<float> quietTail(240000, 0.0f);
    std::fill_n(quietTail.begin(), 32000, 0.005f);
    EXPECT_TRUE(AsrManager::hasSpeechEnergy(quietTail, 32000));
    EXPECT_FALSE(AsrManager::hasSpeechEnergy(quietTail, 240000));

    // Builds a decode result with only the token sequence and per-token confidences set.
    const auto decode = [](std::vector<std::int64_t> tokens, std::vector<float> confidences) {
        WindowDecodeResult result;
        result.hypothesis.ySequence = std::move(tokens);
        result.hypothesis.tokenConfidences = std::move(confidences);
        return result;
    };
    // A confident decode needs at least two tokens with confidences, and confidences of 0.7 pass
    // while 0.69 fail; a single token or missing confidences fail.
    EXPECT_FALSE(AsrManager::isConfidentDecode(decode({5}, {1.0f})));
    EXPECT_TRUE(AsrManager::isConfidentDecode(decode({5, 6}, {0.7f, 0.7f})));
    EXPECT_FALSE(AsrManager::isConfidentDecode(decode({5, 6}, {0.69f, 0.69f})));
    EXPECT_FALSE(AsrManager::isConfidentDecode(decode({5, 6}, {})));
}

TEST(WindowInputs, PreprocessorInputsReadTheCallersSamplesAndCarryTheLength) {
    // The signal array must point at the caller's buffer, so the samples have to outlive the
    // inputs. audio_length is an int32 [1] holding the given valid count (2), not the buffer size
    // (3).
    const std::vector<float> samples = {0.25f, -0.5f, 0.75f};
    const auto inputs = AsrManager::makePreprocessorInputs(samples, 2);
    EXPECT_EQ(inputs.audioSignal->dataPointer(), samples.data());
    EXPECT_EQ(inputs.audioSignal->shape(), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(elements(*inputs.provider->featureValue("audio_signal")->multiArrayValue()), samples);
    const auto length = inputs.provider->featureValue("audio_length")->multiArrayValue();
    EXPECT_EQ(length->dataType(), i32);
    EXPECT_EQ(length->shape(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(length->value(0), 2.0);
}

// An encoder that declares `inputs` (each [1] float32 except "mel") and
// gives "encoder" = mel.
std::shared_ptr<platform::ml::MLModel> encoderDeclaring(const std::vector<std::string>& inputs) {
    // Declares each listed input; "mel" is float32 [1, 2, 3], names containing "length" are int32
    // [1], and all others are float32 [1].
    GraphBuilder graph;
    std::optional<platform::ml::GraphTensor> mel;
    for (const auto& name : inputs) {
        if (name == "mel") {
            mel = graph.addInput(name, f32, {1, 2, 3});
        } else {
            graph.addInput(name, name.find("length") != std::string::npos ? i32 : f32, {1});
        }
    }
    // The output "encoder" is the mel input passed through unchanged.
    graph.addOutput("encoder", graph.identity(*mel));
    return graph.makeModel();
}

// The encoder's declared inputs are looked up first in the preprocessor output and then among the
// preprocessor's own inputs.
TEST(WindowInputs, EncoderInputsResolveFromBothProviders) {
    const auto mel = makeArray({1, 2, 3}, {1, 2, 3, 4, 5, 6});
    const auto melLength = makeArray({1}, {3}, i32);
    const auto audioLength = makeArray({1}, {480}, i32);
    const std::shared_ptr<platform::ml::MLFeatureProvider> output = std::make_shared<MLDictionaryFeatureProvider>(
        MLDictionaryFeatureProvider::Dictionary{{"mel", mel}, {"mel_length", melLength}});
    const MLDictionaryFeatureProvider audio(
        {{"audio_signal", makeArray({1, 4}, {0, 0, 0, 0})}, {"audio_length", audioLength}});

    // Everything in the output: the output itself.
    EXPECT_EQ(AsrManager::resolveEncoderInputs(*encoderDeclaring({"mel", "mel_length"}), output, audio), output);
    // "audio_length" comes from the preprocessor's inputs.
    const auto resolved =
        AsrManager::resolveEncoderInputs(*encoderDeclaring({"mel", "mel_length", "audio_length"}), output, audio);
    // The merged provider holds only the declared inputs: audio_signal is not included.
    EXPECT_EQ(resolved->featureNames(), (std::set<std::string>{"audio_length", "mel", "mel_length"}));
    EXPECT_EQ(resolved->featureValue("audio_length")->multiArrayValue(), audioLength);
    EXPECT_EQ(resolved->featureValue("mel")->multiArrayValue(), mel);

    // A missing input throws, and the message lists the output's names and then the fallback
    // names, each in sorted order.
    EXPECT_EQ(failureOf([&] {
                  AsrManager::resolveEncoderInputs(*encoderDeclaring({"mel", "x"}), output, audio);
              }),
              "ASR processing failed: Missing required encoder input: x. Available inputs: mel, mel_length, fallback "
              "inputs: audio_length, audio_signal");
}

// The data is laid out with a frame-axis stride of 8, so slicing must follow the strides rather
// than assume packed rows.
TEST(WindowInputs, MelIsCutThroughItsStridesAndLengthsMadeFull) {
    // Three bins of four frames, the frame axis padded to a stride of 8.
    const auto mel = platform::ml::testing::makePaddedArray({1, 3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 8);
    const auto melLength = makeArray({1}, {3}, i32);
    const std::shared_ptr<platform::ml::MLFeatureProvider> provider = std::make_shared<MLDictionaryFeatureProvider>(
        MLDictionaryFeatureProvider::Dictionary{{"mel", mel}, {"mel_length", melLength}});
    // Taking 2 of 4 frames keeps the first two values of each of the three bins: 1, 2 / 5, 6 / 9,
    // 10. mel_length is passed through as the same array.
    const auto cut = AsrManager::sliceMel(provider, 2);
    EXPECT_EQ(elements(*cut->featureValue("mel")->multiArrayValue()), (std::vector<float>{1, 2, 5, 6, 9, 10}));
    EXPECT_EQ(cut->featureValue("mel_length")->multiArrayValue(), melLength);
    // Slicing to the full frame count returns the provider itself; asking for more frames than
    // exist throws.
    EXPECT_EQ(AsrManager::sliceMel(provider, 4), provider);
    EXPECT_EQ(failureOf([&] { AsrManager::sliceMel(provider, 5); }),
              "ASR processing failed: Cannot slice mel [1, 3, 4] of type 65568 to 5 frames");

    // withFullMelLength sets mel_length to the mel's frame count (4) in a new int32 array and
    // leaves the original length array at 3.
    const auto full = AsrManager::withFullMelLength(provider);
    const auto fullLength = full->featureValue("mel_length")->multiArrayValue();
    EXPECT_EQ(fullLength->dataType(), i32);
    EXPECT_EQ(fullLength->value(0), 4.0);
    EXPECT_EQ(melLength->value(0), 3.0);
    // Without "mel_length" nothing changes.
    const std::shared_ptr<platform::ml::MLFeatureProvider> melOnly =
        std::make_shared<MLDictionaryFeatureProvider>(MLDictionaryFeatureProvider::Dictionary{{"mel", mel}});
    // With no mel_length input, the provider is returned as it is.
    EXPECT_EQ(AsrManager::withFullMelLength(melOnly), melOnly);
}

}  // namespace
}  // namespace sonvex
