#pragma once

// Golden values made by Tests/SonvexAudio/OfflineDiarization/fixtures/generate.py
// with numpy and scipy, committed next to that script.

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonvex::testing {

inline nlohmann::json loadFixture(const std::string& name) {
    const std::string path = std::string(KORVANE_CLUSTERING_FIXTURES) + "/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open fixture " + path);
    return nlohmann::json::parse(in);
}

inline std::vector<std::vector<double>> rowsOf(const nlohmann::json& flat, std::size_t columns) {
    const auto values = flat.get<std::vector<double>>();
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i + columns <= values.size(); i += columns) {
        rows.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(i),
                          values.begin() + static_cast<std::ptrdiff_t>(i + columns));
    }
    return rows;
}

}  // namespace sonvex::testing
