/*
 * Loads a named model from a folder that holds a compiled bundle, a package or both, with the
 * function chosen by the configuration. It also checks that loading leaves no compiler folder
 * behind in TMPDIR, whether the load succeeds or fails. The fixture points TMPDIR at an empty
 * scratch directory, so any leftover is easy to see. `loadRemovingCompiled` deletes a bundle's
 * folder only when that folder matches the compiler's naming pattern directly under TMPDIR. Any
 * other path is refused.
 */
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::GraphBuilder;
using platform::ml::MLModel;
using platform::ml::MLModelConfiguration;
using platform::ml::MLModelError;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::arrayOf;
using platform::ml::testing::elements;
using platform::ml::testing::features;
using platform::ml::testing::makeArray;
using platform::ml::testing::ScratchFolder;
using testing::ScopedEnvironment;

// Two functions, so that a test sees which one the configuration chose.
GraphBuilder scalingModel() {
    // Each function multiplies `x` by its factor, so the input {1, 5} gives {2, 10} from "double"
    // and {3, 15} from "triple".
    GraphBuilder graph;
    for (const auto& [name, factor] : {std::pair{"double", 2.0f}, std::pair{"triple", 3.0f}}) {
        graph.beginFunction(name);
        const auto x = graph.addInput("x", MLMultiArrayDataType::float32, {1, 2});
        graph.addOutput("y", graph.mul(x, graph.scalar(factor)));
    }
    return graph;
}

MLModelConfiguration functionNamed(const std::string& name) {
    MLModelConfiguration configuration;
    configuration.setFunctionName(name);
    return configuration;
}

std::vector<float> run(const MLModel& model) {
    return elements(*arrayOf(*model.prediction(*features({{"x", makeArray({1, 2}, {1, 5})}})), "y"));
}

// Every case runs with its own temporary directory, which must be empty again
// afterwards: no compiler folder outlives a load, loaded or failed.
class CompiledModelLoading : public ::testing::Test {
protected:
    CompiledModelLoading() { fs::create_directories(temporary); }

    ScratchFolder scratch;
    // Members are initialized in declaration order, so `scratch` must come before the paths built
    // from it. The constructor body runs after TMPDIR is set.
    fs::path temporary = scratch / "tmp";
    fs::path models = scratch / "models";
    ScopedEnvironment tmpdir{"TMPDIR", temporary.string()};
};

TEST_F(CompiledModelLoading, LoadsBundleOrCompiledPackageAndLeavesNoCompilerFolder) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> write;
        std::string function;
        std::optional<std::vector<float>> output;  // none: nullptr
        // Leaving both `output` and `error` empty means the load must return nullptr without
        // throwing.
        std::optional<MLModelError::Code> error;
    };
    const auto writeBundle = [](const fs::path& folder) { scalingModel().writeCompiled(folder / "Scale.mlmodelc"); };
    const auto writePackage = [](const fs::path& folder) { scalingModel().writePackage(folder / "Scale.mlpackage"); };
    // In "both", the package folder holds only junk, so a successful load shows the bundle was
    // used. Asking for a function the model lacks, or reading a broken manifest, fails with the io
    // code.
    const std::vector<Case> cases{
        {"compiled only", writeBundle, "triple", std::vector<float>{3, 15}, std::nullopt},
        {"package only", writePackage, "triple", std::vector<float>{3, 15}, std::nullopt},
        {"package only, other function", writePackage, "double", std::vector<float>{2, 10}, std::nullopt},
        {"both: the bundle wins",
         [&](const fs::path& folder) {
             writeBundle(folder);
             testing::writeFile(folder / "Scale.mlpackage" / "junk", "not a package");
         },
         "double", std::vector<float>{2, 10}, std::nullopt},
        {"package, function it lacks", writePackage, "quadruple", std::nullopt, MLModelError::Code::io},
        {"broken package",
         [](const fs::path& folder) { testing::writeFile(folder / "Scale.mlpackage" / "Manifest.json", "{"); },
         "double", std::nullopt, MLModelError::Code::io},
        {"neither", [](const fs::path&) {}, "double", std::nullopt, std::nullopt},
    };
    for (const auto& [what, write, function, output, error] : cases) {
        SCOPED_TRACE(what);
        const fs::path folder = models / what;
        fs::create_directories(folder);
        write(folder);
        // Recorded before the load, so the test can check afterwards that loading neither created
        // a bundle next to a package nor deleted an existing one.
        const bool hadBundle = fs::exists(folder / "Scale.mlmodelc");
        try {
            const auto model = loadBundleOrPackage(folder, "Scale", functionNamed(function));
            // If the load returns normally when an error was expected, that is a failure.
            EXPECT_FALSE(error) << "no error";
            if (output) {
                ASSERT_NE(model, nullptr);
                EXPECT_EQ(model->modelDescription().functionName, function);
                EXPECT_EQ(run(*model), *output);
            } else {
                EXPECT_EQ(model, nullptr);
            }
        } catch (const MLModelError& thrown) {
            ASSERT_TRUE(error) << thrown.what();
            EXPECT_EQ(thrown.code(), *error) << thrown.what();
        }
        // This holds after every case, including the ones that threw: no compiler folder remains
        // in TMPDIR.
        EXPECT_TRUE(fs::is_empty(temporary));
        EXPECT_EQ(fs::exists(folder / "Scale.mlmodelc"), hadBundle);
    }
}

TEST_F(CompiledModelLoading, RemovesOnlyTheCompilersOwnFolder) {
    // A bundle where the compiler puts one loads, and its folder goes.
    const fs::path own = temporary / "korvane-mlcompile-test";
    scalingModel().writeCompiled(own / "Scale.mlmodelc");
    EXPECT_EQ(run(*loadRemovingCompiled(own / "Scale.mlmodelc", functionNamed("triple"))), (std::vector<float>{3, 15}));
    EXPECT_FALSE(fs::exists(own));
    // A failed load removes it too.
    scalingModel().writeCompiled(own / "Scale.mlmodelc");
    EXPECT_THROW(loadRemovingCompiled(own / "Scale.mlmodelc", functionNamed("quadruple")), MLModelError);
    EXPECT_FALSE(fs::exists(own));

    // Anything else is refused and left as it was.
    const std::vector<fs::path> refused{
        models / "Scale.mlmodelc",
        scratch / "korvane-mlcompile-elsewhere" / "Scale.mlmodelc",
        temporary / "korvane-mlcompile-deeper" / "inner" / "Scale.mlmodelc",
        temporary / "korvane-mlcompile-up" / ".." / "Scale.mlmodelc",
        temporary / "caller" / "Scale.mlmodelc",
    };
    for (const auto& bundle : refused) {
        fs::create_directories(bundle.parent_path());
        scalingModel().writeCompiled(bundle);
        EXPECT_THROW(loadRemovingCompiled(bundle, {}), std::invalid_argument) << bundle;
        EXPECT_TRUE(fs::exists(bundle)) << bundle;
    }
    // A relative path is refused as well.
    EXPECT_THROW(loadRemovingCompiled("korvane-mlcompile-relative/Scale.mlmodelc", {}), std::invalid_argument);
}

}  // namespace
}  // namespace sonvex
