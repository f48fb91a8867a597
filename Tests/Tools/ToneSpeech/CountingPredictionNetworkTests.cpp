// The counting network under a family's own feature names: the names are
// declared exactly, the values are those of the default build, and a name
// given twice is refused.
#include <gtest/gtest.h>

#include <set>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tools/ToneSpeech/CountingPredictionNetwork.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"

namespace korvane::test {
namespace {

using namespace korvane::tone;
using namespace platform::ml::testing;
using platform::ml::GraphBuilder;
using platform::ml::MLModel;
using platform::ml::MLMultiArrayDataType;

// The network's own width, so the state arrays below always match what `build` expects.
constexpr std::int64_t width = CountingPredictionNetwork::width;
constexpr std::int64_t layers = 2;
// One slot list for every build, ending in the blank slot, so the models compared in a test differ
// only in their feature names.
const std::vector<std::int32_t> slots{4, 9, 4, CountingPredictionNetwork::blankSlot};

// Each call builds a fresh graph, so the reference model and each renamed model are separate
// models with the same layer count and slots.
std::shared_ptr<MLModel> network(const CountingNetworkNames& names) {
    GraphBuilder graph;
    CountingPredictionNetwork::build(graph, layers, slots, names);
    return graph.makeModel();
}

// Only the keys are kept, in a set, so the comparison ignores order and checks the declared names
// exactly, with nothing missing or extra.
std::set<std::string> namesOf(const platform::ml::MLModelDescription::ByName& descriptions) {
    std::set<std::string> names;
    for (const auto& [name, description] : descriptions) names.insert(name);
    return names;
}

// A state after feeding some tokens: runs in layer 0, counts in "c".
std::vector<float> stateValues(float seed) {
    // The state is `layers * width` floats, all zero except two cells. For example, seed 2 puts 2
    // at index 4 and 3 at index `width + 7`, which is the eighth cell of layer 1.
    std::vector<float> values(static_cast<std::size_t>(layers * width), 0.0f);
    values[4] = seed;
    values[static_cast<std::size_t>(width + 7)] = seed + 1.0f;
    return values;
}

TEST(CountingPredictionNetworkTest, AFamilysNamesAreDeclaredExactlyAndCarryTheDefaultValues) {
    CountingNetworkNames nemotron;
    nemotron.targets = "token";
    nemotron.targetLength = "token_length";
    nemotron.decoder = "decoder_out";
    // Clearing `targetLength` drops the length input. The other names keep their defaults, which
    // the second case expects as "targets" and "decoder".
    CountingNetworkNames noLength;
    noLength.targetLength = std::nullopt;
    // Default names build the reference whose outputs every renamed model must reproduce.
    const auto reference = network({});

    struct Case {
        CountingNetworkNames names;
        std::set<std::string> inputs;
        std::set<std::string> outputs;
    };
    const Case cases[] = {
        {nemotron, {"token", "token_length", "h_in", "c_in"}, {"decoder_out", "h_out", "c_out"}},
        {noLength, {"targets", "h_in", "c_in"}, {"decoder", "h_out", "c_out"}},
    };
    for (const Case& item : cases) {
        const auto model = network(item.names);
        EXPECT_EQ(namesOf(model->modelDescription().inputDescriptionsByName), item.inputs);
        EXPECT_EQ(namesOf(model->modelDescription().outputDescriptionsByName), item.outputs);
        // For each token, each renamed model is fed the same values as the reference, so any
        // difference in output comes from the naming alone.
        for (const std::int32_t token : {0, 2, 3}) {
            platform::ml::MLDictionaryFeatureProvider::Dictionary own;
            const auto put = [&](const std::string& name, std::shared_ptr<platform::ml::MLMultiArray> array) {
                own.emplace(name, platform::ml::MLFeatureValue(std::move(array)));
            };
            // The token goes in under the family's own input name, as an int32 array of shape {1,
            // 1}.
            put(item.names.targets, makeArray({1, 1}, {static_cast<float>(token)}, MLMultiArrayDataType::int32));
            put("h_in", makeArray({layers, 1, width}, stateValues(2.0f)));
            put("c_in", makeArray({layers, 1, width}, stateValues(5.0f)));
            // A length is fed only when the names declare one. The `noLength` model has no such
            // input.
            if (item.names.targetLength)
                put(*item.names.targetLength, makeArray({1}, {1.0f}, MLMultiArrayDataType::int32));
            const auto result = model->prediction(platform::ml::MLDictionaryFeatureProvider(std::move(own)));
            // The reference is always fed the default names, including a length of 1, whatever
            // names the case under test uses.
            const auto expected = reference->prediction(
                *features({{"targets", makeArray({1, 1}, {static_cast<float>(token)}, MLMultiArrayDataType::int32)},
                           {"target_length", makeArray({1}, {1.0f}, MLMultiArrayDataType::int32)},
                           {"h_in", makeArray({layers, 1, width}, stateValues(2.0f))},
                           {"c_in", makeArray({layers, 1, width}, stateValues(5.0f))}}));
            // The decoder output is looked up under the case's own name and compared with the
            // reference's "decoder". The token is printed on failure.
            EXPECT_EQ(elements(*arrayOf(*result, item.names.decoder)), elements(*arrayOf(*expected, "decoder")))
                << token;
            EXPECT_EQ(elements(*arrayOf(*result, "h_out")), elements(*arrayOf(*expected, "h_out"))) << token;
            EXPECT_EQ(elements(*arrayOf(*result, "c_out")), elements(*arrayOf(*expected, "c_out"))) << token;
        }
    }
}

TEST(CountingPredictionNetworkTest, RefusesARepeatedOrEmptyName) {
    CountingNetworkNames inputTwice;
    // `hIn` is renamed to "c_in", which is also the state input's name, so two inputs share one
    // name.
    inputTwice.hIn = "c_in";
    CountingNetworkNames inputAsOutput;
    // The decoder output takes the same name as the length input, so an output collides with an
    // input.
    inputAsOutput.decoder = "token_length";
    inputAsOutput.targetLength = "token_length";
    CountingNetworkNames empty;
    // An empty output name must be refused, just as a duplicate is.
    empty.cOut = "";
    for (const auto& names : {inputTwice, inputAsOutput, empty}) {
        // Each case gets a fresh graph, so a build that throws partway leaves nothing behind for
        // the next case.
        GraphBuilder graph;
        EXPECT_THROW(CountingPredictionNetwork::build(graph, layers, slots, names), ToneSpeechError);
    }
}

}  // namespace
}  // namespace korvane::test
