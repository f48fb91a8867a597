/*
 * Checks MLPredictionFault, MLPredictionHold and MLPredictionTally, which fail, block or count
 * predictions of models loaded from a named compiled bundle. Most tests use a model whose state
 * counts the predictions run and whose output doubles its input. These tests use the state count
 * and a preset output backing to show that a failed or held prediction has not touched state or
 * outputs. A fault or hold counts predictions of its bundle from its own creation, skips the given
 * number, and then acts once.
 */
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace platform::ml {
namespace {

using testing::arrayOf;
using testing::elements;
using testing::features;
using testing::makeArray;
using testing::ScratchFolder;
constexpr auto f32 = MLMultiArrayDataType::float32;

// y = 2 x, and a state that counts the predictions run.
GraphBuilder countingModel() {
    GraphBuilder graph;
    graph.addState("count", f32, {1});
    const auto x = graph.addInput("x", f32, {1, 2});
    // Each prediction that runs adds 1 to "count", so a changed count shows the prediction ran.
    graph.writeState("count", graph.add(graph.readState("count"), graph.scalar(1)));
    graph.addOutput("y", graph.mul(x, graph.scalar(2)));
    return graph;
}

float countOf(MLState& state) {
    float count = 0;
    // The state's array is only reachable inside the callback, so the value is copied out there.
    state.withMultiArray("count", [&](MLMultiArray& array) { count = elements(array)[0]; });
    return count;
}

// With x = {1, 5}, y is {2, 10}.
std::shared_ptr<MLFeatureProvider> input() { return features({{"x", makeArray({1, 2}, {1, 5})}}); }

class MLPredictionFaultTest : public ::testing::Test {
protected:
    std::shared_ptr<MLModel> load(const std::string& bundle) {
        return MLModel::load(countingModel().writeCompiled(folder / bundle));
    }
    ScratchFolder folder;
};

TEST_F(MLPredictionFaultTest, TheChosenPredictionFailsUntouchedAndTheNextSucceeds) {
    struct Case {
        std::int64_t skip;
        int failing;  // the index of the prediction that fails
    };
    // Skip 0 fails the first call and skip 2 fails the third; running failing + 2 calls also
    // checks the call after the failure.
    for (const auto& [skip, failing] : {Case{0, 0}, Case{2, 2}}) {
        SCOPED_TRACE(skip);
        const auto model = load("Scale.mlmodelc");
        const auto state = model->makeState();
        MLPredictionFault fault("Scale.mlmodelc", skip);
        for (int call = 0; call < failing + 2; ++call) {
            // The -7 backing is a sentinel: it stays -7 only if the failed prediction never wrote
            // its output.
            auto backing = makeArray({1, 2}, {-7, -7});
            MLPredictionOptions options;
            options.setOutputBackings({{"y", backing}});
            const float before = countOf(*state);
            if (call == failing) {
                try {
                    (void)model->prediction(*input(), *state, options);
                    ADD_FAILURE() << "prediction " << call << " ran";
                } catch (const MLModelError& error) {
                    // The fault reports a generic error whose message names the bundle.
                    EXPECT_EQ(error.code(), MLModelError::Code::generic);
                    EXPECT_NE(std::string(error.what()).find("Scale.mlmodelc"), std::string::npos) << error.what();
                }
                EXPECT_EQ(countOf(*state), before);
                EXPECT_EQ(elements(*backing), (std::vector<float>{-7, -7}));
                EXPECT_TRUE(fault.fired());
            } else {
                EXPECT_EQ(elements(*arrayOf(*model->prediction(*input(), *state, options), "y")),
                          (std::vector<float>{2, 10}));
                EXPECT_EQ(countOf(*state), before + 1);
                // fired() turns true only once the chosen prediction has failed, and it stays true
                // afterward.
                EXPECT_EQ(fault.fired(), call > failing);
            }
        }
    }
}

TEST_F(MLPredictionFaultTest, CountsBatchEntriesAndMatchesOnlyItsBundle) {
    // A stateless model, so that batches can run.
    GraphBuilder graph;
    graph.addOutput("y", graph.mul(graph.addInput("x", f32, {1, 2}), graph.scalar(2)));
    const auto batched = MLModel::load(graph.writeCompiled(folder / "Batch.mlmodelc"));
    // A model made in memory has no bundle name, so the fault never matches it.
    const auto inMemory = graph.makeModel();
    const auto other = load("Other.mlmodelc");
    const MLArrayBatchProvider batch({input(), input(), input()});

    MLPredictionFault fault("Batch.mlmodelc", 1);
    EXPECT_EQ(elements(*arrayOf(*inMemory->prediction(*input()), "y")), (std::vector<float>{2, 10}));
    EXPECT_NO_THROW((void)other->prediction(*input(), *other->makeState()));
    EXPECT_FALSE(fault.fired());
    // Batch entries count one by one, so skip 1 fails the second entry and the whole batch throws.
    EXPECT_THROW((void)batched->predictions(batch), MLModelError);  // its second entry
    // The fault acts only once, so a second run of the batch completes all three entries.
    EXPECT_EQ(batched->predictions(batch)->count(), 3);
}

TEST_F(MLPredictionFaultTest, OverlappingFaultsKeepTheirOwnTurns) {
    const auto one = load("One.mlmodelc");
    const auto two = load("Two.mlmodelc");
    const auto state = one->makeState();
    const auto twoState = two->makeState();
    // Both faults count the same predictions: the first fails prediction 0, which the second
    // counts as its skip, so the second fails prediction 1.
    MLPredictionFault first("One.mlmodelc", 0);
    MLPredictionFault second("One.mlmodelc", 1);
    {
        MLPredictionFault forTwo("Two.mlmodelc", 0);
        EXPECT_THROW((void)one->prediction(*input(), *state), MLModelError);
        EXPECT_TRUE(first.fired());
        EXPECT_FALSE(second.fired());
        EXPECT_THROW((void)one->prediction(*input(), *state), MLModelError);
        EXPECT_TRUE(second.fired());
        EXPECT_NO_THROW((void)one->prediction(*input(), *state));
    }
    // Gone with its scope before its turn was used.
    EXPECT_NO_THROW((void)two->prediction(*input(), *twoState));

    // An empty bundle name or a negative skip is rejected at construction.
    EXPECT_THROW(MLPredictionFault("", 0), std::invalid_argument);
    EXPECT_THROW(MLPredictionFault("One.mlmodelc", -1), std::invalid_argument);
}

TEST_F(MLPredictionFaultTest, AHoldStopsTheChosenPredictionUntouchedUntilReleased) {
    const auto model = load("Held.mlmodelc");
    const auto other = load("Other.mlmodelc");
    const auto state = model->makeState();
    for (const bool byRelease : {true, false}) {
        SCOPED_TRACE(byRelease ? "released" : "destroyed");
        // The hold lets one prediction of Held.mlmodelc pass and blocks the second until it is
        // released or destroyed.
        auto hold = std::make_unique<MLPredictionHold>("Held.mlmodelc", 1);
        const float before = countOf(*state);
        auto backing = makeArray({1, 2}, {-7, -7});
        std::thread calls([&] {
            (void)model->prediction(*input(), *state);
            MLPredictionOptions options;
            options.setOutputBackings({{"y", backing}});
            (void)model->prediction(*input(), *state, options);  // held
            (void)model->prediction(*input(), *state);
        });
        // waitUntilHeld returns true once the chosen prediction is blocked, so the checks below
        // see the worker stopped.
        ASSERT_TRUE(hold->waitUntilHeld());
        // Held before it locked the state or wrote its backing; other
        // models run meanwhile.
        EXPECT_EQ(countOf(*state), before + 1);
        EXPECT_EQ(elements(*backing), (std::vector<float>{-7, -7}));
        EXPECT_NO_THROW((void)other->prediction(*input(), *other->makeState()));
        if (byRelease)
            hold->release();
        else
            hold.reset();
        calls.join();
        // Once unblocked, the held prediction and the one after it both run, for three increments
        // in total.
        EXPECT_EQ(countOf(*state), before + 3);
        EXPECT_EQ(elements(*backing), (std::vector<float>{2, 10}));
    }

    // A hold whose turn never comes; one released early lets its turn pass.
    const MLPredictionHold never("Held.mlmodelc", 5);
    // Turn 5 never comes here, so the wait times out and returns false.
    EXPECT_FALSE(never.waitUntilHeld(std::chrono::milliseconds(10)));
    MLPredictionHold early("Held.mlmodelc", 0);
    // Releasing before the turn comes lets that prediction pass without blocking; waitUntilHeld
    // still returns true, because the turn was reached.
    early.release();
    EXPECT_NO_THROW((void)model->prediction(*input(), *state));
    EXPECT_TRUE(early.waitUntilHeld(std::chrono::milliseconds(0)));
    EXPECT_THROW(MLPredictionHold("", 0), std::invalid_argument);
    EXPECT_THROW(MLPredictionHold("Held.mlmodelc", -1), std::invalid_argument);
}

TEST_F(MLPredictionFaultTest, TalliesCountEachBundlesPredictionsWhileTheyLive) {
    GraphBuilder graph;
    graph.addOutput("y", graph.mul(graph.addInput("x", f32, {1, 2}), graph.scalar(2)));
    const auto batched = MLModel::load(graph.writeCompiled(folder / "Batch.mlmodelc"));
    const auto inMemory = graph.makeModel();
    const auto one = load("One.mlmodelc");
    const auto state = one->makeState();

    (void)one->prediction(*input(), *state);  // before any tally: not counted
    MLPredictionTally outer;
    {
        // Nested tallies each count, per bundle, only the predictions made while they exist.
        MLPredictionTally inner;
        (void)batched->predictions(MLArrayBatchProvider({input(), input(), input()}));
        (void)inMemory->prediction(*input());
        MLPredictionFault fault("One.mlmodelc", 0);
        EXPECT_THROW((void)one->prediction(*input(), *state), MLModelError);
        // The batch counts three entries, the in-memory model is not counted, and the faulted
        // prediction of One is counted even though it failed.
        EXPECT_EQ(inner.counts(),
                  (std::map<std::string, std::int64_t, std::less<>>{{"Batch.mlmodelc", 3}, {"One.mlmodelc", 1}}));
    }
    (void)one->prediction(*input(), *state);
    // The outer tally saw the failed prediction and the one after the inner scope, so One counts
    // 2.
    EXPECT_EQ(outer.count("One.mlmodelc"), 2);
    EXPECT_EQ(outer.count("Batch.mlmodelc"), 3);
    EXPECT_EQ(outer.count("Other.mlmodelc"), 0);
    // The total is 2 + 3 = 5, and clear() resets it to 0.
    EXPECT_EQ(outer.total(), 5);
    outer.clear();
    EXPECT_EQ(outer.total(), 0);
}

}  // namespace
}  // namespace platform::ml
