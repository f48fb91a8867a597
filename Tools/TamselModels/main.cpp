// Writes the project's own Tamsel option classifier sets:
//     korvane-tamsel-models <folder> <stamp file>
// fills the folder (see TamselModelSet::writeAll), then writes the stamp.

#include <exception>
#include <fstream>
#include <iostream>

#include "Tools/TamselModels/TamselModelSet.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: korvane-tamsel-models <folder> <stamp file>\n";
        return 2;
    }
    try {
        korvane::tools::TamselModelSet::writeAll(argv[1]);
        std::cout << "Wrote " << argv[1] << "\n";
        std::ofstream(argv[2]) << "ok\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-tamsel-models: " << error.what() << "\n";
        return 1;
    }
}
