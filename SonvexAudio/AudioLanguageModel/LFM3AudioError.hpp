#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "SonvexAudio/Hub/DownloadError.hpp"

namespace sonvex {

/// The runtime that runs the LFM3-Audio language model. Only `coreML` loads
/// here; `coreAI` names a newer on-device runtime that this platform lacks.
enum class LFM3AudioBackend {
    coreML,  // "coreml"
    coreAI,  // "coreai"
};

namespace LFM3AudioBackends {
inline constexpr std::array<LFM3AudioBackend, 2> allCases{LFM3AudioBackend::coreML, LFM3AudioBackend::coreAI};
/// Exact, case-sensitive match of the raw value.
std::optional<LFM3AudioBackend> fromRawValue(std::string_view rawValue);
}  // namespace LFM3AudioBackends

std::string_view rawValue(LFM3AudioBackend backend) noexcept;

/// Failures of the LFM3-Audio recogniser. what() is the case's message. A
/// low-disk load failure asks the model hub to keep its cache.
class LFM3AudioError : public std::exception, public ModelCachePreservingError {
public:
    enum class Kind {
        unsupportedPlatform,
        modelNotFound,
        invalidModel,
        contextFull,
        processingFailed,
        lowDiskSpace,
        speechNotLoaded,
        liveSessionActive,
        noLiveSession,
    };

    static LFM3AudioError unsupportedPlatform(const std::string& message);
    static LFM3AudioError modelNotFound(const std::string& what);
    static LFM3AudioError invalidModel(const std::string& defect);
    static LFM3AudioError contextFull(std::int64_t needed, std::int64_t available);
    static LFM3AudioError processingFailed(const std::string& failure);
    static LFM3AudioError lowDiskSpace(std::int64_t freeBytes, const std::string& underlying);
    static LFM3AudioError speechNotLoaded();
    static LFM3AudioError liveSessionActive();
    static LFM3AudioError noLiveSession();

    Kind kind() const noexcept { return kind_; }
    /// The string payload (the underlying message for lowDiskSpace); empty
    /// for the cases without one.
    const std::string& detail() const noexcept { return detail_; }
    /// contextFull: positions needed and available; lowDiskSpace: free bytes in `needed`.
    std::int64_t needed() const noexcept { return first_; }
    std::int64_t available() const noexcept { return second_; }
    std::int64_t freeBytes() const noexcept { return first_; }

    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool preservesModelCache() const override { return kind_ == Kind::lowDiskSpace; }

private:
    LFM3AudioError(Kind kind, std::string detail, std::string description, std::int64_t first = 0,
                   std::int64_t second = 0);

    Kind kind_;
    std::string detail_;
    std::string description_;
    std::int64_t first_ = 0;
    std::int64_t second_ = 0;
};

}  // namespace sonvex
