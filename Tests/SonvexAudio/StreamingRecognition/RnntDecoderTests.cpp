// The end-of-utterance recogniser's greedy decoder on hand-made models whose
// answer a test can predict: each encoder frame (a, k) makes the joint say
// a + n k, n being the tokens emitted so far (the prediction network counts
// them in its state). So a frame can emit one token, two, stop at the
// blank or at the end-of-utterance token, and a state moved on by a token
// that did not land changes what comes next.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/RnntDecoder.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::MLPredictionTally;
using platform::ml::testing::elements;
using platform::ml::testing::makeArray;

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;

// The prediction network's part: its vector's first element is n, and every
// step moves n on by one (kept only when the step's token lands).
struct Counted {
    GraphTensor vector;
    GraphTensor h;
    GraphTensor c;
};

Counted countingNetwork(GraphBuilder& graph, bool withTargetLength) {
    graph.addInput("targets", i32, {1, 1});
    if (withTargetLength) graph.addInput("target_length", i32, {1});
    const auto h = graph.addInput("h_in", f32, {1, 1, 640});
    const auto c = graph.addInput("c_in", f32, {1, 1, 640});
    return {graph.reshape(h, {1, 640, 1}), graph.add(h, graph.scalar(1.0f)), graph.add(c, graph.scalar(0.0f))};
}

GraphTensor jointToken(GraphBuilder& graph, const GraphTensor& encoderStep, const GraphTensor& vector) {
    const auto a = graph.slice(encoderStep, {1}, {0}, {1});
    const auto k = graph.slice(encoderStep, {1}, {1}, {2});
    const auto n = graph.slice(vector, {1}, {0}, {1});
    return graph.cast(graph.add(a, graph.mul(n, k)), i32);
}

struct Models {
    std::shared_ptr<const MLModel> decoder;
    std::shared_ptr<const MLModel> joint;
    std::shared_ptr<const MLModel> fused;
};

// `columns` 2 puts the network's vector in the last of two columns, behind
// one of zeros.
Models writeModels(const fs::path& folder, std::int64_t columns) {
    GraphBuilder decoder;
    const auto counted = countingNetwork(decoder, true);
    decoder.addOutput("decoder",
                      columns == 1
                          ? counted.vector
                          : decoder.concat({decoder.mul(counted.vector, decoder.scalar(0.0f)), counted.vector}, 2));
    decoder.addOutput("h_out", counted.h);
    decoder.addOutput("c_out", counted.c);
    decoder.writeCompiled(folder / "decoder.mlmodelc");

    GraphBuilder joint;
    const auto step = joint.addInput("encoder_step", f32, {1, 2, 1});
    const auto vector = joint.addInput("decoder_step", f32, {1, 640, 1});
    joint.addOutput("token_id", jointToken(joint, step, vector));
    joint.writeCompiled(folder / "joint_decision.mlmodelc");

    GraphBuilder fused;
    const auto fusedCounted = countingNetwork(fused, false);
    const auto fusedStep = fused.addInput("encoder_step", f32, {1, 2, 1});
    fused.addOutput("token_id", jointToken(fused, fusedStep, fusedCounted.vector));
    fused.addOutput("h_out", fusedCounted.h);
    fused.addOutput("c_out", fusedCounted.c);
    fused.writeCompiled(folder / "fused.mlmodelc");
    return {MLModel::load(folder / "decoder.mlmodelc"), MLModel::load(folder / "joint_decision.mlmodelc"),
            MLModel::load(folder / "fused.mlmodelc")};
}

// A [1, 2, T] encoder output of frames (a, k).
std::shared_ptr<MLMultiArray> framesOf(const std::vector<std::pair<float, float>>& frames,
                                       MLMultiArrayDataType type = f32) {
    std::vector<float> values(2 * frames.size());
    for (std::size_t t = 0; t < frames.size(); ++t) {
        values[t] = frames[t].first;
        values[frames.size() + t] = frames[t].second;
    }
    return makeArray({1, 2, static_cast<std::int64_t>(frames.size())}, values, type);
}

float counted(const RnntDecoder& decoder) { return elements(*decoder.hState())[0]; }

struct Expected {
    std::vector<std::int64_t> tokenIds;
    std::vector<std::int64_t> tokenFrames;
    bool eouDetected;
    std::int32_t lastToken;
};

void expectDecoded(const RnntDecoder::DecodeResult& result, const RnntDecoder& decoder, const Expected& expected) {
    EXPECT_EQ(result.tokenIds, expected.tokenIds);
    EXPECT_EQ(result.tokenFrames, expected.tokenFrames);
    EXPECT_EQ(result.eouDetected, expected.eouDetected);
    EXPECT_EQ(decoder.lastToken(), expected.lastToken);
    EXPECT_EQ(counted(decoder), static_cast<float>(expected.tokenIds.size()));
}

// One token; the blank; a frame that would go on emitting, cut at two.
const std::vector<std::pair<float, float>> window{{5, 1021}, {1026, 0}, {7, 0}};

TEST(RnntDecoder, EmitsAtMostTwoTokensAFrameWithinTheDecodedFrames) {
    platform::ml::testing::ScratchFolder scratch;
    for (const std::int64_t columns : {1, 2}) {
        SCOPED_TRACE(columns);
        const fs::path folder = scratch / std::to_string(columns);
        fs::create_directories(folder);
        const Models models = writeModels(folder, columns);
        struct Case {
            std::int64_t skipFrames;
            std::optional<std::int64_t> validOutLen;
            Expected expected;
        };
        const Case cases[] = {
            {0, std::nullopt, {{5, 7, 7}, {0, 2, 2}, false, 7}},
            {0, 10, {{5, 7, 7}, {0, 2, 2}, false, 7}},
            {0, 2, {{5}, {0}, false, 5}},
            {1, std::nullopt, {{7, 7}, {2, 2}, false, 7}},
            {3, std::nullopt, {{}, {}, false, RnntDecoder::blankId}},
            {2, 2, {{}, {}, false, RnntDecoder::blankId}},
        };
        for (const Case& item : cases) {
            for (const bool fusedModel : {false, true}) {
                for (const auto type : {f32, MLMultiArrayDataType::float16}) {
                    RnntDecoder decoder(models.decoder, models.joint, fusedModel ? models.fused : nullptr);
                    const MLPredictionTally tally;
                    expectDecoded(decoder.decodeWithEOU(*framesOf(window, type), 40, item.skipFrames, item.validOutLen),
                                  decoder, item.expected);
                    // One prediction a step with the fused model, two without.
                    if (fusedModel) {
                        EXPECT_EQ(tally.total(), tally.count("fused.mlmodelc"));
                    } else {
                        EXPECT_EQ(tally.count("decoder.mlmodelc"), tally.count("joint_decision.mlmodelc"));
                        EXPECT_EQ(tally.count("fused.mlmodelc"), 0);
                    }
                    if (item.expected.tokenIds.empty() && item.skipFrames >= 2) {
                        EXPECT_EQ(tally.total(), 0);
                    }
                }
            }
        }
    }
}

TEST(RnntDecoder, TheEndOfUtteranceTokenStopsTheWindowAndKeepsTheState) {
    platform::ml::testing::ScratchFolder scratch;
    const Models models = writeModels(scratch.path(), 2);
    RnntDecoder decoder(models.decoder, models.joint);
    // At frame 0, before any token: nothing emitted, nothing moved on.
    expectDecoded(decoder.decodeWithEOU(*framesOf({{1024, 0}, {5, 1021}}), 0, 0, std::nullopt), decoder,
                  {{}, {}, true, RnntDecoder::blankId});
    // So the next window starts from n = 0 again: 5, then 5 + 1019 says
    // the end of utterance, which is neither returned nor fed back.
    expectDecoded(decoder.decodeWithEOU(*framesOf({{5, 1019}, {6, 0}}), 0, 0, std::nullopt), decoder,
                  {{5}, {0}, true, 5});
    decoder.resetState();
    EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
    for (const float value : elements(*decoder.hState())) EXPECT_EQ(value, 0.0f);
}

TEST(RnntDecoder, AFailedWindowLeavesTheStateForARetry) {
    platform::ml::testing::ScratchFolder scratch;
    const Models models = writeModels(scratch.path(), 2);
    for (const char* bundle : {"decoder.mlmodelc", "joint_decision.mlmodelc"}) {
        SCOPED_TRACE(bundle);
        RnntDecoder decoder(models.decoder, models.joint);
        {
            // The third step, after the first token landed.
            const platform::ml::MLPredictionFault fault(bundle, 2);
            EXPECT_THROW(decoder.decodeWithEOU(*framesOf(window), 0, 0, std::nullopt), std::exception);
        }
        EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
        EXPECT_EQ(counted(decoder), 0.0f);
        expectDecoded(decoder.decodeWithEOU(*framesOf(window), 0, 0, std::nullopt), decoder,
                      {{5, 7, 7}, {0, 2, 2}, false, 7});
    }

    // Outputs that are missing or cannot be read.
    GraphBuilder silent;
    const auto step = silent.addInput("encoder_step", f32, {1, 2, 1});
    silent.addInput("decoder_step", f32, {1, 640, 1});
    silent.addOutput("something_else", step);
    silent.writeCompiled(scratch / "silent.mlmodelc");
    RnntDecoder missing(models.decoder, MLModel::load(scratch / "silent.mlmodelc"));
    try {
        missing.decodeWithEOU(*framesOf(window), 0, 0, std::nullopt);
        ADD_FAILURE() << "decoded without a token";
    } catch (const RnntDecoderError& error) {
        EXPECT_EQ(std::string(error.what()), "RNNT decoder missing expected output: token_id");
    }
    RnntDecoder decoder(models.decoder, models.joint);
    try {
        decoder.decodeWithEOU(*framesOf(window, i32), 0, 0, std::nullopt);
        ADD_FAILURE() << "decoded integer frames";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
    }
    EXPECT_EQ(decoder.lastToken(), RnntDecoder::blankId);
}

}  // namespace
}  // namespace sonvex
