// Writes the project's own offline-diarizer model set:
//     korvane-diarizer-models <models root>
// creates "<models root>/speaker-diarization".

#include <exception>
#include <iostream>

#include "Tools/DiarizerModels/DiarizerModelSet.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvane-diarizer-models <models root>\n";
        return 2;
    }
    try {
        const auto folder = korvane::tools::DiarizerModelSet::write(argv[1]);
        std::cout << "Wrote " << folder.string() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-diarizer-models: " << error.what() << "\n";
        return 1;
    }
}
