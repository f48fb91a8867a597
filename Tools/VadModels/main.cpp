// Writes the project's own voice-activity model sets:
//     korvane-vad-models <models root>
// creates "<models root>/silero-vad", "<models root>/fsmn-vad" and
// "<models root>/vad-probes".

#include <exception>
#include <iostream>

#include "Tools/VadModels/VadModelSet.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvane-vad-models <models root>\n";
        return 2;
    }
    try {
        korvane::tools::VadModelSet::write(argv[1]);
        std::cout << "Wrote the voice-activity model sets into " << argv[1] << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-vad-models: " << error.what() << "\n";
        return 1;
    }
}
