// Loading a Tamsel manager from a local URL: the URL and extension checks,
// compiled bundles, packages compiled where they lie, and packages made of
// symbolic links, staged in a temporary copy with the links resolved and
// refused when the links lead somewhere a copy must not follow.
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "SonvexAudio/OtherRecognition/TamselManager.hpp"
#include "SonvexAudio/OtherRecognition/TamselPackage.hpp"
#include "Tests/SonvexAudio/OtherRecognition/TamselTestSupport.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;

using testing::tamselErrorText;

// Thin wrappers so the tests below read the built fixtures through one name each; every call
// returns a fresh path from the test support header.
fs::path builtBundle() { return testing::tamselBundle(); }
fs::path builtPackage() { return testing::tamselPackage(); }

// Lists every entry under a folder, folders included, at any depth. The iterator is left at its
// default options, so it does not descend through directory links; that is enough here because it
// is only used on staged copies, which should hold none.
std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) entries.push_back(entry.path());
    return entries;
}

// The weather question through a freshly loaded manager.
void expectScores(TamselManager& manager) {
    // Worked numbers: the context's distinct bytes include all of "rain" (r, a, i, n: 4), all ten
    // distinct bytes of "sunny and warm" (s, u, n, y, space, a, d, w, r, m: 10) and all of "snow"
    // (s, n, o, w: 4), so option 1 wins.
    const auto result = manager.score("the weather today is sunny and warm", {"rain", "sunny and warm", "snow"});
    EXPECT_EQ(result.selectedIndex, 1);
    EXPECT_EQ(result.logits, (std::vector<float>{4, 10, 4}));
}

// A scratch folder with the process's temporary folder inside it, so that a
// test sees every staging or compiler folder that is left behind.
class TamselLocalLoadTest : public ::testing::Test {
protected:
    // Members are initialized in declaration order: the scratch folder first, then its "tmp"
    // subfolder, and only then is TMPDIR pointed at it. Reordering them would set TMPDIR to a
    // folder that does not exist yet.
    platform::ml::testing::ScratchFolder scratch;
    const fs::path temporary = [this] {
        fs::create_directories(scratch / "tmp");
        return scratch / "tmp";
    }();
    testing::ScopedEnvironment tmpdir{"TMPDIR", temporary.string()};

    // Every test ends with this check, so any staging or compiler folder left in the process's
    // temporary folder fails the test.
    bool temporaryIsEmpty() const { return fs::is_empty(temporary); }

    // A package whose files are links to a store folder beside it
    // ("<name>.store"), with a link "Store" to that whole folder as well.
    fs::path linkedPackage(const std::string& name = "linked") {
        // The whole built package is copied into "<name>.store" first, so the package's links have
        // real files to point at.
        const fs::path store = scratch / (name + ".store");
        fs::copy(builtPackage(), store, fs::copy_options::recursive);
        const fs::path package = scratch / (name + ".mlpackage");
        fs::create_directories(package);
        // Only the store's top-level entries get links. Each link is relative, for example
        // "linked.mlpackage/Manifest.json" -> "../linked.store/Manifest.json", so it resolves from
        // inside the package to its sibling store.
        for (const auto& entry : fs::directory_iterator(store))
            fs::create_symlink(fs::path("..") / store.filename() / entry.path().filename(),
                               package / entry.path().filename());
        fs::create_directory_symlink(fs::path("..") / store.filename(), package / "Store");
        return package;
    }
};

TEST_F(TamselLocalLoadTest, URLsAndExtensions) {
    // The folder name holds a space, so the percent-encoded "%20" URL case below can only load if
    // the URL is decoded before use.
    const fs::path bundle = scratch / "with space" / "tamsel.mlmodelc";
    fs::create_directories(bundle.parent_path());
    fs::copy(builtBundle(), bundle, fs::copy_options::recursive);
    struct Case {
        std::string url;
        std::optional<std::string> error;  // none: loads and scores
    };
    const Case cases[] = {
        {builtBundle().string(), std::nullopt},
        {"file://" + builtBundle().string(), std::nullopt},
        {"file://localhost" + builtBundle().string(), std::nullopt},
        {builtBundle().string() + "/", std::nullopt},
        {"file://" + (scratch / "with%20space" / "tamsel.mlmodelc").string(), std::nullopt},
        {"https://example.com/tamsel_fp16_options32.mlmodelc", "A local file URL is required"},
        {"file://example.com" + builtBundle().string(), "A local file URL is required"},
        {"file://" + (scratch / "bad%2" / "tamsel.mlmodelc").string(), "A local file URL is required"},
        {(scratch / "tamsel.mlmodel").string(), "Expected a .mlpackage or .mlmodelc URL"},
        {(scratch / "tamsel.MLMODELC").string(), "Expected a .mlpackage or .mlmodelc URL"},
        {(scratch / "tamsel").string(), "Expected a .mlpackage or .mlmodelc URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.error) {
            // Refused URLs go through the default compute units; only loads that succeed pass
            // cpuOnly, which the next case then checks on the model's configuration.
            EXPECT_EQ(tamselErrorText([&] { (void)TamselManager::loadFrom(c.url); }),
                      "Invalid TAMSEL model: " + *c.error);
            continue;
        }
        auto manager = TamselManager::loadFrom(c.url, MLComputeUnits::cpuOnly);
        EXPECT_EQ(manager->model()->configuration().computeUnits(), MLComputeUnits::cpuOnly);
        expectScores(*manager);
    }
    // Bundles are loaded where they lie, so none of the eleven URLs may leave anything in the
    // temporary folder.
    EXPECT_TRUE(temporaryIsEmpty());
}

TEST_F(TamselLocalLoadTest, APackageWithoutLinksIsCompiledWhereItLies) {
    const fs::path package = scratch / "plain.mlpackage";
    fs::copy(builtPackage(), package, fs::copy_options::recursive);
    // A package holding no links is not staged: its URL comes back canonicalized and no temporary
    // folder is made.
    const TamselPackage staged = TamselPackage::staging(package);
    EXPECT_EQ(staged.url, fs::canonical(package));
    EXPECT_FALSE(staged.temporaryDirectory.has_value());
    EXPECT_TRUE(temporaryIsEmpty());

    auto manager = TamselManager::loadFrom(package.string());
    expectScores(*manager);
    // Nor does the compiled copy stay behind once loaded.
    EXPECT_TRUE(temporaryIsEmpty());
}

TEST_F(TamselLocalLoadTest, APackageOfLinksIsStagedWithTheLinksResolved) {
    // The package's contents are all links into "linked.store", plus the directory link "Store".
    const fs::path package = linkedPackage();
    const TamselPackage staged = TamselPackage::staging(package);
    ASSERT_TRUE(staged.temporaryDirectory.has_value());
    EXPECT_EQ(staged.temporaryDirectory->parent_path(), temporary);
    EXPECT_EQ(staged.url, *staged.temporaryDirectory / "linked.mlpackage");
    // For each staged entry, the matching path in the caller's package is found by taking its path
    // relative to the staged copy. Regular files must then match byte for byte what the original
    // reaches through its links.
    for (const fs::path& entry : entriesOf(staged.url)) {
        SCOPED_TRACE(entry.string());
        EXPECT_FALSE(fs::is_symlink(fs::symlink_status(entry)));
        const fs::path original = package / entry.lexically_relative(staged.url);
        if (fs::is_regular_file(entry)) {
            EXPECT_EQ(testing::readFile(entry), testing::readFile(original));
        }
    }
    // "Store" was a link to a whole folder; in the staged copy it must be a real folder.
    EXPECT_TRUE(fs::is_directory(staged.url / "Store"));
    staged.removeTemporaryDirectory();
    EXPECT_TRUE(temporaryIsEmpty());
    EXPECT_TRUE(fs::is_symlink(package / "Store"));  // the caller's package is untouched

    auto manager = TamselManager::loadFrom("file://" + package.string());
    expectScores(*manager);
    EXPECT_TRUE(temporaryIsEmpty());
}

TEST_F(TamselLocalLoadTest, AStagedPackageThatFailsToCompileLeavesNothingBehind) {
    const fs::path package = linkedPackage();
    // The package's Manifest.json is a link into the store, so overwriting the store's copy breaks
    // the staged package. The compiler's MLModelError must then pass through unchanged, with the
    // staging folder already removed.
    testing::writeFile(scratch / "linked.store" / "Manifest.json", "{}");
    EXPECT_THROW((void)TamselManager::loadFrom(package.string()), platform::ml::MLModelError);
    EXPECT_TRUE(temporaryIsEmpty());
}

TEST_F(TamselLocalLoadTest, OneFolderReachedThroughTwoLinksIsCopiedTwice) {
    const fs::path package = linkedPackage();
    // A second link, "Again", to the same store. Staging must make two independent real copies,
    // not one copy and a link.
    fs::create_directory_symlink(fs::path("..") / "linked.store", package / "Again");
    const TamselPackage staged = TamselPackage::staging(package);
    for (const char* copy : {"Store", "Again"}) {
        SCOPED_TRACE(copy);
        // symlink_status does not follow links, so this only passes if each copy is a real
        // directory.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(staged.url / copy)));
        EXPECT_EQ(testing::readFile(staged.url / copy / "Manifest.json"),
                  testing::readFile(builtPackage() / "Manifest.json"));
    }
    staged.removeTemporaryDirectory();
    EXPECT_TRUE(temporaryIsEmpty());
}

TEST_F(TamselLocalLoadTest, LinksACopyMustNotFollowAreRefusedAndLeaveNothingBehind) {
    using Build = std::function<void(const fs::path& package)>;
    struct Case {
        std::string name;
        Build build;
        TamselPackage::Limits limits;
        std::string error;
    };
    const TamselPackage::Limits defaults;
    const Case cases[] = {
        {"a link to the package itself",
         [](const fs::path& package) { fs::create_directory_symlink(".", package / "Self"); }, defaults,
         "Package contains a symbolic-link cycle"},
        {"a link to an ancestor folder",
         [](const fs::path& package) {
             // From Sub/Deeper, "../.." leads back to the package root, so following it would walk
             // the package forever.
             fs::create_directories(package / "Sub" / "Deeper");
             fs::create_directory_symlink("../..", package / "Sub" / "Deeper" / "Up");
         },
         defaults, "Package contains a symbolic-link cycle"},
        {"a link to a named pipe",
         [this](const fs::path& package) {
             // A FIFO is neither a regular file nor a folder, so staging cannot copy it. The
             // ASSERT only leaves this lambda, not the test.
             ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
             fs::create_symlink(scratch / "pipe", package / "Pipe");
         },
         defaults, "Package contains an unsupported entry"},
        {"links fanning out past the entry cap",
         [this](const fs::path& package) {
             // Each level links twice to the next: 2^9 folders from 18 links.
             for (int level = 0; level < 9; ++level) {
                 // No cycle is formed here: each level's two links point to the next level, so
                 // level k is reached along 2^k paths. Nine levels give 512 paths, past the
                 // 200-entry cap set in this case.
                 const fs::path folder = scratch / ("fan" + std::to_string(level));
                 fs::create_directories(folder);
                 const fs::path next = scratch / ("fan" + std::to_string(level + 1));
                 fs::create_directories(next);
                 fs::create_directory_symlink(next, folder / "left");
                 fs::create_directory_symlink(next, folder / "right");
             }
             fs::create_directory_symlink(scratch / "fan0", package / "Fan");
         },
         {.maximumEntries = 200, .maximumBytes = defaults.maximumBytes},
         "Package expands too far when its links are resolved"},
        {"files past the byte cap",
         [](const fs::path&) {},
         {.maximumEntries = defaults.maximumEntries, .maximumBytes = 64},
         "Package expands too far when its links are resolved"},
    };
    // Each case builds its package under new names, because creating a link or folder over the
    // previous case's leftovers would fail.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path package = linkedPackage("case" + std::to_string(index++));
        // Every case starts from the plain linked package, then adds its own entries on top.
        c.build(package);
        EXPECT_EQ(tamselErrorText([&] { (void)TamselPackage::staging(package, c.limits); }),
                  "Invalid TAMSEL model: " + c.error);
        EXPECT_TRUE(temporaryIsEmpty());
        // loadFrom takes no limits, so only cases using the default caps can also be checked
        // through the manager.
        if (c.limits.maximumEntries == defaults.maximumEntries && c.limits.maximumBytes == defaults.maximumBytes) {
            EXPECT_EQ(tamselErrorText([&] { (void)TamselManager::loadFrom(package.string()); }),
                      "Invalid TAMSEL model: " + c.error);
            EXPECT_TRUE(temporaryIsEmpty());
        }
    }
}

TEST_F(TamselLocalLoadTest, ADanglingLinkIsAFileSystemError) {
    const fs::path package = linkedPackage();
    fs::create_symlink(scratch / "nowhere", package / "Missing");
    // A link to nothing is not turned into a TamselError: the raw std::filesystem error reaches
    // the caller, and the staging folder is still removed.
    EXPECT_THROW((void)TamselManager::loadFrom(package.string()), fs::filesystem_error);
    EXPECT_TRUE(temporaryIsEmpty());
}

}  // namespace
}  // namespace sonvex
