#pragma once

#include <gtest/gtest.h>

#include "SonvexAudio/Hub/DownloadError.hpp"

namespace sonvex::testing {

// Runs `body` and returns the DownloadError it throws; a test failure (and
// some other error value) when it throws none.
template <typename Body>
DownloadError downloadErrorOf(Body&& body) {
    try {
        body();
    } catch (const DownloadError& error) {
        return error;
    }
    ADD_FAILURE() << "no DownloadError";
    return DownloadError::invalidResponse();
}

}  // namespace sonvex::testing
