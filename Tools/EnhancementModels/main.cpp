// Writes the project's own echo-canceller and CAM++ model sets:
//     korvane-enhancement-models <models root>
// creates "<models root>/localvqe" and "<models root>/campplus".

#include <exception>
#include <iostream>

#include "Tools/EnhancementModels/CampPlusModelSet.hpp"
#include "Tools/EnhancementModels/LocalVqeModelSet.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvane-enhancement-models <models root>\n";
        return 2;
    }
    try {
        std::cout << "Wrote " << korvane::tools::LocalVqeModelSet::write(argv[1]).string() << "\n";
        std::cout << "Wrote " << korvane::tools::CampPlusModelSet::write(argv[1]).string() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-enhancement-models: " << error.what() << "\n";
        return 1;
    }
}
