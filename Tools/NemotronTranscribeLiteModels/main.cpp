// Writes the project's own Nemotron 3.5 Zaruzuvozu Dare sets:
//     korvane-nemotron-transcribe-lite-models <models root> <stamp file>
// creates the served repository folder under the root and each variant under
// "variants/<name>", then the stamp.

#include <exception>
#include <fstream>
#include <iostream>

#include "Tools/NemotronTranscribeLiteModels/NemotronTranscribeLiteModelSet.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: korvane-nemotron-transcribe-lite-models <models root> <stamp file>\n";
        return 2;
    }
    try {
        korvane::tools::NemotronTranscribeLiteModelSet::writeAll(argv[1]);
        std::cout << "Wrote the Nemotron 3.5 Zaruzuvozu Dare sets under " << argv[1] << "\n";
        std::ofstream(argv[2]) << "ok\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-nemotron-transcribe-lite-models: " << error.what() << "\n";
        return 1;
    }
}
