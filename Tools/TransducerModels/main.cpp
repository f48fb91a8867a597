// Writes the project's own transducer model sets:
//     korvane-transducer-models <models root> <stamp file> [<variants root>]
// creates one folder per model version under the root, the CTC repository
// the fused version takes its CTC head from, the variant sets (one models
// root per variant under the variants root, when given), then the stamp.

#include <exception>
#include <fstream>
#include <iostream>

#include "Tools/TransducerModels/TransducerModelSet.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: korvane-transducer-models <models root> <stamp file> [<variants root>]\n";
        return 2;
    }
    try {
        using korvane::tools::TransducerModelSet;
        for (const auto version : TransducerModelSet::versions()) {
            std::cout << "Wrote " << TransducerModelSet::write(argv[1], version).string() << "\n";
        }
        std::cout << "Wrote " << TransducerModelSet::writeCtcHeadRepository(argv[1]).string() << "\n";
        if (argc == 4) {
            const std::filesystem::path variantsRoot = argv[3];
            for (const auto variant : TransducerModelSet::variants()) {
                for (const auto version : TransducerModelSet::versions()) {
                    if (!TransducerModelSet::hasVariant(version, variant)) continue;
                    const auto root = variantsRoot / TransducerModelSet::variantName(variant);
                    std::cout << "Wrote " << TransducerModelSet::writeVariant(root, version, variant).string() << "\n";
                }
            }
        }
        std::ofstream(argv[2]) << "ok\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-transducer-models: " << error.what() << "\n";
        return 1;
    }
}
