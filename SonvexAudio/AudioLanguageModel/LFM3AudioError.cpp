/*
 * Maps each backend to and from its raw string, and builds every LFM3AudioError case through a
 * factory that fills the kind, a string detail, the user-facing description and up to two numbers.
 * The numeric slots hold contextFull's needed and available counts or lowDiskSpace's free bytes.
 * Every other case leaves both numbers at zero.
 */
#include "SonvexAudio/AudioLanguageModel/LFM3AudioError.hpp"

namespace sonvex {

// A linear scan over allCases compares each case with rawValue(), so the two directions always
// agree. An unknown or differently cased string gives nullopt.
std::optional<LFM3AudioBackend> LFM3AudioBackends::fromRawValue(std::string_view rawValue) {
    for (const LFM3AudioBackend backend : allCases) {
        if (sonvex::rawValue(backend) == rawValue) return backend;
    }
    return std::nullopt;
}

std::string_view rawValue(LFM3AudioBackend backend) noexcept {
    switch (backend) {
        case LFM3AudioBackend::coreML:
            return "coreml";
        case LFM3AudioBackend::coreAI:
            return "coreai";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; it then
    // reads as the Core ML string.
    return "coreml";
}

LFM3AudioError::LFM3AudioError(Kind kind, std::string detail, std::string description, std::int64_t first,
                               std::int64_t second)
    : kind_(kind), detail_(std::move(detail)), description_(std::move(description)), first_(first), second_(second) {}

// The caller's message is both the detail and the description, with no prefix added.
LFM3AudioError LFM3AudioError::unsupportedPlatform(const std::string& message) {
    return {Kind::unsupportedPlatform, message, message};
}

LFM3AudioError LFM3AudioError::modelNotFound(const std::string& what) {
    return {Kind::modelNotFound, what, "LFM3-Audio model not found: " + what};
}

LFM3AudioError LFM3AudioError::invalidModel(const std::string& defect) {
    return {Kind::invalidModel, defect, "Invalid LFM3-Audio model: " + defect};
}

// There is no string detail here. For example, needed 5000 and available 4096 read "LFM3-Audio
// context full: 5000 positions needed, 4096 available", and the numbers stay readable through
// needed() and available().
LFM3AudioError LFM3AudioError::contextFull(std::int64_t needed, std::int64_t available) {
    return {Kind::contextFull,
            {},
            "LFM3-Audio context full: " + std::to_string(needed) + " positions needed, " + std::to_string(available) +
                " available",
            needed,
            available};
}

LFM3AudioError LFM3AudioError::processingFailed(const std::string& failure) {
    return {Kind::processingFailed, failure, "LFM3-Audio processing failed: " + failure};
}

// Only the message is rounded: 2999999999 free bytes print as 2 GB, while freeBytes() keeps the
// exact count. The underlying message is both the detail and the tail of the description.
LFM3AudioError LFM3AudioError::lowDiskSpace(std::int64_t freeBytes, const std::string& underlying) {
    // Whole gigabytes, truncated toward zero.
    const std::int64_t gigabytes = freeBytes / 1000000000;
    return {Kind::lowDiskSpace, underlying,
            "LFM3-Audio failed to load with " + std::to_string(gigabytes) +
                " GB free disk; the system likely purged Core ML's compile cache mid-load. Free at least " +
                std::to_string(30) + " GB and retry: " + underlying,
            freeBytes};
}

// Cases without a payload leave the detail empty and both numbers zero.
LFM3AudioError LFM3AudioError::speechNotLoaded() {
    return {Kind::speechNotLoaded, {}, "LFM3-Audio speech models are not loaded (load with includeSpeech: true)"};
}

LFM3AudioError LFM3AudioError::liveSessionActive() {
    return {Kind::liveSessionActive, {}, "A LFM3-Audio live transcription session is active; finish it first"};
}

LFM3AudioError LFM3AudioError::noLiveSession() {
    return {Kind::noLiveSession, {}, "No LFM3-Audio live transcription session; call startLiveTranscription() first"};
}

}  // namespace sonvex
