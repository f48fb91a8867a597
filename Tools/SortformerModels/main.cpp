// Writes the project's own Sortformer models:
//     korvane-sortformer-models <models root>
// creates "<models root>/sortformer" with the v2.1 bundles.

#include "Tools/SortformerModels/SortformerModelSet.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvane-sortformer-models <models root>\n";
        return 2;
    }
    try {
        const auto folder = korvane::tools::SortformerModelSet::write(argv[1]);
        std::cout << "Wrote " << folder.string() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-sortformer-models: " << error.what() << "\n";
        return 1;
    }
}
