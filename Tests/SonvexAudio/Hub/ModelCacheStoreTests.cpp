/*
 * Tests the model cache helpers in DownloadUtils and ModelHub on real scratch folders. The areas
 * covered are the revision marker, the completeness check for compiled model folders, file
 * digests, verification of cached files against a remote listing, adoption of an unmarked folder
 * for a pinned revision, and removal of corrupted entries. Most tests build files with writeFile
 * and compiledModel, call one helper, and then inspect what is left on disk or in the captured
 * log. Digest results are compared with the output of sha256sum, sha1sum and git hash-object,
 * which must be on the path.
 */
#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Hub/ModelCacheStore.hpp"
#include "SonvexAudio/Hub/ModelHub.hpp"
#include "SonvexAudio/Hub/RepositoryPath.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace sonvex {
namespace {

namespace fs = std::filesystem;
using platform::ml::testing::ScratchFolder;
using testing::readFile;
using testing::writeFile;

// Two distinct 40-digit hexadecimal revisions used as pinned revisions, as opposed to main.
const std::string pinned = "0123456789abcdef0123456789abcdef01234567";
const std::string otherPinned = "89abcdef0123456789abcdef0123456789abcdef";

// The first word of a command's output.
std::string commandOutput(const std::string& command) {
    std::array<char, 256> buffer{};
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    // Returns an empty string if the pipe cannot be opened, so any digest comparison then fails.
    if (pipe == nullptr) return output;
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
    ::pclose(pipe);
    // The tools print the digest first, followed by a space or a newline, so cutting there leaves
    // only the hex digest.
    return output.substr(0, output.find_first_of(" \n"));
}

// A compiled model folder with "coremldata.bin", a program and its weights.
fs::path compiledModel(const fs::path& folder,
                       std::string_view program = R"({"weights": "@model_path/weights/weight.bin"})",
                       std::string_view weights = "W") {
    // coremldata.bin is written every time. An empty weights argument leaves out the weights file,
    // so the reference in model.mil names nothing on disk.
    writeFile(folder / "coremldata.bin", "{}");
    writeFile(folder / "model.mil", program);
    if (!weights.empty()) writeFile(folder / "weights" / "weight.bin", weights);
    return folder;
}

// Returns the thrown message, or valid when nothing is thrown; a thrown PlatformError must be in
// the cocoa domain.
std::string cocoaMessage(const fs::path& url, std::string_view name) {
    try {
        DownloadUtils::validateCompiledModel(url, name);
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.domain(), platform::cocoaErrorDomain);
        return error.what();
    }
    return "valid";
}

// With no marker the state is unreadable, which matches main and nothing else. Reads trim
// surrounding whitespace, Unicode spaces included. Bytes that are not UTF-8 give notUTF8, which
// matches nothing, not even main.
TEST(RevisionMarker, ReadsTrimmedUTF8AndTellsUnreadableFromInvalid) {
    ScratchFolder scratch;
    const fs::path folder = scratch.path();
    const fs::path marker = folder / ".sonvexaudio-revision";

    EXPECT_EQ(DownloadUtils::readRevisionMarker(folder).state, DownloadUtils::RevisionMarker::State::unreadable);
    EXPECT_TRUE(DownloadUtils::readRevisionMarker(folder).matches("main"));
    EXPECT_FALSE(DownloadUtils::readRevisionMarker(folder).matches(pinned));

    // The marker is written with a trailing newline.
    DownloadUtils::writeRevisionMarker(folder, pinned);
    EXPECT_EQ(readFile(marker), pinned + "\n");
    EXPECT_TRUE(DownloadUtils::readRevisionMarker(folder).matches(pinned));
    EXPECT_FALSE(DownloadUtils::readRevisionMarker(folder).matches("main"));

    writeFile(marker, pinned + "  \r\n");
    EXPECT_TRUE(DownloadUtils::readRevisionMarker(folder).matches(pinned));
    writeFile(marker, "\xC2\xA0" + pinned + "\xE2\x80\xA8");  // no-break space, line separator
    EXPECT_TRUE(DownloadUtils::readRevisionMarker(folder).matches(pinned));
    writeFile(marker, otherPinned);
    EXPECT_FALSE(DownloadUtils::readRevisionMarker(folder).matches(pinned));

    writeFile(marker, "\xFF\xFE");
    const auto invalid = DownloadUtils::readRevisionMarker(folder);
    EXPECT_EQ(invalid.state, DownloadUtils::RevisionMarker::State::notUTF8);
    EXPECT_FALSE(invalid.matches("main"));
}

// prepareRevisionDirectory keeps the contents only when the marker agrees with the requested
// revision, and a missing marker agrees only with main. An absent folder is created in every case.
TEST(PrepareRevisionDirectory, KeepsMatchingFoldersAndEmptiesStaleOnes) {
    ScratchFolder scratch;
    const fs::path folder = scratch / "models" / "repo";
    const fs::path marker = folder / ".sonvexaudio-revision";

    DownloadUtils::prepareRevisionDirectory(folder, "main");  // absent: created, no marker
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(marker));
    writeFile(folder / "keep.json", "{}");
    DownloadUtils::prepareRevisionDirectory(folder, "main");
    EXPECT_TRUE(fs::exists(folder / "keep.json"));

    // Pinned revision without a marker: emptied and marked.
    DownloadUtils::prepareRevisionDirectory(folder, pinned);
    EXPECT_FALSE(fs::exists(folder / "keep.json"));
    EXPECT_EQ(readFile(marker), pinned + "\n");
    writeFile(folder / "keep.json", "{}");
    DownloadUtils::prepareRevisionDirectory(folder, pinned);
    EXPECT_TRUE(fs::exists(folder / "keep.json"));

    // Another pinned revision: emptied and re-marked.
    DownloadUtils::prepareRevisionDirectory(folder, otherPinned);
    EXPECT_FALSE(fs::exists(folder / "keep.json"));
    EXPECT_EQ(readFile(marker), otherPinned + "\n");

    // Back on "main": emptied, and no marker is written.
    writeFile(folder / "keep.json", "{}");
    DownloadUtils::prepareRevisionDirectory(folder, "main");
    EXPECT_FALSE(fs::exists(folder / "keep.json"));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::is_directory(folder));
}

// firstMissingCompiledModelFile returns the relative path of the first missing or empty part, or
// nullopt when the folder is complete. model.mil counts as missing when its text does not close,
// so a cut file is caught while trailing whitespace is allowed. Each @model_path reference must
// name a non-empty file.
TEST(CompiledModelCompleteness, FindsTheFirstMissingPart) {
    ScratchFolder scratch;
    const auto check = [](const fs::path& folder) { return DownloadUtils::firstMissingCompiledModelFile(folder); };

    EXPECT_EQ(check(compiledModel(scratch / "ok.mlmodelc")), std::nullopt);
    EXPECT_EQ(
        check(compiledModel(scratch / "trailing.mlmodelc", "{\"w\": \"@model_path/weights/weight.bin\"}  \n\n\t\r ")),
        std::nullopt);
    // The text stops before the closing brace, so the program counts as missing although the file
    // exists.
    EXPECT_EQ(check(compiledModel(scratch / "cut.mlmodelc", "{\"w\": \"@model_path/weights/weight.bin\"")),
              "model.mil");
    // An empty program counts as missing too.
    EXPECT_EQ(check(compiledModel(scratch / "empty.mlmodelc", "")), "model.mil");
    EXPECT_EQ(check(compiledModel(scratch / "noweights.mlmodelc", R"({"w": "@model_path/weights/weight.bin"})", "")),
              "weights/weight.bin");
    // The weight file exists but is empty, which counts as missing.
    const fs::path emptyWeights = compiledModel(scratch / "emptyweights.mlmodelc");
    writeFile(emptyWeights / "weights" / "weight.bin", "");
    EXPECT_EQ(check(emptyWeights), "weights/weight.bin");
    // References are checked in ascending order; an unterminated one ends the search.
    const fs::path two = compiledModel(scratch / "two.mlmodelc",
                                       R"({"b": "@model_path/b.bin", "a": "@model_path/a.bin", "c": "@model_path/c.bin)"
                                       "\n}",
                                       "");
    // c.bin is never reported because its reference has no closing quote, so only a.bin and b.bin
    // are required, a before b even though b appears first in the text.
    EXPECT_EQ(check(two), "a.bin");
    writeFile(two / "a.bin", "A");
    EXPECT_EQ(check(two), "b.bin");
    writeFile(two / "b.bin", "B");
    EXPECT_EQ(check(two), std::nullopt);

    // An older network description instead of a program.
    const fs::path espresso = scratch / "espresso.mlmodelc";
    writeFile(espresso / "coremldata.bin", "{}");
    writeFile(espresso / "model.espresso.net", "net");
    // With model.espresso.net present, the folder needs no model.mil and is complete.
    EXPECT_EQ(check(espresso), std::nullopt);

    // A pipeline: sub-models in name order; the one sorting last lacks weights.
    const fs::path pipeline = scratch / "pipeline.mlmodelc";
    writeFile(pipeline / "coremldata.bin", "{}");
    compiledModel(pipeline / "model0");
    compiledModel(pipeline / "model1", R"({"w": "@model_path/weights/weight.bin"})", "");
    // model0 is complete, so the search moves on to model1 and reports the path inside it.
    EXPECT_EQ(check(pipeline), "model1/weights/weight.bin");

    // "analytics" is never a sub-model.
    const fs::path analytics = scratch / "analytics.mlmodelc";
    writeFile(analytics / "coremldata.bin", "{}");
    compiledModel(analytics / "analytics");
    // The analytics folder is skipped, so the parent needs its own program and model.mil is
    // reported.
    EXPECT_EQ(check(analytics), "model.mil");

    // A sub-model folder that links back to its parent cannot recurse forever.
    const fs::path loop = scratch / "loop.mlmodelc";
    writeFile(loop / "coremldata.bin", "{}");
    fs::create_directory_symlink(loop, loop / "again");
    // again counts as a sub-model, so the parent needs no program of its own. The reported path
    // shows the search looked inside the link once and stopped at its missing program.
    EXPECT_EQ(check(loop), "again/model.mil");
}

// validateCompiledModel checks, in order, that the path exists, is a directory, holds
// coremldata.bin and holds a complete program. It throws a cocoa-domain PlatformError whose
// message names the model, and the two content failures are also logged.
TEST(CompiledModelValidation, ThrowsCocoaErrorsWithFixedMessages) {
    ScratchFolder scratch;
    testing::LogCapture log;
    EXPECT_EQ(cocoaMessage(scratch / "none.mlmodelc", "none.mlmodelc"), "Model file not found: none.mlmodelc");
    writeFile(scratch / "file.mlmodelc", "x");
    EXPECT_EQ(cocoaMessage(scratch / "file.mlmodelc", "file.mlmodelc"), "Model path is not a directory: file.mlmodelc");
    fs::create_directories(scratch / "bare.mlmodelc");
    EXPECT_EQ(cocoaMessage(scratch / "bare.mlmodelc", "bare.mlmodelc"),
              "Missing coremldata.bin in model: bare.mlmodelc");
    compiledModel(scratch / "cut.mlmodelc", "{");
    EXPECT_EQ(cocoaMessage(scratch / "cut.mlmodelc", "cut.mlmodelc"), "Missing model.mil in model: cut.mlmodelc");
    EXPECT_EQ(cocoaMessage(compiledModel(scratch / "ok.mlmodelc"), "ok.mlmodelc"), "valid");
    EXPECT_TRUE(log.contains("Missing coremldata.bin in bare.mlmodelc"));
    EXPECT_TRUE(log.contains("Missing model.mil in cut.mlmodelc"));

    // A missing program is reported as a corrupt-file read error whose file path is the program
    // inside the model folder.
    try {
        DownloadUtils::validateCompiledModel(scratch / "cut.mlmodelc", "cut.mlmodelc");
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.code(), platform::CocoaErrorCode::fileReadCorruptFile);
        EXPECT_EQ(error.filePath(), DownloadUtils::joined(scratch / "cut.mlmodelc", "model.mil"));
    }
}

// For a compiled model, a .partial file next to a part makes the entry incomplete, while a lone
// .partial.etag does not; a cut program or an absent folder also counts. Other entries, such as an
// .mlpackage folder or a plain file, only need to exist, even when empty.
TEST(EntryCompleteness, CompiledModelsPartialFilesAndPlainEntries) {
    ScratchFolder scratch;
    const fs::path folder = scratch.path();
    compiledModel(folder / "A.mlmodelc");
    EXPECT_FALSE(ModelHub::isModelMissingOrIncomplete("A.mlmodelc", folder));
    writeFile(folder / "A.mlmodelc" / "weights" / "weight.bin.partial.etag", "etag");
    EXPECT_FALSE(ModelHub::isModelMissingOrIncomplete("A.mlmodelc", folder));
    writeFile(folder / "A.mlmodelc" / "weights" / "weight.bin.partial", "half");
    EXPECT_TRUE(ModelHub::isModelMissingOrIncomplete("A.mlmodelc", folder));
    compiledModel(folder / "B.mlmodelc", "{");
    EXPECT_TRUE(ModelHub::isModelMissingOrIncomplete("B.mlmodelc", folder));
    EXPECT_TRUE(ModelHub::isModelMissingOrIncomplete("C.mlmodelc", folder));

    EXPECT_TRUE(ModelHub::isModelMissingOrIncomplete("P.mlpackage", folder));
    fs::create_directories(folder / "P.mlpackage");
    EXPECT_FALSE(ModelHub::isModelMissingOrIncomplete("P.mlpackage", folder));
    writeFile(folder / "sub" / "vocab.json", "");
    EXPECT_FALSE(ModelHub::isModelMissingOrIncomplete("sub/vocab.json", folder));
    EXPECT_TRUE(DownloadUtils::isEntryAbsent("other.json", folder));
    EXPECT_FALSE(DownloadUtils::isEntryAbsent("sub/vocab.json", folder));
}

// Digests are compared for an empty file, a small text file and a file over three MiB, so the
// chunked reading is tested across chunk borders. A missing file gives no digest.
TEST(FileDigests, MatchSha256sumAndGitHashObject) {
    ScratchFolder scratch;
    std::string large(3 * 1048576 + 17, '\0');  // spans several read chunks
    // A varying byte pattern, so a chunk that is skipped or read twice changes the digest.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) ^ (i >> 7));
    for (const auto& [name, bytes] :
         {std::pair<std::string, std::string>{"empty.bin", ""}, {"text.json", "{\"a\": 1}\n"}, {"large.bin", large}}) {
        const fs::path file = scratch / name;
        writeFile(file, bytes);
        EXPECT_EQ(DownloadUtils::sha256Hex(file), commandOutput("sha256sum '" + file.string() + "'")) << name;
        // git hash-object hashes a blob header followed by the bytes, so its value differs from a
        // plain SHA-1 of the bytes.
        EXPECT_EQ(DownloadUtils::gitBlobSHA1Hex(file), commandOutput("git hash-object '" + file.string() + "'"))
            << name;
    }
    EXPECT_EQ(DownloadUtils::sha256Hex(scratch / "absent"), std::nullopt);
}

// verifyCachedFile accepts a file only if it is a regular file, its size equals the listed size
// unless that size is -1, and its digest equals the listed content id of the right kind, compared
// regardless of letter case. An id that is short, not hexadecimal, missing or of the other kind is
// refused.
TEST(VerifyCachedFile, ComparesTypeSizeAndDigest) {
    ScratchFolder scratch;
    const fs::path file = scratch / "f.bin";
    writeFile(file, "hello\n");
    const std::string sha256 = *DownloadUtils::sha256Hex(file);
    const std::string blob = *DownloadUtils::gitBlobSHA1Hex(file);
    // A SHA-1 over the bytes alone, which must not pass as a git blob id.
    const std::string sha1OfBytes = commandOutput("sha1sum '" + file.string() + "'");
    std::string upper = sha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const auto lfs = [](std::string id) { return RemoteFile::ContentID{RemoteFile::LfsSHA256{std::move(id)}}; };
    const auto git = [](std::string id) { return RemoteFile::ContentID{RemoteFile::GitBlobSHA1{std::move(id)}}; };
    const struct {
        RemoteFile listed;
        bool verified;
        const char* what;
    } cases[] = {
        {{"f.bin", 6, lfs(sha256)}, true, "sha256"},
        {{"f.bin", -1, lfs(sha256)}, true, "unknown size"},
        {{"f.bin", 6, lfs(upper)}, true, "upper-case id"},
        {{"f.bin", 6, git(blob)}, true, "git blob"},
        {{"f.bin", 6, git(sha1OfBytes)}, false, "SHA-1 of the bytes alone"},
        {{"f.bin", 7, lfs(sha256)}, false, "wrong size"},
        {{"f.bin", 6, std::nullopt}, false, "no content id"},
        {{"f.bin", 6, lfs(sha256.substr(1))}, false, "short id"},
        {{"f.bin", 6, lfs("g" + sha256.substr(1))}, false, "not hexadecimal"},
        {{"f.bin", 6, git(sha256)}, false, "id of the other kind"},
    };
    for (const auto& c : cases) EXPECT_EQ(DownloadUtils::verifyCachedFile(c.listed, file), c.verified) << c.what;
    EXPECT_FALSE(DownloadUtils::verifyCachedFile({"x", 6, lfs(sha256)}, scratch / "absent.bin"));
    fs::create_directory(scratch / "dir");
    // A directory is refused even when the size is unknown.
    EXPECT_FALSE(DownloadUtils::verifyCachedFile({"x", -1, lfs(sha256)}, scratch / "dir"));
}

// An unmarked folder of a pinned repository with a listing of what the
// repository holds at that revision.
struct AdoptionFixture {
    ScratchFolder scratch;
    // Two levels below the scratch root, so tests can place files outside the model folder but
    // still inside scratch.
    fs::path folder = scratch / "models" / "repo";

    // Builds a listing entry from the file already on disk. The size is the real one unless
    // another is given, with -2 meaning the real size. The digest is the real SHA-256 unless
    // correct is false, in which case a fixed wrong digest is used.
    RemoteFile listed(const std::string& path, bool correct = true, std::int64_t size = -2) {
        const fs::path file = folder / path;
        const std::string digest = *DownloadUtils::sha256Hex(file);
        const std::int64_t actual = static_cast<std::int64_t>(fs::file_size(file));
        return {path, size == -2 ? actual : size, RemoteFile::LfsSHA256{correct ? digest : std::string(64, '0')}};
    }
};

// unmarkedCacheContents lists what an existing folder without a marker holds, but only for a
// pinned revision. An absent folder, main, or a marker with any content gives nullopt. Compiled
// model folders are listed whole by relative path and plain files separately, while partial side
// files and dangling links are left out.
TEST(UnmarkedCacheContents, InventoriesOnlyUnmarkedPinnedFolders) {
    AdoptionFixture f;
    EXPECT_EQ(DownloadUtils::unmarkedCacheContents(f.folder, pinned), std::nullopt);  // no folder
    compiledModel(f.folder / "A.mlmodelc");
    compiledModel(f.folder / "sub" / "B.mlmodelc");
    writeFile(f.folder / "config.json", "{}");
    writeFile(f.folder / "sub" / "vocab.txt", "v");
    writeFile(f.folder / "big.bin.partial", "p");
    writeFile(f.folder / "big.bin.partial.etag", "e");
    fs::create_symlink("/nonexistent/target", f.folder / "dangling.json");

    const auto contents = DownloadUtils::unmarkedCacheContents(f.folder, pinned);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->compiledModels, (std::set<std::string, std::less<>>{"A.mlmodelc", "sub/B.mlmodelc"}));
    EXPECT_EQ(contents->files, (std::set<std::string, std::less<>>{"config.json", "sub/vocab.txt"}));
    EXPECT_EQ(DownloadUtils::unmarkedCacheContents(f.folder, "main"), std::nullopt);
    writeFile(f.folder / ".sonvexaudio-revision", "garbage");
    EXPECT_EQ(DownloadUtils::unmarkedCacheContents(f.folder, pinned), std::nullopt);

    // A model folder that is itself a compiled model.
    const fs::path compiled = compiledModel(f.scratch / "Only.mlmodelc");
    const auto itself = DownloadUtils::unmarkedCacheContents(compiled, pinned);
    ASSERT_TRUE(itself);
    // When the folder is itself a compiled model, it is listed under the empty relative path.
    EXPECT_EQ(itself->compiledModels, (std::set<std::string, std::less<>>{""}));
}

// Entries that match the listing stay and the rest is removed. A compiled model stays only if each
// listed part verifies, unlisted models and files go, and the partial side files are cleared, even
// those next to kept files. The folder is then marked with the pinned revision, after which
// adoption does nothing more.
TEST(AdoptUnmarkedCache, KeepsWhatVerifiesAndRemovesTheRest) {
    AdoptionFixture f;
    compiledModel(f.folder / "Good.mlmodelc");
    compiledModel(f.folder / "Bad.mlmodelc");
    compiledModel(f.folder / "Unlisted.mlmodelc");
    writeFile(f.folder / "vocab.json", "{\"v\": 1}");
    writeFile(f.folder / "vocab.json.partial", "stale");
    writeFile(f.folder / "vocab.json.partial.etag", "stale");
    writeFile(f.folder / "wrong.json", "{}");
    writeFile(f.folder / "wrong.json.partial", "stale");
    writeFile(f.folder / "stray.txt", "not listed");
    writeFile(f.folder / "Good.mlmodelc" / "weights" / "weight.bin.partial", "stale");

    // Good lists all three of its parts, and Bad has a wrong weight digest. vocab.json has size
    // -1, so only its digest counts. missing.json is listed but absent, which must not stop the
    // adoption.
    const std::vector<RemoteFile> listing = {
        f.listed("Good.mlmodelc/coremldata.bin"),
        f.listed("Good.mlmodelc/model.mil"),
        f.listed("Good.mlmodelc/weights/weight.bin"),
        f.listed("Bad.mlmodelc/coremldata.bin"),
        f.listed("Bad.mlmodelc/weights/weight.bin", false),
        f.listed("vocab.json", true, -1),
        f.listed("wrong.json", false),
        {"missing.json", 10, RemoteFile::LfsSHA256{std::string(64, 'a')}},
    };
    DownloadUtils::adoptUnmarkedCache(f.folder, pinned, listing, std::nullopt);

    EXPECT_TRUE(fs::exists(f.folder / "Good.mlmodelc" / "weights" / "weight.bin"));
    EXPECT_FALSE(fs::exists(f.folder / "Good.mlmodelc" / "weights" / "weight.bin.partial"));
    EXPECT_FALSE(fs::exists(f.folder / "Bad.mlmodelc"));  // one bad file takes the whole model
    EXPECT_FALSE(fs::exists(f.folder / "Unlisted.mlmodelc"));
    EXPECT_TRUE(fs::exists(f.folder / "vocab.json"));
    EXPECT_FALSE(fs::exists(f.folder / "vocab.json.partial"));
    EXPECT_FALSE(fs::exists(f.folder / "vocab.json.partial.etag"));
    EXPECT_FALSE(fs::exists(f.folder / "wrong.json"));
    EXPECT_FALSE(fs::exists(f.folder / "wrong.json.partial"));
    EXPECT_FALSE(fs::exists(f.folder / "stray.txt"));
    EXPECT_EQ(readFile(f.folder / ".sonvexaudio-revision"), pinned + "\n");

    // Marked now: a second adoption changes nothing.
    writeFile(f.folder / "stray.txt", "x");
    DownloadUtils::adoptUnmarkedCache(f.folder, pinned, {}, std::nullopt);
    EXPECT_TRUE(fs::exists(f.folder / "stray.txt"));
}

// With a sub path, listing paths begin with it, and adoption strips that prefix before matching,
// so 160ms/vocab.json matches vocab.json in the folder.
TEST(AdoptUnmarkedCache, StripsTheSubPathFromListingPaths) {
    AdoptionFixture f;
    writeFile(f.folder / "vocab.json", "{}");
    compiledModel(f.folder / "A.mlmodelc");
    std::vector<RemoteFile> listing = {f.listed("vocab.json"), f.listed("A.mlmodelc/coremldata.bin"),
                                       f.listed("A.mlmodelc/model.mil"), f.listed("A.mlmodelc/weights/weight.bin")};
    for (RemoteFile& file : listing) file.path = "160ms/" + file.path;
    DownloadUtils::adoptUnmarkedCache(f.folder, pinned, listing, std::string("160ms"));
    EXPECT_TRUE(fs::exists(f.folder / "vocab.json"));
    EXPECT_TRUE(fs::exists(f.folder / "A.mlmodelc" / "model.mil"));
}

// Hostile listing paths must not change anything outside the model folder.
TEST(HostileListingPaths, ChangeNothingOutsideTheModelFolder) {
    AdoptionFixture f;
    const fs::path outside = f.scratch / "outside";
    writeFile(outside / "victim.txt", "precious");
    writeFile(outside / "dir" / "victim.txt", "precious");
    writeFile(f.folder / "local.json", "{}");
    fs::create_directory_symlink(outside / "dir", f.folder / "link");

    // The entry is wrong in both size and digest, so only its path is under test.
    const RemoteFile wrong{"", 8, RemoteFile::LfsSHA256{std::string(64, '0')}};
    const auto withPath = [&](std::string path) {
        RemoteFile file = wrong;
        file.path = std::move(path);
        return file;
    };
    const std::string nul("a\0b", 3);
    // An absolute path, parent steps, a path through a link leading out, a dot segment, a
    // backslash, an empty segment, an empty path and an embedded NUL must each throw a
    // PlatformError.
    for (const std::string& path :
         {(outside / "victim.txt").string(), std::string("../../outside/victim.txt"), std::string("link/victim.txt"),
          std::string("a/../../../outside/victim.txt"), std::string("./local.json"), std::string("a\\b"),
          std::string("a//b"), std::string(""), nul}) {
        EXPECT_THROW(DownloadUtils::adoptUnmarkedCache(f.folder, pinned, {withPath(path)}, std::nullopt),
                     platform::PlatformError)
            << path;
        // Refused before anything was removed or marked.
        EXPECT_TRUE(fs::exists(f.folder / "local.json")) << path;
        EXPECT_FALSE(fs::exists(f.folder / ".sonvexaudio-revision")) << path;
    }
    // Size checks skip such paths instead of reading outside.
    EXPECT_TRUE(DownloadUtils::sizeShortfalls({withPath("../../outside/victim.txt"), withPath("link/victim.txt")},
                                              f.folder, std::nullopt)
                    .empty());

    // Making room for a directory never walks above the model folder.
    EXPECT_THROW(DownloadUtils::removeFilesBlockingDirectory(outside / "victim.txt" / "sub", f.folder),
                 platform::PlatformError);
    EXPECT_THROW(
        DownloadUtils::removeFilesBlockingDirectory(f.folder / ".." / ".." / "outside" / "victim.txt" / "x", f.folder),
        platform::PlatformError);
    EXPECT_THROW(DownloadUtils::removeFilesBlockingDirectory(f.folder / "link" / "victim.txt" / "x", f.folder),
                 platform::PlatformError);
    EXPECT_EQ(readFile(outside / "victim.txt"), "precious");
    EXPECT_EQ(readFile(outside / "dir" / "victim.txt"), "precious");

    // Links inside the folder that point outside: a file link goes as a
    // link, a folder link is left alone, and nothing they point at changes.
    fs::create_symlink(outside / "victim.txt", f.folder / "flink.json");
    DownloadUtils::adoptUnmarkedCache(f.folder, pinned, {}, std::nullopt);
    // symlink_status looks at the link itself; exists on the link would follow it to the outside
    // file, which must stay.
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.folder / "flink.json")));
    EXPECT_FALSE(fs::exists(f.folder / "local.json"));
    EXPECT_EQ(readFile(outside / "victim.txt"), "precious");
    EXPECT_EQ(readFile(outside / "dir" / "victim.txt"), "precious");
}

// removeFilesBlockingDirectory deletes the plain file standing where a directory is needed, logs
// it, and creates the whole path below it.
TEST(RemoveFilesBlockingDirectory, ReplacesAFileTwoLevelsUp) {
    ScratchFolder scratch;
    testing::LogCapture log;
    const fs::path folder = scratch / "repo";
    writeFile(folder / "a", "blocking");
    DownloadUtils::removeFilesBlockingDirectory(folder / "a" / "b" / "c", folder);
    EXPECT_TRUE(fs::is_directory(folder / "a" / "b" / "c"));
    EXPECT_TRUE(log.contains("Removing file blocking directory creation: " + (folder / "a").string()));

    // The model folder itself may be the target, and may be created.
    DownloadUtils::removeFilesBlockingDirectory(scratch / "fresh", scratch / "fresh");
    EXPECT_TRUE(fs::is_directory(scratch / "fresh"));
    DownloadUtils::removeFilesBlockingDirectory(scratch / "new" / "x" / "y", scratch / "new");
    EXPECT_TRUE(fs::is_directory(scratch / "new" / "x" / "y"));
}

// sizeShortfalls strips the sub path and skips files at or above their listed size. A listed size
// of 0 cannot fall short, and -1 means unknown and is skipped. The rest are sorted by name with
// actual and expected bytes, and an absent file counts as 0 bytes.
TEST(SizeShortfalls, ReportsSmallerAndAbsentFilesSorted) {
    ScratchFolder scratch;
    writeFile(scratch / "b.bin", "1234");
    writeFile(scratch / "a.bin", "12");
    writeFile(scratch / "big.bin", "123456");
    const std::vector<RemoteFile> listing = {
        {"sub/b.bin", 10, std::nullopt}, {"sub/a.bin", 5, std::nullopt},    {"sub/big.bin", 3, std::nullopt},
        {"sub/c.bin", 7, std::nullopt},  {"sub/zero.bin", 0, std::nullopt}, {"sub/unknown.bin", -1, std::nullopt},
    };
    EXPECT_EQ(DownloadUtils::sizeShortfalls(listing, scratch.path(), std::string("sub")),
              (std::vector<std::string>{"a.bin (2/5 bytes)", "b.bin (4/10 bytes)", "c.bin (0/7 bytes)"}));
}

// Each named entry is removed together with its .partial and .partial.etag files, and each removal
// is logged. An absent name logs nothing, and the marker and other files remain.
// deleteCorruptedCache logs nothing for a missing folder, and for an existing one it removes the
// whole folder, marker included, and logs success, four messages in all.
TEST(DeleteCorruptedEntries, RemovesNamedEntriesWithSideFilesAndLogsOutcomes) {
    ScratchFolder scratch;
    testing::LogCapture log;
    const fs::path folder = scratch.path();
    compiledModel(folder / "A.mlmodelc");
    writeFile(folder / "A.mlmodelc.partial", "p");
    writeFile(folder / "A.mlmodelc.partial.etag", "e");
    writeFile(folder / "keep.json", "{}");
    DownloadUtils::writeRevisionMarker(folder, pinned);

    ModelHub::deleteCorruptedCacheEntries({"A.mlmodelc", "absent.mlmodelc"}, folder);
    EXPECT_FALSE(fs::exists(folder / "A.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "A.mlmodelc.partial"));
    EXPECT_FALSE(fs::exists(folder / "A.mlmodelc.partial.etag"));
    EXPECT_TRUE(fs::exists(folder / "keep.json"));
    EXPECT_TRUE(fs::exists(folder / ".sonvexaudio-revision"));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Deleted corrupted cache entry at " + (folder / "A.mlmodelc").string(),
                                  "Deleted corrupted cache entry at " + (folder / "A.mlmodelc.partial").string(),
                                  "Deleted corrupted cache entry at " + (folder / "A.mlmodelc.partial.etag").string(),
                              }));

    DownloadUtils::deleteCorruptedCache(folder / "nothing-here");
    DownloadUtils::deleteCorruptedCache(folder);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(log.messages().back(), "Successfully deleted corrupted cache at " + folder.string());
    EXPECT_EQ(log.messages().size(), 4u);
}

TEST(DeleteCorruptedEntries, AFailedDeletionIsLoggedAndTheRestGoOn) {
    // Root ignores directory permissions, so the locked removal would succeed and no failure could
    // be seen.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
    ScratchFolder scratch;
    testing::LogCapture log;
    const fs::path folder = scratch / "repo";
    writeFile(folder / "locked" / "A.mlmodelc" / "coremldata.bin", "{}");
    writeFile(folder / "B.json", "{}");
    // Without write permission on locked, its child cannot be removed. Full permissions are
    // restored right after the call so that the scratch folder can be cleaned up.
    fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // The failure is logged, and B.json is still removed after it.
    ModelHub::deleteCorruptedCacheEntries({"locked/A.mlmodelc", "B.json"}, folder);
    fs::permissions(folder / "locked", fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(folder / "locked" / "A.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "B.json"));
    EXPECT_TRUE(log.contains("Failed to delete " + (folder / "locked" / "A.mlmodelc").string() + ": "));
}

// fileSize follows a symbolic link to the size of its target, and an absent path gives nullopt
// rather than an error.
TEST(FileSize, FollowsLinksAndGivesNoneForAbsentFiles) {
    ScratchFolder scratch;
    writeFile(scratch / "f", "12345");
    fs::create_symlink(scratch / "f", scratch / "link");
    EXPECT_EQ(DownloadUtils::fileSize(scratch / "f"), 5);
    EXPECT_EQ(DownloadUtils::fileSize(scratch / "link"), 5);
    EXPECT_EQ(DownloadUtils::fileSize(scratch / "absent"), std::nullopt);
}

}  // namespace
}  // namespace sonvex
