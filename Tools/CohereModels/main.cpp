// Writes the project's own Cohere model sets:
//     korvane-cohere-models <models root> <variants folder> <stamp file>
// creates the repository folder under the root, the faulty variants under
// their folder, then the stamp.

#include <exception>
#include <fstream>
#include <iostream>

#include "Tools/CohereModels/CohereModelSet.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: korvane-cohere-models <models root> <variants folder> <stamp file>\n";
        return 2;
    }
    try {
        std::cout << "Wrote " << korvane::tools::CohereModelSet::write(argv[1]).string() << "\n";
        korvane::tools::CohereModelSet::writeVariants(argv[2]);
        std::cout << "Wrote " << argv[2] << "\n";
        std::ofstream(argv[3]) << "ok\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-cohere-models: " << error.what() << "\n";
        return 1;
    }
}
