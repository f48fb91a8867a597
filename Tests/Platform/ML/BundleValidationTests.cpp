/*
 * Checks that a model bundle is validated as a whole before it can run. validBundle builds a small
 * graph with an input, two constants, a state and one output. filesOf encodes it into description
 * JSON, graph JSON and weight bytes, and load decodes those three parts and builds a model from
 * them. The mutation test applies one change per case to a fresh copy and requires MLModelError
 * with code io. Other tests damage compiled files on disk, or make GraphBuilder mistakes that must
 * throw while the graph is being written.
 */
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/Runtime/BundleDescription.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace platform::ml {
namespace {

using nlohmann::json;
using testing::ScratchFolder;

// A small valid bundle: y = relu(x W^T + b), with a state it reads.
runtime::BundleDescription validBundle() {
    GraphBuilder graph;
    graph.addState("memory", MLMultiArrayDataType::float32, {1, 2});
    const auto x = graph.addInput("x", MLMultiArrayDataType::float32, {1, 3});
    const auto weight = graph.addConstant("weight", {2, 3}, {1, 2, 3, 4, 5, 6});
    const auto bias = graph.addConstant("bias", {2}, {0.5f, -0.5f});
    // Adding the state read puts a read_state op into the graph, which several mutations below
    // edit.
    graph.addOutput("y", graph.add(graph.relu(graph.linear(x, weight, bias)), graph.readState("memory")));
    return graph.bundleDescription();
}

// The three parts of a bundle are held as separate values, so a mutation can damage one while the
// others stay intact.
struct Files {
    json description;
    json graph;
    std::vector<std::byte> weights;
};

Files filesOf(const runtime::BundleDescription& desc) {
    // The graph is encoded with runtime::weightReference as its weights location, and the weight
    // bytes are copied from the description.
    return {json::parse(runtime::encodeDescription(desc)),
            json::parse(runtime::encodeGraph(desc, runtime::weightReference)), desc.weights};
}

// Both decoding and model construction run. The test does not tell which step refused a bundle,
// only that one of them did.
void load(const Files& files) {
    const auto desc = runtime::decodeBundle(files.description.dump(), files.graph.dump(), files.weights);
    MLModel::fromBundle(desc);
}

TEST(BundleValidation, TheUntouchedBundleLoads) { EXPECT_NO_THROW(load(filesOf(validBundle()))); }

TEST(BundleValidation, MalformedBundlesFailWithAnIoErrorAndNeverRun) {
    struct Mutation {
        std::string name;
        std::function<void(Files&)> apply;
    };
    // Positional access to the ops of the first function relies on the builder's op order.
    auto op = [](Files& files, std::size_t index) -> json& { return files.graph["functions"][0]["ops"][index]; };
    // Finds the first op with the given name. A missing name throws std::logic_error, which is not
    // MLModelError, so it escapes the catch below and fails the test.
    auto opNamed = [](Files& files, const std::string& name) -> json& {
        for (json& entry : files.graph["functions"][0]["ops"]) {
            if (entry["op"] == name) return entry;
        }
        throw std::logic_error("no op " + name);
    };
    // Each mutation damages one thing. Offsets are moved past the weight bytes, into the header,
    // one byte off their alignment, or close enough to the 64-bit maximum that adding the size
    // overflows. Other cases use a weights location that climbs out of the model folder, overwrite
    // the weight file's first byte, or empty the weights entirely.
    const std::vector<Mutation> mutations{
        {"description is not JSON", [](Files& f) { f.description = "not json"; }},
        {"unknown description format", [](Files& f) { f.description["format"] = "other"; }},
        {"future format version", [](Files& f) { f.graph["formatVersion"] = 2; }},
        {"no functions", [](Files& f) { f.description["functions"] = json::array(); }},
        {"default function missing", [](Files& f) { f.description["defaultFunction"] = "other"; }},
        {"negative input dimension",
         [](Files& f) {
             // A negative dimension in the input's shape.
             f.description["functions"][0]["inputs"][0]["shape"] = {1, -3};
         }},
        {"input too large to hold",
         [](Files& f) {
             // Three factors of 2^40 make 2^120 elements, far more than 64 bits can count.
             f.description["functions"][0]["inputs"][0]["shape"] = {1LL << 40, 1LL << 40, 1LL << 40};
         }},
        {"state too large to hold",
         [](Files& f) {
             // The state's two factors of 2^40 give 2^80 elements.
             f.description["states"][0]["shape"] = {1LL << 40, 1LL << 40};
         }},
        {"too many dimensions",
         [](Files& f) { f.description["functions"][0]["inputs"][0]["shape"] = std::vector<int>(9, 1); }},
        {"default shape outside its constraint",
         [](Files& f) {
             // The only listed shape, {2, 3}, excludes the default shape {1, 3}.
             f.description["functions"][0]["inputs"][0]["shapeConstraint"] = {{"type", "enumerated"},
                                                                              {"shapes", {{2, 3}}}};
         }},
        {"range that ends before it starts",
         [](Files& f) {
             // The second range runs from 4 down to 3.
             f.description["functions"][0]["inputs"][0]["shapeConstraint"] = {{"type", "range"},
                                                                              {"ranges", {{1, 1}, {4, 3}}}};
         }},
        {"unknown data type", [](Files& f) { f.description["functions"][0]["inputs"][0]["dataType"] = "bfloat16"; }},
        {"state of float64", [](Files& f) { f.description["states"][0]["dataType"] = "float64"; }},
        {"constant past the end of the file", [](Files& f) { f.graph["constants"][0]["offset"] = 1u << 20; }},
        {"constant offset that overflows",
         [](Files& f) { f.graph["constants"][0]["offset"] = std::numeric_limits<std::uint64_t>::max() - 8; }},
        {"constant inside the header", [](Files& f) { f.graph["constants"][0]["offset"] = 0; }},
        {"misaligned constant",
         [](Files& f) { f.graph["constants"][0]["offset"] = f.graph["constants"][0]["offset"].get<int>() + 1; }},
        {"byte count that does not match the shape", [](Files& f) { f.graph["constants"][0]["byteCount"] = 20; }},
        {"shape that does not match the byte count",
         [](Files& f) {
             // 4096 x 4096 is about 16.7 million elements, which no longer matches the constant's
             // byte count.
             f.graph["constants"][0]["shape"] = {4096, 4096};
         }},
        {"weights named elsewhere", [](Files& f) { f.graph["weights"] = "@model_path/../../etc/passwd"; }},
        {"weight file without its header", [](Files& f) { f.weights[0] = std::byte{'X'}; }},
        {"weight file missing", [](Files& f) { f.weights.clear(); }},
        {"unknown op", [&](Files& f) { op(f, 0)["op"] = "conv_transpose"; }},
        {"op reading an undefined value", [&](Files& f) { opNamed(f, "linear")["inputs"][0] = "nowhere"; }},
        {"op with too many inputs", [&](Files& f) { opNamed(f, "relu")["inputs"].push_back("x"); }},
        {"value defined twice", [&](Files& f) { op(f, 1)["outputs"][0] = op(f, 0)["outputs"][0]; }},
        {"value named like a constant", [&](Files& f) { op(f, 1)["outputs"][0] = "weight"; }},
        {"state that is not declared", [&](Files& f) { opNamed(f, "read_state")["attributes"]["name"] = "other"; }},
        {"attribute of the wrong kind", [&](Files& f) { opNamed(f, "read_state")["attributes"]["name"] = 3; }},
        {"output bound to nothing", [](Files& f) { f.graph["functions"][0]["outputs"][0]["value"] = "nowhere"; }},
        {"output not bound", [](Files& f) { f.graph["functions"][0]["outputs"] = json::array(); }},
        {"output declared int32 but computed float",
         [](Files& f) { f.description["functions"][0]["outputs"][0]["dataType"] = "int32"; }},
        {"output declared with another shape",
         [](Files& f) {
             // The output is computed as [1, 2]; {2, 1} has the same two elements but a different
             // shape, and it is still refused.
             f.description["functions"][0]["outputs"][0]["shape"] = {2, 1};
         }},
        {"ops that do not fit together",
         [](Files& f) {
             // The new constant shape makes the ops' shapes disagree.
             f.graph["constants"][0]["shape"] = {3, 2};
         }},
        {"graph of an undescribed function", [](Files& f) { f.graph["functions"][0]["name"] = "other"; }},
        {"huge inline constant",
         [](Files& f) {
             // An inline const of 65536 x 65536 = 2^32 elements with a single value, placed before
             // every other op.
             f.graph["functions"][0]["ops"].insert(f.graph["functions"][0]["ops"].begin(),
                                                   json{{"op", "const"},
                                                        {"inputs", json::array()},
                                                        {"outputs", {"big"}},
                                                        {"attributes", {{"shape", {65536, 65536}}, {"value", {1.0}}}}});
         }},
        {"shapes whose product overflows",
         [&](Files& f) {
             // Replaces the linear op in place and keeps its outputs, so later ops still find
             // their input. Only the reshape target differs, and its first three factors multiply
             // to 2^120.
             json& linear = opNamed(f, "linear");
             linear = json{{"op", "reshape"},
                           {"inputs", {"x"}},
                           {"outputs", linear["outputs"]},
                           {"attributes", {{"shape", {1LL << 40, 1LL << 40, 1LL << 40, 0}}}}};
         }},
    };
    // The bundle is encoded once, and each mutation edits its own copy, so cases do not leak into
    // each other.
    const Files original = filesOf(validBundle());
    for (const Mutation& mutation : mutations) {
        SCOPED_TRACE(mutation.name);
        Files files = original;
        mutation.apply(files);
        // Only MLModelError is caught: an accepted bundle or any other exception fails the case.
        try {
            load(files);
            ADD_FAILURE() << "the bundle was accepted";
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.code(), MLModelError::Code::io) << error.what();
        }
    }
}

// Damages a compiled model on disk step by step, and each step leaves the folder in a worse state
// than the one before.
TEST(BundleValidation, MissingOrDamagedFilesOnDiskAreReported) {
    ScratchFolder folder;
    GraphBuilder graph;
    const auto x = graph.addInput("x", MLMultiArrayDataType::float32, {2});
    graph.addOutput("y", graph.mul(x, graph.addConstant("scale", {2}, {2, 3})));
    const auto url = graph.writeCompiled(folder / "Scale.mlmodelc");
    EXPECT_NO_THROW(MLModel::load(url));

    // Truncated to 70 bytes, the weight file no longer holds everything the graph reads.
    std::filesystem::resize_file(url / "weights/weight.bin", 70);
    EXPECT_THROW(MLModel::load(url), MLModelError);
    std::filesystem::remove(url / "weights/weight.bin");
    EXPECT_THROW(MLModel::load(url), MLModelError);
    // With the weights already gone, removing the graph file must still be reported as
    // MLModelError.
    std::filesystem::remove(url / "model.mil");
    EXPECT_THROW(MLModel::load(url), MLModelError);
    // A missing compiled folder and a missing package both surface as MLModelError rather than
    // some other exception.
    EXPECT_THROW(MLModel::load(folder / "Absent.mlmodelc"), MLModelError);
    EXPECT_THROW(MLModel::compileModel(folder / "Absent.mlpackage"), MLModelError);
}

// The builder rejects mistakes as each call is made, throwing ModelBuilderError. The cases are a
// repeated input name, three values for a 2 x 2 constant, an undeclared state, a tensor used after
// beginFunction moved to another function, and a default-constructed GraphTensor.
TEST(GraphBuilder, CatchesMistakesWhileTheGraphIsWritten) {
    GraphBuilder graph;
    const auto x = graph.addInput("x", MLMultiArrayDataType::float32, {2});
    EXPECT_THROW(graph.addInput("x", MLMultiArrayDataType::float32, {2}), ModelBuilderError);
    EXPECT_THROW(graph.addConstant("w", {2, 2}, {1, 2, 3}), ModelBuilderError);
    EXPECT_THROW(graph.readState("missing"), ModelBuilderError);
    graph.beginFunction("other");
    EXPECT_THROW(graph.relu(x), ModelBuilderError);
    EXPECT_THROW(graph.relu(GraphTensor()), ModelBuilderError);
    // A graph the runtime refuses cannot be written either.
    graph.beginFunction("main");
    // A [2] input times a [3, 3] literal does not fit. The builder accepts the call, and the
    // refusal arrives as MLModelError once bundleDescription runs validation.
    graph.addOutput("y", graph.matmul(x, graph.literal({3, 3}, {1})));
    EXPECT_THROW(graph.bundleDescription(), MLModelError);
}

}  // namespace
}  // namespace platform::ml
