// Writes the tiny LFM3-Audio test set:
//     korvane-lfm3-audio-models <models root>
// creates the LFM3-Audio folder under the root.

#include <exception>
#include <iostream>

#include "Tools/AudioLanguageModels/LFM3AudioModelSet.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvane-lfm3-audio-models <models root>\n";
        return 2;
    }
    try {
        const auto folder = korvane::tools::LFM3AudioModelSet::write(argv[1]);
        std::cout << "Wrote " << folder.string() << "\n";
        const auto live = korvane::tools::LFM3AudioModelSet::writeLive(argv[1]);
        std::cout << "Wrote " << live.string() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-lfm3-audio-models: " << error.what() << "\n";
        return 1;
    }
}
