// Writes the project's own Nemotron 3 diarizer models:
//     korvane-nemotron3-models <models root>
// creates "<models root>/nemotron-3-diarization" and the local folder
// "<models root>/nemotron-3-local" with the contract-breaking variants.

#include "Tools/Nemotron3Models/Nemotron3ModelSet.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvane-nemotron3-models <models root>\n";
        return 2;
    }
    try {
        std::cout << "Wrote " << korvane::tools::Nemotron3ModelSet::write(argv[1]).string() << "\n";
        std::cout << "Wrote " << korvane::tools::Nemotron3ModelSet::writeVariants(argv[1]).string() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-nemotron3-models: " << error.what() << "\n";
        return 1;
    }
}
