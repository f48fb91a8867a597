// Model sets written by the kit and served through the real hub: a folder
// written over an old one replaces it whole, and a served folder downloads
// into an empty models root, then loads offline without a request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "SonvexAudio/Core/ML/CompiledModelLoading.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/HubNetwork/ServedRegistry.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/ToneSpeech/ToneSpeechFixtures.hpp"
#include "Tools/ToneSpeech/ModelSetWriter.hpp"
#include "Tools/ToneSpeech/ToneEvidenceBundle.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;
using namespace korvane::tone;
using platform::ml::MLComputeUnits;
using platform::ml::testing::ScratchFolder;
using sonvex::Repo;
using sonvex::testing::readFile;

// Each call returns a new builder that holds the bundle's graph, so every write gets its own
// graph.
platform::ml::GraphBuilder toneEvidenceGraph() {
    platform::ml::GraphBuilder graph;
    ToneEvidenceBundle::build(graph);
    return graph;
}

TEST(ModelSetWriterTest, WritesFilesAndMarkerAndReplacesAnOldSetWhole) {
    ScratchFolder scratch;
    const auto root = scratch / "Models";
    // This is the folder the hub reads for the repository under `root`. Commit must place the set
    // exactly here.
    const auto folder = sonvex::ModelHub::modelFolder(Repo::parakeetCtc110m, root);
    {
        // Files go to a staging folder first, so the final folder is still absent before `commit`.
        ModelSetWriter set(root, Repo::parakeetCtc110m);
        set.writeBundle(ToneEvidenceBundle::fileName, toneEvidenceGraph());
        // The block element, embedded quotes and a backslash test JSON escaping. Parsing both
        // sides compares values, not formatting.
        set.writeVocabularyArray("vocab.json", {"a", "\u2581b", "say \"hi\"\\"});
        // Integer keys come out as JSON string keys, "10" and "2".
        set.writeVocabularyObject("tokens.json", {{10, "x"}, {2, "\u2581y"}});
        // A nested relative path creates its subfolder inside the set.
        set.writeText("config/settings.json", "{\"blank\": 3}\n");
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(set.commit(), folder);
        EXPECT_FALSE(fs::exists(set.staging()));
    }
    EXPECT_FALSE(fs::exists(folder / ".sonvexaudio-revision"));  // it follows "main"
    EXPECT_EQ(nlohmann::json::parse(readFile(folder / "vocab.json")),
              nlohmann::json::parse(R"(["a", "\u2581b", "say \"hi\"\\"])"));
    EXPECT_EQ(nlohmann::json::parse(readFile(folder / "tokens.json")),
              nlohmann::json::parse(R"({"10": "x", "2": "\u2581y"})"));
    EXPECT_EQ(readFile(folder / "config" / "settings.json"), "{\"blank\": 3}\n");
    // Loading the committed bundle and hearing slots 8 then 1 shows the bundle was written intact,
    // not just named.
    EXPECT_EQ(runEvidenceModel(*platform::ml::MLModel::load(folder / ToneEvidenceBundle::fileName),
                               ToneSynthesiser::speakSlots({8, 1}).samples)
                  .collapsed(),
              (std::vector<int>{8, 1}));

    // This stray file stands for old content that the next commit must remove.
    sonvex::testing::writeFile(folder / "stray.bin", "old");
    {
        // Until it commits, a new set leaves the old one as it was; a writer
        // dropped without committing leaves nothing behind.
        ModelSetWriter abandoned(root, Repo::parakeetCtc110m);
        abandoned.writeText("vocab.json", "[]");
        EXPECT_TRUE(fs::exists(folder / ToneEvidenceBundle::fileName));
        EXPECT_TRUE(fs::exists(abandoned.staging()));
    }
    // The staging folder is a sibling ending in ".building", and it is gone once the uncommitted
    // writer is destroyed.
    EXPECT_FALSE(fs::exists(folder.string() + ".building"));
    EXPECT_EQ(readFile(folder / "stray.bin"), "old");
    {
        // Committing swaps in a whole new folder. The stray file and the old bundle vanish, and
        // only the new vocabulary remains, written with a trailing newline.
        ModelSetWriter replacement(root, Repo::parakeetCtc110m);
        replacement.writeVocabularyArray("vocab.json", {"z"});
        replacement.commit();
    }
    EXPECT_FALSE(fs::exists(folder / "stray.bin"));
    EXPECT_FALSE(fs::exists(folder / ToneEvidenceBundle::fileName));
    EXPECT_EQ(readFile(folder / "vocab.json"), "[\"z\"]\n");
    // No ".replaced" sibling is left after the swap.
    EXPECT_FALSE(fs::exists(folder.string() + ".replaced"));

    {
        // A pinned repository's set carries its revision.
        ModelSetWriter pinned(root, Repo::pelnar25);
        pinned.writeText("vocab.json", "[]");
        const auto marked = pinned.commit();
        // The marker holds the repository's revision followed by a newline. That revision is 40
        // characters long.
        EXPECT_EQ(readFile(marked / ".sonvexaudio-revision"), sonvex::revision(Repo::pelnar25) + "\n");
        EXPECT_EQ(sonvex::revision(Repo::pelnar25).size(), 40u);
    }

    // Paths that climb out with ".." or are absolute are refused for text and packages alike. A
    // package may not take a compiled bundle's ".mlmodelc" name.
    ModelSetWriter set(root, Repo::parakeetCtc110m);
    EXPECT_THROW(set.writeText("../outside.json", "{}"), ToneSpeechError);
    EXPECT_THROW(set.writeText("/tmp/outside.json", "{}"), ToneSpeechError);
    EXPECT_THROW(set.writePackage("../Outside.mlpackage", toneEvidenceGraph()), ToneSpeechError);
    EXPECT_THROW(set.writePackage("/tmp/Outside.mlpackage", toneEvidenceGraph()), ToneSpeechError);
    EXPECT_THROW(set.writePackage("ToneEvidence.mlmodelc", toneEvidenceGraph()), ToneSpeechError);
}

// A set that ships only the source package loads through the compiling
// loader, and neither the set nor the temporary directory keeps a compiled copy.
TEST(ModelSetWriterTest, PackageOnlySetLoadsByCompiling) {
    ScratchFolder scratch;
    const auto temporary = scratch / "tmp";
    fs::create_directories(temporary);
    // Pointing TMPDIR at a scratch folder lets the test check afterwards that compiling left
    // nothing in the temporary directory.
    const sonvex::testing::ScopedEnvironment tmpdir("TMPDIR", temporary.string());
    ModelSetWriter set(scratch / "Models", Repo::parakeetCtc110m);
    // Only the source package is written, so the set has no compiled bundle.
    set.writePackage("ToneEvidence.mlpackage", toneEvidenceGraph());
    const auto folder = set.commit();

    // The base name "ToneEvidence" is given without an extension. With no compiled bundle present,
    // the loader compiles the package.
    const auto model = sonvex::loadBundleOrPackage(folder, "ToneEvidence", {});
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(runEvidenceModel(*model, ToneSynthesiser::speakSlots({3, 5}).samples).collapsed(),
              (std::vector<int>{3, 5}));
    EXPECT_FALSE(fs::exists(folder / ToneEvidenceBundle::fileName));
    EXPECT_TRUE(fs::is_empty(temporary));
}

// A repository plain, pinned to a revision, and inside a sub-folder.
class ServedToneSetTest : public ::testing::TestWithParam<Repo> {
protected:
    ScratchFolder scratch;
    sonvex::testing::LogCapture log;
    // Offline mode is off, so the first load may reach the served registry.
    sonvex::testing::ScopedOfflineMode online{false};
};

TEST_P(ServedToneSetTest, DownloadsIntoAnEmptyRootThenLoadsOfflineWithoutARequest) {
    const Repo repo = GetParam();
    // The family's required files as fillers, and the self-test bundle.
    const auto built =
        sonvex::testing::makeModelFolder(scratch / "built", repo, std::nullopt, {ToneEvidenceBundle::fileName});
    // The folder helper writes a filler under the bundle's name. Replacing it with the built
    // bundle makes the load run a real model.
    fs::remove_all(built / ToneEvidenceBundle::fileName);
    fs::copy(builtToneEvidenceBundle(), built / ToneEvidenceBundle::fileName, fs::copy_options::recursive);

    sonvex::testing::ServedRegistry registry;
    registry.serveFolder(repo, built);
    const auto root = scratch / "Models";
    const auto spoken = ToneSynthesiser::speakSlots({12, 4, 4, 29});
    // Every load goes through the hub into `root` on the CPU and returns the collapsed slots
    // heard.
    const auto load = [&] {
        const auto models =
            sonvex::ModelHub::loadModels(repo, {ToneEvidenceBundle::fileName}, root, MLComputeUnits::cpuOnly);
        return runEvidenceModel(*models.at(ToneEvidenceBundle::fileName), spoken.samples).collapsed();
    };

    // The root starts empty, so this first load must download, which the request count confirms.
    EXPECT_EQ(load(), (std::vector<int>{12, 4, 4, 29}));
    EXPECT_GT(registry.fileRequests(), 0u);
    const auto folder = sonvex::ModelHub::modelFolder(repo, root);
    EXPECT_EQ(readFile(folder / ToneEvidenceBundle::fileName / "model.mil"),
              readFile(builtToneEvidenceBundle() / "model.mil"));
    // Only repositories pinned to a revision other than "main" get a marker file.
    const std::string revision = sonvex::ModelHub::expectedRevision(repo);
    if (revision != "main") {
        EXPECT_EQ(readFile(folder / ".sonvexaudio-revision"), revision + "\n");
    }

    const auto requests = registry.server().requests().size();
    // From here on the hub may not go online. The second load must come from disk, leaving the
    // server's request count unchanged.
    sonvex::testing::ScopedOfflineMode offline{true};
    EXPECT_EQ(load(), (std::vector<int>{12, 4, 4, 29}));
    EXPECT_EQ(registry.server().requests().size(), requests);
}

INSTANTIATE_TEST_SUITE_P(Repositories, ServedToneSetTest,
                         ::testing::Values(Repo::parakeetCtc110m, Repo::pelnar25, Repo::dusmer3));

}  // namespace
}  // namespace korvane::test
