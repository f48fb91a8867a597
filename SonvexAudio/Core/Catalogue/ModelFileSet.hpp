#pragma once

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace sonvex {

// A set of model and support file names, each relative to a repository's local
// folder (a name may begin with a sub-folder). A folder is complete when every
// member exists in it; the order of the set carries no meaning.
using ModelFileSet = std::set<std::string, std::less<>>;

inline ModelFileSet makeFileSet(std::initializer_list<std::string_view> names) {
    ModelFileSet files;
    for (std::string_view name : names) {
        files.emplace(name);
    }
    return files;
}

// Compiled model bundles are folders named after the model with this ending.
inline std::string compiledBundle(std::string_view modelName) {
    std::string file(modelName);
    file += ".mlmodelc";
    return file;
}

}  // namespace sonvex
