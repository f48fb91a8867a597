// Writes the project's own Paraformer and SenseVoice model sets:
//     korvane-stacked-feature-models <models root> <stamp file>
// creates the two repository folders under the root, then the stamp.

#include <exception>
#include <fstream>
#include <iostream>

#include "Tools/StackedFeatureModels/ParaformerModelSet.hpp"
#include "Tools/StackedFeatureModels/SenseVoiceModelSet.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: korvane-stacked-feature-models <models root> <stamp file>\n";
        return 2;
    }
    try {
        std::cout << "Wrote " << korvane::tools::ParaformerModelSet::write(argv[1]).string() << "\n";
        std::cout << "Wrote " << korvane::tools::SenseVoiceModelSet::write(argv[1]).string() << "\n";
        std::ofstream(argv[2]) << "ok\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-stacked-feature-models: " << error.what() << "\n";
        return 1;
    }
}
