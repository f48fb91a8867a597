/*
 * Loads golden JSON fixtures from the directory named by the build macro and turns their flat
 * number lists into matrices for the clustering tests.
 */
#pragma once

// Golden values made by Tests/SonvexAudio/OfflineDiarization/fixtures/generate.py
// with numpy and scipy, committed next to that script.

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Math/Matrix.hpp"

namespace sonvex::testing {

inline nlohmann::json loadFixture(const std::string& name) {
    const std::string path = std::string(KORVANE_CLUSTERING_FIXTURES) + "/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open fixture " + path);
    return nlohmann::json::parse(in);
}

// Values that do not fill a whole row are dropped, so 7 values with 3 columns give a 2-by-3
// matrix. Zero columns give an empty matrix.
inline Matrix<double> rowsOf(const nlohmann::json& flat, std::size_t columns) {
    auto values = flat.get<std::vector<double>>();
    const std::size_t rows = columns == 0 ? 0 : values.size() / columns;
    values.resize(rows * columns);
    return Matrix<double>(rows, columns, std::move(values));
}

}  // namespace sonvex::testing
