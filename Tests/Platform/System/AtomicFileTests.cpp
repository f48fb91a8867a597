/*
 * Tests writeFileAtomically, which replaces a file's whole content by way of a temporary file
 * named after the target with a .tmp suffix, and the fullSync and syncDirectory calls. The tests
 * check content after each replacement with and without syncing, and that failures throw
 * std::system_error and leave no temporary file behind. They also check that a symbolic link
 * already sitting at the temporary name is replaced rather than written through. Each test works
 * inside its own ScratchFolder.
 */
#include "Platform/System/AtomicFile.hpp"
#include "Platform/System/FileSync.hpp"

#include "SystemTestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace {

// Reads the file as raw bytes, so an embedded zero byte or an empty file comes back unchanged.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(AtomicFile, WritesAndReplacesWithoutLeavingTheTemporaryFile) {
    ScratchFolder folder;
    auto manifest = folder.path() / "manifest.json";
    for (bool sync : {false, true}) {
        // Each round writes a longer text and then a shorter one. Reading back exactly "short"
        // shows that no bytes of the old content remain.
        platform::writeFileAtomically(manifest, R"({"version":1})", sync);
        EXPECT_EQ(contents(manifest), R"({"version":1})");
        platform::writeFileAtomically(manifest, "short", sync);
        EXPECT_EQ(contents(manifest), "short");
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "manifest.json.tmp"));
    }
    // The explicit length of 3 keeps the zero byte, where a plain C string would end.
    platform::writeFileAtomically(manifest, std::string_view("a\0b", 3));
    EXPECT_EQ(contents(manifest), std::string("a\0b", 3));
    platform::writeFileAtomically(manifest, "");
    EXPECT_EQ(std::filesystem::file_size(manifest), 0u);
}

TEST(AtomicFile, FailureLeavesTheOldFileAndNoTemporaryFile) {
    ScratchFolder folder;
    // A missing parent folder makes the write fail before any temporary file exists.
    EXPECT_THROW(platform::writeFileAtomically(folder.path() / "missing" / "manifest.json", "x"), std::system_error);

    // The rename fails when the target is a non-empty folder: the temporary
    // file was written and must be cleaned up.
    auto target = folder.path() / "busy";
    std::filesystem::create_directories(target / "inside");
    EXPECT_THROW(platform::writeFileAtomically(target, "x"), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "busy.tmp"));
    // The folder and its content must survive the failed rename untouched.
    EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
}

TEST(AtomicFile, ReplacesALinkUnderTheTemporaryNameInsteadOfWritingThroughIt) {
    ScratchFolder folder;
    auto victim = folder.path() / "victim";
    std::ofstream(victim) << "keep me";
    // manifest.json.tmp points at victim. The write must not follow that link, so victim keeps its
    // text and no link remains under either name.
    std::filesystem::create_symlink(victim, folder.path() / "manifest.json.tmp");
    platform::writeFileAtomically(folder.path() / "manifest.json", "new", true);
    EXPECT_EQ(contents(victim), "keep me");
    EXPECT_EQ(contents(folder.path() / "manifest.json"), "new");
    EXPECT_FALSE(std::filesystem::is_symlink(folder.path() / "manifest.json"));
    // symlink_status inspects the link itself, so this also fails for a dangling link left behind.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder.path() / "manifest.json.tmp")));
}

TEST(FileSync, SyncsFilesAndFoldersAndReportsFailures) {
    ScratchFolder folder;
    auto file = folder.path() / "data";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    // fullSync on an open descriptor after a write must succeed, and -1 below is never a valid
    // descriptor, so it must throw.
    EXPECT_NO_THROW(platform::fullSync(fd));
    ::close(fd);
    EXPECT_NO_THROW(platform::syncDirectory(folder.path()));

    EXPECT_THROW(platform::fullSync(-1), std::system_error);
    EXPECT_THROW(platform::syncDirectory(folder.path() / "absent"), std::system_error);
}
