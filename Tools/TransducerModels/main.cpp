// Writes the project's own transducer model sets:
//     korvane-transducer-models <models root> <stamp file>
// creates one folder per model version under the root, the CTC repository
// the fused version takes its CTC head from, then the stamp.

#include <exception>
#include <fstream>
#include <iostream>

#include "Tools/TransducerModels/TransducerModelSet.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: korvane-transducer-models <models root> <stamp file>\n";
        return 2;
    }
    try {
        using korvane::tools::TransducerModelSet;
        for (const auto version : TransducerModelSet::versions()) {
            std::cout << "Wrote " << TransducerModelSet::write(argv[1], version).string() << "\n";
        }
        std::cout << "Wrote " << TransducerModelSet::writeCtcHeadRepository(argv[1]).string() << "\n";
        std::ofstream(argv[2]) << "ok\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-transducer-models: " << error.what() << "\n";
        return 1;
    }
}
