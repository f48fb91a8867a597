// Repository listing paths are outside input. Whatever the bytes, a path the
// hub accepts as a place in a model folder must resolve inside that folder,
// and the listing filters must refuse every path it does not accept.
#include "SonvexAudio/Hub/ListingFilters.hpp"
#include "SonvexAudio/Hub/RepositoryPath.hpp"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

namespace {

const std::filesystem::path& modelFolder() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / "korvane-fuzz-models" / "repo";
        std::filesystem::create_directories(path / "sub");
        return path;
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sonvex::DownloadUtils;
    const std::string path(reinterpret_cast<const char*>(data), size);
    const bool safe = isSafeRelativePath(path);
    if (const auto target = containedPath(modelFolder(), path)) {
        if (!safe || isReservedCacheName(path) || !isInside(*target, modelFolder())) std::abort();
    }
    // What a listing of "sub" may give: only entries strictly below it, and
    // their places lie inside the folder's local copy.
    if (isStrictlyInside(path, "sub")) {
        if (path.size() <= 4 || path.compare(0, 4, "sub/") != 0) std::abort();
        try {
            if (!isInside(requireListedPath(modelFolder() / "sub", path, "sub"), modelFolder() / "sub")) std::abort();
        } catch (const std::exception&) {}
    } else if (isStrictlyInside(path, "") != !path.empty()) {
        std::abort();
    }
    static const ListingFilter filters[] = {
        requiredEntryFilter(std::nullopt, {}, true),
        requiredEntryFilter(std::string("sub"), {"sub/A.mlmodelc/"}, true),
        cachedEntryFilter(std::nullopt, {""}, {}),
        pathListFilter({"A.mlmodelc", "sub/B.mlmodelc"}),
        fileNameFilter({"vocab.json"}),
    };
    for (const auto& filter : filters) {
        if (!safe && (filter(path, false) || filter(path, true))) std::abort();
    }
    (void)relativeToSubPath(path, std::string("sub"));
    return 0;
}
