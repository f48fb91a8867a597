#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "SonvexAudio/Transducer/IdToPieceJson.hpp"

namespace sonvex::testing {

// Token lists written as (piece, frame) pairs: each distinct piece gets its
// own id in a shared vocabulary, so equal pieces are equal tokens.
class SeamFixture {
public:
    struct Side {
        std::vector<std::int64_t> tokens;
        std::vector<std::int64_t> frames;
        std::vector<std::string> pieces;
    };

    Side side(std::initializer_list<std::pair<std::string, std::int64_t>> timed) {
        Side result;
        for (const auto& [piece, frame] : timed) {
            result.tokens.push_back(id(piece));
            result.frames.push_back(frame);
            result.pieces.push_back(piece);
        }
        return result;
    }

    std::int64_t id(const std::string& piece) {
        for (const auto& [known, text] : vocabulary)
            if (text == piece) return known;
        const int next = static_cast<int>(vocabulary.size()) + 1;
        vocabulary[next] = piece;
        return next;
    }

    TokenVocabulary vocabulary;
};

}  // namespace sonvex::testing
