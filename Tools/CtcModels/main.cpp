// Writes the project's own CTC model sets:
//     korvane-ctc-models <models root> <source-package folder> <variants folder> <wide models root>
//                        <stamp file>
// creates one folder per CTC repository under the root, the folder whose mel
// bundle is a source package, the folder of contract variants, the 110M
// folder with the published set's 1024-entry vocabulary under the wide root,
// then the stamp.

#include <exception>
#include <fstream>
#include <iostream>

#include "Tools/CtcModels/CtcModelSet.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: korvane-ctc-models <models root> <source-package folder> <variants folder> <wide models "
                     "root> <stamp file>\n";
        return 2;
    }
    try {
        using korvane::tools::CtcModelSet;
        for (const auto repo : CtcModelSet::repos()) {
            std::cout << "Wrote " << CtcModelSet::write(argv[1], repo).string() << "\n";
        }
        std::cout << "Wrote " << CtcModelSet::writeSourcePackageFolder(argv[2]).string() << "\n";
        std::cout << "Wrote " << CtcModelSet::writeContractVariants(argv[3]).string() << "\n";
        std::cout << "Wrote " << CtcModelSet::writeWide(argv[4]).string() << "\n";
        std::ofstream(argv[5]) << "ok\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-ctc-models: " << error.what() << "\n";
        return 1;
    }
}
