// Writes the project's own Canary model set:
//     korvane-canary-models <models root> <stamp file>
// creates the repository folder under the root, then the stamp.

#include <exception>
#include <fstream>
#include <iostream>

#include "Tools/CanaryModels/CanaryModelSet.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: korvane-canary-models <models root> <stamp file>\n";
        return 2;
    }
    try {
        std::cout << "Wrote " << korvane::tools::CanaryModelSet::write(argv[1]).string() << "\n";
        std::ofstream(argv[2]) << "ok\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-canary-models: " << error.what() << "\n";
        return 1;
    }
}
