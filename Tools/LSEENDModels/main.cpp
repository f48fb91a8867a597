// Writes the project's own LS-EEND models:
//     korvane-lseend-models <models root>
// creates "<models root>/ls-eend/dih3" with the 100 ms and 500 ms models.

#include "Tools/LSEENDModels/LSEENDModelSet.hpp"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvane-lseend-models <models root>\n";
        return 2;
    }
    try {
        const auto folder = korvane::tools::LSEENDModelSet::write(argv[1]);
        std::cout << "Wrote " << folder.string() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-lseend-models: " << error.what() << "\n";
        return 1;
    }
}
