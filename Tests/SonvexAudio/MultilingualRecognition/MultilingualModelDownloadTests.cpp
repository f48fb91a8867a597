// Downloads of the multilingual recogniser's model folders from the served
// tone set: variant folders, the newer encoder's top-up, the split encoder,
// the repair of a cached tokenizer with a stray "<blank>", and offline use.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/MLModelConfiguration.hpp"
#include "Platform/ML/MLModelLoadRecorder.hpp"
#include "SonvexAudio/Hub/DownloadError.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/MultilingualRecognition/SharedNemotronMultilingualModels.hpp"
#include "SonvexAudio/MultilingualRecognition/StreamingNemotronMultilingualAsrManager.hpp"
#include "Tests/Support/HubNetwork/ServedModelsRoot.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/MultilingualSets/MultilingualToneStream.hpp"
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;
using korvane::tools::MultilingualModelSet;
using korvane::tools::MultilingualSetOptions;
using testing::ScopedOfflineMode;

// The log category under which the recogniser's download messages are checked, by logged() and by
// log.contains().
constexpr const char* category = "NemotronMultilingualStreaming";

// Every entry below `folder`, as paths relative to it.
std::vector<std::string> entries(const fs::path& folder) {
    // The recursive walk also lists the files inside compiled model folders. Sorting makes two
    // listings of the same tree compare equal whatever the iteration order.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        found.push_back(fs::relative(entry.path(), folder).generic_string());
    std::sort(found.begin(), found.end());
    return found;
}

bool anyEntryContains(const fs::path& folder, std::string_view text) {
    const auto all = entries(folder);
    // Matches a substring anywhere in a relative path. For example, ".mlpackage" matches a package
    // nested at any depth.
    return std::any_of(all.begin(), all.end(), [&](const std::string& path) { return path.find(text) != path.npos; });
}

// Fixture that serves the built tone set's nemotron-multilingual folder as the multilingual
// repository. It records the server's requests and the log messages, and downloads into a scratch
// "base" folder.
class MultilingualModelDownload : public ::testing::Test {
protected:
    MultilingualModelDownload() {
        // Registered in the constructor so that every test of the fixture fetches from the built
        // tone set unless it serves its own folder.
        models.registry.serveFolder(Repo::nemotronMultilingual,
                                    korvane::test::multilingual::builtRoot() / "nemotron-multilingual");
    }

    fs::path variant(const std::string& family, int chunkMs) const {
        // The expected cache layout is base/nemotron-multilingual/<family>/<chunk>ms, for example
        // latin/560ms.
        return base / "nemotron-multilingual" / family / (std::to_string(chunkMs) + "ms");
    }
    std::vector<std::string> requestedPaths() {
        std::vector<std::string> paths;
        // Every request path the served registry has seen, in order, so tests can search them or
        // compare their count.
        for (const auto& request : models.registry.server().requests()) paths.push_back(request.path);
        return paths;
    }
    bool requested(std::string_view text) {
        const auto paths = requestedPaths();
        return std::any_of(paths.begin(), paths.end(),
                           [&](const std::string& path) { return path.find(text) != path.npos; });
    }

    // A warning of the recogniser's category with this beginning and end.
    bool logged(std::string_view begins, std::string_view ends) const {
        const auto messages = models.log.messages(category);
        // Only the start and end are fixed because the middle carries the underlying error text.
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
            return message.starts_with(begins) && message.ends_with(ends);
        });
    }

    // Declared before base, which reads models.scratch. Members are initialised in declaration
    // order.
    testing::ServedModelsRoot models{"nemotron-multilingual"};
    const fs::path base = models.scratch / "base";
};

TEST(MultilingualModelDownloadRules, LanguagesGoToTheirFamilyFolder) {
    struct Case {
        const char* code;
        const char* family;
    };
    // Two-letter codes of the latin family match in any letter case. Anything else goes to
    // multilingual, including a regional tag, an empty code, a leading space and a three-letter
    // code.
    for (const Case& item :
         {Case{"en", "latin"}, Case{"DE", "latin"}, Case{"Fr", "latin"}, Case{"es", "latin"}, Case{"it", "latin"},
          Case{"pt", "latin"}, Case{"pt-BR", "multilingual"}, Case{"ja", "multilingual"}, Case{"zh", "multilingual"},
          Case{"", "multilingual"}, Case{" en", "multilingual"}, Case{"eng", "multilingual"}})
        EXPECT_EQ(Manager::languageDirectory(item.code), item.family) << item.code;
}

TEST(MultilingualModelDownloadRules, OnlyAStrayBlankUnderAnotherIdIsADefect) {
    struct Case {
        const char* json;
        bool defect;
    };
    for (const Case& item : {
             // The expected blank id is 40 in every case. "+040" and "040" both parse to 40, so
             // they are not stray. "-3", "7" and the largest 64-bit value are ids other than 40,
             // so each counts. The 20-digit key and the non-decimal keys are skipped. Matching is
             // exact and case-sensitive. A non-string value, an array, truncated JSON, empty text
             // and invalid bytes all give false.
             Case{R"({"0": "a", "40": "<blank>"})", false},
             Case{R"({"5": "<blank>", "40": "<blank>"})", true},
             Case{R"({"5": "<blank>"})", true},
             Case{R"({"+040": "<blank>", "040": "<blank>"})", false},
             Case{R"({"-3": "<blank>"})", true},
             // Keys that are no 64-bit decimal id are passed over, so a
             // stray blank beside them still counts.
             Case{R"({"x": "<blank>", "": "<blank>", "4.0": "<blank>", " 4": "<blank>"})", false},
             Case{R"({"99999999999999999999": "<blank>", "7": "<blank>"})", true},
             Case{R"({"9223372036854775807": "<blank>"})", true},
             Case{R"({"5": "<BLANK>", "6": "<blank> "})", false},
             // Not an object of texts: nothing to repair.
             Case{R"({"5": "<blank>", "6": 1})", false},
             Case{R"(["<blank>", "<blank>"])", false},
             Case{R"({"5": "<blank>")", false},
             Case{"", false},
             Case{"\xff\xfe", false},
         })
        EXPECT_EQ(Manager::hasCorruptDuplicateBlank(std::string_view(item.json), 40), item.defect) << item.json;

    // The file overload takes the expected blank id from the metadata's vocab_size.
    platform::ml::testing::ScratchFolder folder;
    testing::writeFile(folder / "tokenizer.json", R"({"5": "<blank>", "40": "<blank>"})");
    testing::writeFile(folder / "metadata.json", R"({"vocab_size": 40})");
    EXPECT_TRUE(Manager::hasCorruptDuplicateBlank(folder / "tokenizer.json", folder / "metadata.json"));
    // With vocab_size 5 the blank under "40" becomes the stray one, so the tokenizer is still
    // defective.
    testing::writeFile(folder / "metadata.json", R"({"vocab_size": 5})");
    EXPECT_TRUE(Manager::hasCorruptDuplicateBlank(folder / "tokenizer.json", folder / "metadata.json"));
    // With blank_idx 5 beside vocab_size 40 the answer is still true, since either id leaves the
    // other blank stray.
    testing::writeFile(folder / "metadata.json", R"({"vocab_size": 40, "blank_idx": 5})");
    EXPECT_TRUE(Manager::hasCorruptDuplicateBlank(folder / "tokenizer.json", folder / "metadata.json"));
    // An unreadable metadata file or tokenizer means no repair is tried.
    for (const char* metadata : {"{", "[1]", R"({"vocab_size": 0})"}) {
        // Metadata that does not parse, is not an object, or has a zero vocab_size gives false
        // each time.
        testing::writeFile(folder / "metadata.json", metadata);
        EXPECT_FALSE(Manager::hasCorruptDuplicateBlank(folder / "tokenizer.json", folder / "metadata.json"))
            << metadata;
    }
    // A missing metadata file gives false.
    EXPECT_FALSE(Manager::hasCorruptDuplicateBlank(folder / "tokenizer.json", folder / "missing.json"));
    testing::writeFile(folder / "metadata.json", "{}");
    // A missing tokenizer file gives false.
    EXPECT_FALSE(Manager::hasCorruptDuplicateBlank(folder / "missing.json", folder / "metadata.json"));
    // A folder passed as the tokenizer path gives false.
    EXPECT_FALSE(Manager::hasCorruptDuplicateBlank(folder.path(), folder / "metadata.json"));
}

TEST_F(MultilingualModelDownload, AFreshVariantTakesCompiledModelsAndTheNewerEncoderInOneProgress) {
    std::vector<DownloadProgress> events;
    std::mutex lock;
    // The upper-case code still lands in the latin folder. The lock keeps pushes from callbacks on
    // different threads apart.
    const fs::path folder = Manager::downloadVariant("EN", 560, base, true, [&](const DownloadProgress& progress) {
        const std::lock_guard guard(lock);
        events.push_back(progress);
    });
    EXPECT_EQ(folder, variant("latin", 560));
    for (const char* item : {"metadata.json", "tokenizer.json", "encoder_v2.mlmodelc", "decoder.mlmodelc",
                             "joint.mlmodelc", "decoder_joint_argmax.mlmodelc", "joint_noencproj_batched.mlmodelc"})
        EXPECT_TRUE(fs::exists(folder / item)) << item;
    // Once the newer encoder is present, the plain encoder is neither kept nor requested, and no
    // package is downloaded.
    EXPECT_FALSE(fs::exists(folder / "encoder.mlmodelc"));
    // No "encoder-v2" staging folder is left behind after a successful top-up.
    EXPECT_FALSE(fs::exists(folder / "encoder-v2"));
    EXPECT_FALSE(anyEntryContains(base, ".mlpackage"));
    EXPECT_FALSE(requested("encoder.mlmodelc"));
    EXPECT_FALSE(requested(".mlpackage"));
    EXPECT_FALSE(ModelHub::isModelMissingOrIncomplete("encoder_v2.mlmodelc", folder));
    EXPECT_TRUE(models.log.contains("Downloading multilingual variant latin/560ms (.mlmodelc only)...", category));
    EXPECT_TRUE(models.log.contains("Downloading encoder_v2.mlmodelc for 560 ms...", category));

    // Two listings: the variant's, then the top-up's.
    const auto secondListing = std::find_if(events.begin() + 1, events.end(), [](const DownloadProgress& progress) {
        // The search starts after the first event, which must itself be a listing. The listing
        // found is therefore the top-up's.
        return std::holds_alternative<DownloadPhase::Listing>(progress.phase.value);
    });
    ASSERT_NE(secondListing, events.end());
    ASSERT_TRUE(std::holds_alternative<DownloadPhase::Listing>(events.front().phase.value));
    // Events before the second listing stay within the first half of the progress, and the rest
    // within the second half.
    for (auto event = events.begin(); event != events.end(); ++event) {
        if (event < secondListing)
            EXPECT_LE(event->fractionCompleted, 0.5);
        else
            EXPECT_GE(event->fractionCompleted, 0.5);
        const auto* compiling = std::get_if<DownloadPhase::Compiling>(&event->phase.value);
        // Every Compiling phase carries a model name.
        EXPECT_FALSE(compiling && compiling->modelName.empty());
    }
    // The last event reports exactly 1.0.
    EXPECT_DOUBLE_EQ(events.back().fractionCompleted, 1.0);

    // Complete now: offline, no request, one line.
    const std::size_t before = models.registry.server().requests().size();
    {
        ScopedOfflineMode offline(true);
        // In offline mode a complete cached folder is returned without any request, and "Using
        // cached" is logged.
        EXPECT_EQ(Manager::downloadVariant("en", 560, base, true), folder);
    }
    EXPECT_EQ(models.registry.server().requests().size(), before);
    EXPECT_TRUE(models.log.contains("Using cached multilingual variant at " + folder.string(), category));

    // Without any usable encoder a failed top-up fails the call.
    fs::remove_all(folder / "encoder_v2.mlmodelc");
    // With encoder_v2 removed and no encoder.mlmodelc in the folder, the offline top-up fails. The
    // call then throws DownloadError instead of returning the folder.
    ScopedOfflineMode offline(true);
    EXPECT_THROW(Manager::downloadVariant("en", 560, base, true), DownloadError);
    EXPECT_FALSE(fs::exists(folder / "encoder_v2.mlmodelc"));
}

TEST_F(MultilingualModelDownload, AnOlderCacheGetsOnlyTheNewerEncoderAndKeepsItsOwnWhenThatFails) {
    const fs::path folder = variant("multilingual", 1120);
    std::vector<std::string> items{"metadata.json", "tokenizer.json", "encoder.mlmodelc", "decoder_joint.mlmodelc"};
    // Writes an older layout directly at the expected path, with the plain encoder and no
    // encoder_v2.
    MultilingualModelSet::writeFolder(folder, 1120, items);
    {
        ScopedOfflineMode offline(true);
        // The offline top-up fails, but the call still returns the folder because the cached plain
        // encoder remains usable.
        EXPECT_EQ(Manager::downloadVariant("ja", 1120, base, true), folder);
    }
    EXPECT_TRUE(logged("Could not download encoder_v2.mlmodelc (", "); keeping the cached encoder.mlmodelc"));
    EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc"));

    // Online, every file fetch falls under encoder-v2/1120ms/, so only the newer encoder is
    // downloaded.
    EXPECT_EQ(Manager::downloadVariant("ja", 1120, base, true), folder);
    for (const std::string& path : requestedPaths()) {
        // Only paths containing "/resolve/" are file fetches. Listing requests are not checked
        // here.
        if (path.find("/resolve/") != path.npos) {
            EXPECT_NE(path.find("encoder-v2/1120ms/"), path.npos) << path;
        }
    }
    EXPECT_TRUE(requested("encoder-v2/1120ms/encoder_v2.mlmodelc"));
    EXPECT_FALSE(ModelHub::isModelMissingOrIncomplete("encoder_v2.mlmodelc", folder));
    EXPECT_FALSE(fs::exists(folder / "encoder-v2"));
    EXPECT_FALSE(fs::exists(folder / "decoder.mlmodelc"));  // nothing else was fetched

    // Without the encoder switch only a missing metadata file downloads, and
    // never an encoder.
    const fs::path bare = Manager::downloadVariant("de", 2240, base, false);
    // "de" maps to the latin family.
    EXPECT_EQ(bare, variant("latin", 2240));
    EXPECT_TRUE(fs::exists(bare / "metadata.json"));
    EXPECT_FALSE(fs::exists(bare / "encoder.mlmodelc"));
    EXPECT_FALSE(fs::exists(bare / "encoder_v2.mlmodelc"));
    EXPECT_TRUE(
        models.log.contains("Downloading multilingual variant latin/2240ms (.mlmodelc only, no encoder)...", category));
}

TEST_F(MultilingualModelDownload, AChunkLengthWithoutNewerEncoderFetchesThePlainOne) {
    // A repository with an 800 ms variant (a copy of the 560 ms one, plain
    // encoder and packages included) and no newer encoder for it.
    platform::ml::testing::ScratchFolder served;
    // The copied 800 ms variant has no matching encoder-v2 entry in this repository.
    fs::create_directories(served / "latin");
    fs::copy(korvane::test::multilingual::builtRoot() / "nemotron-multilingual" / "latin" / "560ms",
             served / "latin" / "800ms", fs::copy_options::recursive);
    // Serves the repository from the copied folder, which is the only one with an 800 ms variant.
    testing::ServedRegistry registry;
    registry.serveFolder(Repo::nemotronMultilingual, served.path());

    // With no newer encoder for 800 ms, the plain encoder is fetched as a compiled model and the
    // copy's packages are skipped.
    const fs::path folder = Manager::downloadVariant("fr", 800, base, true);
    EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc"));
    EXPECT_FALSE(ModelHub::isModelMissingOrIncomplete("encoder.mlmodelc", folder));
    EXPECT_FALSE(fs::exists(folder / "encoder_v2.mlmodelc"));
    EXPECT_FALSE(anyEntryContains(folder, ".mlpackage"));
}

TEST_F(MultilingualModelDownload, ACachedTokenizerWithAStrayBlankIsFetchedAgain) {
    const fs::path folder = variant("latin", 1120);
    std::vector<std::string> items{"metadata.json", "tokenizer.json", "encoder_v2.mlmodelc", "decoder_joint.mlmodelc"};
    MultilingualSetOptions defective;
    // Writes the tokenizer with an extra "<blank>" under id 7 besides the real blank.
    defective.duplicateBlankId = 7;
    MultilingualModelSet::writeFolder(folder, 1120, items, defective);
    // Kept so the test can check that a failed refetch restores this exact content.
    const std::string old = testing::readFile(folder / "tokenizer.json");

    // The refetch fails: the old file is back and the call succeeds.
    {
        ScopedOfflineMode offline(true);
        // Offline, the refetch fails but the call still returns the folder, keeping the old
        // tokenizer.
        EXPECT_EQ(Manager::downloadVariant("it", 1120, base, true), folder);
    }
    EXPECT_EQ(testing::readFile(folder / "tokenizer.json"), old);
    // No ".corrupt" copy is left beside the restored tokenizer.
    EXPECT_FALSE(fs::exists(folder / "tokenizer.json.corrupt"));
    EXPECT_TRUE(models.log.contains("Cached tokenizer.json at " + (folder / "tokenizer.json").string() +
                                        " has a corrupt duplicate '<blank>' entry — re-downloading the fixed file",
                                    category));
    EXPECT_TRUE(logged("Could not re-download tokenizer.json (", "); keeping the cached copy"));

    // Online, the tokenizer is replaced with the set's correct one and the cached newer encoder
    // stays.
    EXPECT_EQ(Manager::downloadVariant("it", 1120, base, true), folder);
    EXPECT_EQ(testing::readFile(folder / "tokenizer.json"), MultilingualModelSet::tokenizerJson());
    EXPECT_FALSE(fs::exists(folder / "tokenizer.json.corrupt"));
    EXPECT_TRUE(fs::exists(folder / "encoder_v2.mlmodelc"));
    EXPECT_TRUE(models.log.contains("Repaired tokenizer.json for latin/1120ms", category));
    // The repaired tokenizer passes the stray-blank check against the folder's own metadata.
    EXPECT_FALSE(Manager::hasCorruptDuplicateBlank(folder / "tokenizer.json", folder / "metadata.json"));
}

TEST_F(MultilingualModelDownload, ARepairAgainstARepositoryWithoutTheFolderLosesNothing) {
    // The served repository lacks the variant folder: its listing is a 404.
    platform::ml::testing::ScratchFolder served;
    // The repository holds only an encoder-v2 folder and a README, so the latin/560ms listing is a
    // 404.
    fs::create_directories(served / "encoder-v2");
    testing::writeFile(served / "README.md", "nothing here");
    testing::ServedRegistry registry;
    registry.serveFolder(Repo::nemotronMultilingual, served.path());

    const fs::path folder = variant("latin", 560);
    std::vector<std::string> items{"metadata.json", "tokenizer.json", "encoder.mlmodelc", "decoder_joint.mlmodelc"};
    MultilingualSetOptions defective;
    // The stray blank sits under id 3 this time.
    defective.duplicateBlankId = 3;
    MultilingualModelSet::writeFolder(folder, 560, items, defective);
    // A snapshot of the cache, compared after both the repair and the top-up have failed.
    const auto before = entries(folder);
    const std::string old = testing::readFile(folder / "tokenizer.json");

    // Both downloads fail, yet the call returns the folder with the old tokenizer and the plain
    // encoder.
    EXPECT_EQ(Manager::downloadVariant("pt", 560, base, true), folder);
    EXPECT_EQ(testing::readFile(folder / "tokenizer.json"), old);
    EXPECT_TRUE(logged("Could not re-download tokenizer.json (", "); keeping the cached copy"));
    EXPECT_TRUE(logged("Could not download encoder_v2.mlmodelc (", "); keeping the cached encoder.mlmodelc"));
    auto after = entries(folder);
    // The failed top-up may leave its staging folder, nothing else changes.
    std::erase_if(after, [](const std::string& path) { return path.starts_with("encoder-v2"); });
    // Apart from any staging folder, the cache listing matches the snapshot entry for entry.
    EXPECT_EQ(after, before);
}

TEST_F(MultilingualModelDownload, TheSplitEncoderIsFetchedOnlyWhenAPieceIsMissing) {
    // The split encoder lives at base/nemotron-multilingual/encoder-split/2240ms, and each of its
    // three pieces must be complete.
    const fs::path folder = Manager::downloadSplitEncoder(base);
    EXPECT_EQ(folder, base / "nemotron-multilingual" / "encoder-split" / "2240ms");
    for (const char* piece : {"encoder_frontend.mlmodelc", "encoder_body_0_11.mlmodelc", "encoder_body_12_23.mlmodelc"})
        EXPECT_FALSE(ModelHub::isModelMissingOrIncomplete(piece, folder)) << piece;
    EXPECT_FALSE(anyEntryContains(folder, ".mlpackage"));
    EXPECT_FALSE(requested(".mlpackage"));

    const std::size_t before = models.registry.server().requests().size();
    {
        ScopedOfflineMode offline(true);
        // Offline, a folder holding every piece is returned with no new request.
        EXPECT_EQ(Manager::downloadSplitEncoder(base), folder);
    }
    EXPECT_EQ(models.registry.server().requests().size(), before);

    fs::remove_all(folder / "encoder_body_0_11.mlmodelc");
    // Removing one piece makes the next call fetch it again.
    EXPECT_EQ(Manager::downloadSplitEncoder(base), folder);
    EXPECT_FALSE(ModelHub::isModelMissingOrIncomplete("encoder_body_0_11.mlmodelc", folder));
    // The default base is the catalogue's models folder.
    EXPECT_EQ(Manager::downloadSplitEncoder(), models.root / "nemotron-multilingual" / "encoder-split" / "2240ms");
}

TEST_F(MultilingualModelDownload, DownloadAndPreloadEndsInOneSetOnTheFetchedFolder) {
    auto configuration = std::make_shared<platform::ml::MLModelConfiguration>();
    // The same configuration object must come back in the set, compared as a shared pointer.
    configuration->setComputeUnits(platform::ml::MLComputeUnits::cpuOnly);
    // "ja" at 2240 ms downloads into the multilingual family folder, then loads that set.
    const auto set = Manager::downloadAndPreloadShared("ja", 2240, base, configuration);
    EXPECT_EQ(set.mlConfiguration, configuration);
    EXPECT_EQ(set.config.chunkMs, 2240);
    EXPECT_TRUE(set.encoderIsStateful);  // the newer encoder keeps its caches as states
    // Every decode model of the set is loaded.
    EXPECT_TRUE(set.decoderJointArgmax && set.decoder && set.joint && set.jointNoEncProjBatched);
    EXPECT_TRUE(fs::exists(variant("multilingual", 2240) / "encoder_v2.mlmodelc"));

    // A download that fails loads nothing.
    const ScopedOfflineMode offline(true);
    // Records the model loads made while it is alive. An empty record shows that the failed
    // download loaded nothing.
    const platform::ml::MLModelLoadRecorder loads;
    // Offline, the uncached 560 ms variant cannot be fetched, so the call throws before any load.
    EXPECT_THROW(Manager::downloadAndPreloadShared("ja", 560, base), DownloadError);
    EXPECT_TRUE(loads.records().empty());
}

}  // namespace
}  // namespace sonvex
