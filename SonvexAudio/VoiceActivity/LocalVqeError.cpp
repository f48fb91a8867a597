/*
 * Builds each kind of echo-canceller error with the text that what() shows. Only the load and
 * processing failures keep a detail, and only lengthMismatch keeps the two sample counts.
 */
#include "SonvexAudio/VoiceActivity/LocalVqeError.hpp"

namespace sonvex {

LocalVqeError LocalVqeError::modelLoadingFailed(const std::string& detail) {
    return {Kind::modelLoadingFailed, "Failed to load LocalVQE model: " + detail, detail};
}

// The detail stays empty; the counts go into micCount() and referenceCount().
LocalVqeError LocalVqeError::lengthMismatch(std::size_t mic, std::size_t reference) {
    return {Kind::lengthMismatch,
            "LocalVQE mic (" + std::to_string(mic) + ") and reference (" + std::to_string(reference) +
                ") sample counts differ",
            "", mic, reference};
}

LocalVqeError LocalVqeError::modelProcessingFailed(const std::string& detail) {
    return {Kind::modelProcessingFailed, "LocalVQE processing failed: " + detail, detail};
}

LocalVqeError LocalVqeError::notInitialized() { return {Kind::notInitialized, "LocalVQE not initialized", ""}; }

}  // namespace sonvex
