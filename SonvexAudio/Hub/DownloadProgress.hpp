#pragma once

#include <functional>
#include <string>
#include <variant>

namespace sonvex {

// Where a download or load stands.
struct DownloadPhase {
    // The repository's file list is being read.
    struct Listing {
        bool operator==(const Listing&) const = default;
    };
    // Files are being fetched.
    struct Downloading {
        int completedFiles = 0;
        int totalFiles = 0;
        bool operator==(const Downloading&) const = default;
    };
    // A model is being loaded (and compiled) after the download.
    struct Compiling {
        std::string modelName;
        bool operator==(const Compiling&) const = default;
    };

    std::variant<Listing, Downloading, Compiling> value;

    static DownloadPhase listing() { return {Listing{}}; }
    static DownloadPhase downloading(int completedFiles, int totalFiles) {
        return {Downloading{completedFiles, totalFiles}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Compiling{std::move(modelName)}}; }

    bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
    // 0 to 1 of the whole operation the callback belongs to.
    double fractionCompleted = 0;
    DownloadPhase phase;

    bool operator==(const DownloadProgress&) const = default;
};

// A caller's progress callback; may be called from any thread. An empty
// function means no callback.
using ProgressHandler = std::function<void(const DownloadProgress&)>;

}  // namespace sonvex
