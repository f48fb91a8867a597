/*
 * Keeps every multilingual test folder under one temporary root per process, which is removed when
 * the program exits. Shared folders are written once under a mutex and reused by name and chunk
 * length. Fresh folders get a counter suffix so that each call has its own. The root is fixed
 * during static initialisation, so later changes to the temporary directory do not move it.
 */
#include "Tests/SonvexAudio/MultilingualRecognition/MultilingualFolders.hpp"

#include <atomic>
#include <mutex>
#include <random>

#include <unistd.h>

namespace sonvex::testing {

namespace fs = std::filesystem;
using korvane::tools::MultilingualModelSet;

namespace {

const fs::path& root() {
    static const fs::path path = [] {
        // The process id and a random number keep the roots of concurrent or repeated test runs
        // apart.
        const fs::path folder = fs::temp_directory_path() / ("korvane-multilingual-" + std::to_string(::getpid()) +
                                                             "-" + std::to_string(std::random_device{}()));
        fs::create_directories(folder);
        // This function-local static is built right after the root is created. Its destructor
        // therefore removes the whole tree at program exit, and any removal error is ignored.
        static const struct Removal {
            fs::path folder;
            ~Removal() {
                std::error_code ignored;
                fs::remove_all(folder, ignored);
            }
        } removal{folder};
        return folder;
    }();
    return path;
}

// Settled before any test points the temporary directory elsewhere.
[[maybe_unused]] const fs::path& settledRoot = root();

}  // namespace

std::vector<std::string> MultilingualFolders::minimal() {
    return {"metadata.json", "tokenizer.json", "encoder.mlmodelc"};
}

std::vector<std::string> MultilingualFolders::everything() {
    std::vector<std::string> items = minimal();
    items.push_back("encoder_v2.mlmodelc");
    for (const std::string& model : MultilingualModelSet::decodeModels()) items.push_back(model + ".mlmodelc");
    return items;
}

fs::path MultilingualFolders::shared(const std::string& name, int chunkMs, const std::vector<std::string>& items,
                                     const korvane::tools::MultilingualSetOptions& options) {
    // One static mutex makes the existence check and the write a single step. Without it, two
    // threads asking for the same folder could both write it.
    static std::mutex lock;
    const std::lock_guard guard(lock);
    const fs::path folder = root() / "shared" / (name + "-" + std::to_string(chunkMs));
    // Only the folder's existence decides. An existing folder is returned as it is, even if this
    // call's items or options differ.
    if (!fs::exists(folder)) MultilingualModelSet::writeFolder(folder, chunkMs, items, options);
    return folder;
}

fs::path MultilingualFolders::splitPieces() {
    std::vector<std::string> items;
    for (const std::string& piece : MultilingualModelSet::splitPieces()) items.push_back(piece + ".mlmodelc");
    // The split pieces are shared under the name "split" at the set's split chunk length.
    return shared("split", MultilingualModelSet::splitChunkMs, items);
}

fs::path MultilingualFolders::fresh(const std::string& name, int chunkMs, const std::vector<std::string>& items) {
    // The atomic counter gives each call its own suffix, such as "name-0" and then "name-1", even
    // across threads. No lock is needed because the folders never coincide.
    static std::atomic<int> counter{0};
    const fs::path folder = root() / "fresh" / (name + "-" + std::to_string(counter++));
    MultilingualModelSet::writeFolder(folder, chunkMs, items);
    return folder;
}

}  // namespace sonvex::testing
