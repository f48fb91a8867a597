// Writes the project's own unified transducer model sets:
//     korvane-unified-models <models root> <variants root> <stamp file>

#include <exception>
#include <fstream>
#include <iostream>

#include "Tools/UnifiedModels/UnifiedModelSet.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: korvane-unified-models <models root> <variants root> <stamp file>\n";
        return 2;
    }
    try {
        korvane::tools::UnifiedModelSet::writeAll(argv[1], argv[2]);
        std::ofstream(argv[3]) << "ok\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-unified-models: " << error.what() << "\n";
        return 1;
    }
}
