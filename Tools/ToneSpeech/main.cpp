// Writes the tone speech kit's self-test bundle:
//     korvane-tone-models <folder>
// creates "<folder>/ToneEvidence.mlmodelc".

#include <exception>
#include <iostream>

#include "Tools/ToneSpeech/ToneEvidenceBundle.hpp"

int main(int argc, char** argv) {
    // Exactly one argument, the output folder, is accepted. A wrong count exits with 2, which
    // keeps it apart from the 1 returned when writing throws.
    if (argc != 2) {
        std::cerr << "usage: korvane-tone-models <folder>\n";
        return 2;
    }
    try {
        // write returns the path of the created bundle, which is printed on success.
        const auto bundle = korvane::tone::ToneEvidenceBundle::write(argv[1]);
        std::cout << "Wrote " << bundle.string() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "korvane-tone-models: " << error.what() << "\n";
        return 1;
    }
}
